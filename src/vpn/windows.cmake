# The tunnel manager's Windows platform. Its decisions (attempts, fallbacks, filter tables, error
# texts) are portable code over a table of system calls, built on both systems so that their
# tests also run natively; the real table is Windows only.
add_library(nuo_vpn_windows_core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/windows/guid.cpp
  ${CMAKE_CURRENT_LIST_DIR}/windows/ipv4.cpp
  ${CMAKE_CURRENT_LIST_DIR}/windows/routes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/windows/route_watch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/windows/processes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/windows/adapter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/windows/wfp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/windows/windows_platform.cpp
  ${CMAKE_CURRENT_LIST_DIR}/windows/describe.cpp)
target_link_libraries(nuo_vpn_windows_core PUBLIC nuo_vpn nuo_common PRIVATE nuo_build_flags)

if(WIN32)
  add_library(nuo_vpn_windows STATIC ${CMAKE_CURRENT_LIST_DIR}/windows/real_syscalls.cpp)
  target_link_libraries(nuo_vpn_windows PUBLIC nuo_vpn_windows_core PRIVATE nuo_build_flags)
endif()
