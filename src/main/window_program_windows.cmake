# NUO VPN.exe: the Windows window program, with its icon, manifest and version resource.
if(WIN32)
  string(REPLACE "." "," NUO_RC_VERSION_COMMAS "${NUO_APP_VERSION},0")
  set(NUO_RC_VERSION "${NUO_APP_VERSION}.0")
  set(NUO_RC_DIR ${CMAKE_CURRENT_LIST_DIR}/windows)
  set(NUO_RC_MANIFEST ${CMAKE_BINARY_DIR}/generated/main/nuo_vpn.manifest)
  configure_file(${NUO_RC_DIR}/nuo_vpn.manifest ${NUO_RC_MANIFEST} @ONLY)
  configure_file(${NUO_RC_DIR}/nuo_vpn.rc.in ${CMAKE_BINARY_DIR}/generated/main/nuo_vpn.rc @ONLY)

  add_executable(nuo_vpn_window WIN32
    ${CMAKE_CURRENT_LIST_DIR}/windows/nuo_vpn_main.cpp
    ${CMAKE_BINARY_DIR}/generated/main/nuo_vpn.rc)
  set_target_properties(nuo_vpn_window PROPERTIES OUTPUT_NAME "NUO VPN")
  target_link_libraries(nuo_vpn_window PRIVATE nuo_shell_windows nuo_app_system nuo_build_flags)
endif()
