# The tunnel manager and its platform seam (portable: both builds).
add_library(nuo_vpn STATIC
  ${CMAKE_CURRENT_LIST_DIR}/platform.cpp
  ${CMAKE_CURRENT_LIST_DIR}/routes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/policy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tunnel_state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/undo_stack.cpp
  ${CMAKE_CURRENT_LIST_DIR}/netaddr.cpp
  ${CMAKE_CURRENT_LIST_DIR}/route_set.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/poll.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ports.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tunnel_check.cpp
  ${CMAKE_CURRENT_LIST_DIR}/watchdog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/task_group.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tunnel_loop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/manager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/manager_state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/manager_reconnect.cpp
  ${CMAKE_CURRENT_LIST_DIR}/manager_network.cpp
  ${CMAKE_CURRENT_LIST_DIR}/manager_diagnostics.cpp)
target_link_libraries(nuo_vpn PUBLIC nuo_common nuo_json nuo_vless Threads::Threads PRIVATE nuo_build_flags)
if(WIN32)
  target_sources(nuo_vpn PRIVATE ${CMAKE_CURRENT_LIST_DIR}/windows/new_file.cpp)
else()
  target_sources(nuo_vpn PRIVATE ${CMAKE_CURRENT_LIST_DIR}/linux/new_file.cpp)
endif()

# Standalone Asio (Debian's libasio-dev) through a directory of its own, like the other
# header-only libraries, so the Windows build never sees /usr/include as a whole.
if(NOT EXISTS ${NUO_THIRDPARTY_INCLUDE}/asio.hpp)
  file(CREATE_LINK /usr/include/asio.hpp ${NUO_THIRDPARTY_INCLUDE}/asio.hpp SYMBOLIC)
  file(CREATE_LINK /usr/include/asio ${NUO_THIRDPARTY_INCLUDE}/asio SYMBOLIC)
endif()
target_include_directories(nuo_vpn SYSTEM PRIVATE ${NUO_THIRDPARTY_INCLUDE})
target_compile_definitions(nuo_vpn PRIVATE ASIO_STANDALONE ASIO_NO_DEPRECATED)
if(WIN32)
  target_compile_definitions(nuo_vpn PRIVATE _WIN32_WINNT=0x0A00)
  target_link_libraries(nuo_vpn PRIVATE ws2_32 mswsock)
endif()
# Asio 1.22 looks for clang's coroutines by the old technical specification's macro, which clang
# 16 no longer defines; libstdc++'s <coroutine> serves it (the fuzz build).
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/tunnel_check.cpp PROPERTIES
    COMPILE_DEFINITIONS "ASIO_HAS_CO_AWAIT=1;ASIO_HAS_STD_COROUTINE=1")
endif()
# GCC reports possible null dereferences inside Asio's inlined scheduler, and its fences under TSan.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/ports.cpp ${CMAKE_CURRENT_LIST_DIR}/tunnel_check.cpp
  PROPERTIES COMPILE_OPTIONS
  "-Wno-null-dereference;$<$<CXX_COMPILER_ID:GNU>:-Wno-tsan>")
