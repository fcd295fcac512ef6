# Third-party libraries from Debian's packages.
# Header-only libraries are reached through a directory of their own so that the Windows build
# never sees /usr/include as a whole (glibc's headers would shadow mingw's).
set(NUO_THIRDPARTY_INCLUDE ${CMAKE_BINARY_DIR}/thirdparty-include)
file(MAKE_DIRECTORY ${NUO_THIRDPARTY_INCLUDE})
if(NOT EXISTS ${NUO_THIRDPARTY_INCLUDE}/nlohmann)
  file(CREATE_LINK /usr/include/nlohmann ${NUO_THIRDPARTY_INCLUDE}/nlohmann SYMBOLIC)
endif()
if(EXISTS /usr/include/httplib.h AND NOT EXISTS ${NUO_THIRDPARTY_INCLUDE}/httplib.h)
  file(CREATE_LINK /usr/include/httplib.h ${NUO_THIRDPARTY_INCLUDE}/httplib.h SYMBOLIC)
endif()
add_library(nuo_json INTERFACE)
target_include_directories(nuo_json SYSTEM INTERFACE ${NUO_THIRDPARTY_INCLUDE})

# GoogleTest from Debian's sources, built with this build's flags (sanitizers, mingw).
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)

find_package(Threads REQUIRED)
if(NOT WIN32)
  find_package(PkgConfig REQUIRED)
  find_package(OpenSSL REQUIRED)
endif()
