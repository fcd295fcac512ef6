# NUO-VPN-Setup.exe: the NSIS installer of the Windows program, built with Debian's makensis.
if(WIN32)
  set(NUO_WINDOWS_TUNNEL_PROGRAMS "" CACHE PATH
    "Folder with xray.exe, tun2socks.exe and wintun.dll for the Windows installer")
  find_program(NUO_MAKENSIS makensis)
  set(setup ${CMAKE_BINARY_DIR}/bin/NUO-VPN-Setup.exe)
  set(nsis_defines -DVERSION=${NUO_APP_VERSION} "-DPROGRAM=$<TARGET_FILE:nuo_vpn_window>"
    "-DTOOL=$<TARGET_FILE:nuo-vpn-tool>"
    -DICON=${CMAKE_CURRENT_LIST_DIR}/windows/nuo_vpn.ico -DOUTFILE=${setup})
  set(tunnel_files "")
  if(NUO_WINDOWS_TUNNEL_PROGRAMS)
    foreach(f xray.exe tun2socks.exe wintun.dll)
      if(NOT EXISTS ${NUO_WINDOWS_TUNNEL_PROGRAMS}/${f})
        message(FATAL_ERROR "NUO_WINDOWS_TUNNEL_PROGRAMS (${NUO_WINDOWS_TUNNEL_PROGRAMS}) has no ${f}")
      endif()
      list(APPEND tunnel_files ${NUO_WINDOWS_TUNNEL_PROGRAMS}/${f})
    endforeach()
    list(APPEND nsis_defines -DTUNNEL_PROGRAMS=${NUO_WINDOWS_TUNNEL_PROGRAMS})
  else()
    message(WARNING "NUO_WINDOWS_TUNNEL_PROGRAMS is not set: NUO-VPN-Setup.exe is built WITHOUT xray.exe, "
      "tun2socks.exe and wintun.dll, and the installed program cannot connect")
  endif()
  if(NUO_MAKENSIS)
    set(script ${CMAKE_CURRENT_LIST_DIR}/windows/installer/nuo_vpn_setup.nsi)
    add_custom_command(OUTPUT ${setup}
      COMMAND ${NUO_MAKENSIS} -V2 -INPUTCHARSET UTF8 ${nsis_defines} ${script}
      DEPENDS ${script} nuo_vpn_window nuo-vpn-tool ${tunnel_files} ${CMAKE_CURRENT_LIST_DIR}/windows/nuo_vpn.ico
      COMMENT "Building NUO-VPN-Setup.exe" VERBATIM)
    add_custom_target(nuo_vpn_setup ALL DEPENDS ${setup})
  else()
    message(WARNING "makensis not found: NUO-VPN-Setup.exe is not built (Debian package nsis)")
  endif()
endif()
