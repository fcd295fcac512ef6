# nuo-vpnd, the Linux tunnel service: runs as root and owns the one tunnel of the machine.
if(NOT WIN32)
  add_executable(nuo-vpnd ${CMAKE_CURRENT_LIST_DIR}/linux/nuo_vpnd_main.cpp)
  target_link_libraries(nuo-vpnd PRIVATE nuo_daemon nuo_daemon_update nuo_vpn_linux nuo_build_flags)
endif()
