# Enciphered address settings. At configure time a small host tool seals the three service base
# addresses and the help and purchase pages with AES-256-GCM under the build's key and writes
# them as hexadecimal entries into ${NUO_GENERATED_DIR}/api/secstrings_data.h. The program keeps
# no plain copy; it deciphers them at start (src/api/secstrings.cpp).
set(NUO_SERVICE_URL_1 "http://127.0.0.1:8787" CACHE STRING "First account service base address")
set(NUO_SERVICE_URL_2 "http://127.0.0.1:8788" CACHE STRING "Second account service base address")
set(NUO_SERVICE_URL_3 "http://127.0.0.1:8789" CACHE STRING "Third account service base address")
set(NUO_HELP_URL "http://127.0.0.1:8787/help" CACHE STRING "Help page address")
set(NUO_PURCHASE_URL "http://127.0.0.1:8787/buy" CACHE STRING "Purchase page address")
# The 32-byte key that seals the entries: four 8-byte constants (16 hex digits each), big-endian.
set(NUO_SECSTRINGS_KEY_1 "d996fac7cbb67de7" CACHE STRING "Address key, bytes 0-7 (hex)")
set(NUO_SECSTRINGS_KEY_2 "7a136900a2efd2b2" CACHE STRING "Address key, bytes 8-15 (hex)")
set(NUO_SECSTRINGS_KEY_3 "0ca05459d62bfa4a" CACHE STRING "Address key, bytes 16-23 (hex)")
set(NUO_SECSTRINGS_KEY_4 "23698875391ec467" CACHE STRING "Address key, bytes 24-31 (hex)")

set(NUO_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
set(_nuo_sec_header ${NUO_GENERATED_DIR}/api/secstrings_data.h)
set(_nuo_sec_tool_src ${CMAKE_CURRENT_LIST_DIR}/secstrings/secstrings.cpp)
set(_nuo_sec_tool ${CMAKE_BINARY_DIR}/host-tools/secstrings)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_nuo_sec_tool_src})

# The tool runs on the build machine, so it is built with the host compiler also when the
# project itself is cross-compiled.
if(CMAKE_CROSSCOMPILING)
  find_program(NUO_HOST_CXX NAMES c++ g++ clang++ REQUIRED)
else()
  set(NUO_HOST_CXX ${CMAKE_CXX_COMPILER})
endif()

if(NOT EXISTS ${_nuo_sec_tool} OR ${_nuo_sec_tool_src} IS_NEWER_THAN ${_nuo_sec_tool})
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/host-tools)
  execute_process(
    COMMAND ${NUO_HOST_CXX} -std=c++17 -O1 -o ${_nuo_sec_tool} ${_nuo_sec_tool_src} -lcrypto
    RESULT_VARIABLE _rc ERROR_VARIABLE _err)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "building the secstrings host tool failed: ${_err}")
  endif()
  file(REMOVE ${_nuo_sec_header})
endif()

# Re-seal only when an input changed, so that an unchanged configuration keeps its header (and
# nothing is rebuilt) although every sealing draws a fresh nonce.
set(_nuo_sec_inputs "${NUO_SECSTRINGS_KEY_1};${NUO_SECSTRINGS_KEY_2};${NUO_SECSTRINGS_KEY_3};${NUO_SECSTRINGS_KEY_4};${NUO_SERVICE_URL_1};${NUO_SERVICE_URL_2};${NUO_SERVICE_URL_3};${NUO_HELP_URL};${NUO_PURCHASE_URL}")
string(SHA256 _nuo_sec_stamp "${_nuo_sec_inputs}")
set(_nuo_sec_stamp_file ${NUO_GENERATED_DIR}/api/secstrings_data.stamp)
set(_nuo_sec_old_stamp "")
if(EXISTS ${_nuo_sec_stamp_file})
  file(READ ${_nuo_sec_stamp_file} _nuo_sec_old_stamp)
endif()
if(NOT EXISTS ${_nuo_sec_header} OR NOT _nuo_sec_old_stamp STREQUAL _nuo_sec_stamp)
  file(MAKE_DIRECTORY ${NUO_GENERATED_DIR}/api)
  execute_process(
    COMMAND ${_nuo_sec_tool} ${_nuo_sec_header}
      ${NUO_SECSTRINGS_KEY_1} ${NUO_SECSTRINGS_KEY_2} ${NUO_SECSTRINGS_KEY_3} ${NUO_SECSTRINGS_KEY_4}
      "ServiceURL1=${NUO_SERVICE_URL_1}" "ServiceURL2=${NUO_SERVICE_URL_2}" "ServiceURL3=${NUO_SERVICE_URL_3}"
      "HelpURL=${NUO_HELP_URL}" "PurchaseURL=${NUO_PURCHASE_URL}"
    RESULT_VARIABLE _rc ERROR_VARIABLE _err)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "sealing the address settings failed: ${_err}")
  endif()
  file(WRITE ${_nuo_sec_stamp_file} "${_nuo_sec_stamp}")
endif()
