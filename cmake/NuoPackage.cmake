# The Linux Debian package (cpack -G DEB in the build folder): the window program when it is
# built, the tunnel service with its systemd units, the headless host, the diagnostics tool,
# tun2socks when it is built (Xray is the installed Xray core or Debian's v2ray, linked by the
# maintainer script), the desktop entry and icon, and the maintainer scripts.
if(WIN32)
  return()
endif()

set(NUO_PACKAGE_MAINTAINER "NUO VPN developers <packages@nuo-vpn.example>" CACHE STRING "Maintainer of the Debian package")
set(deb ${PROJECT_SOURCE_DIR}/cmake/deb)
set(units ${PROJECT_SOURCE_DIR}/src/main/linux)

install(TARGETS nuo-vpnd nuo-vpn-headless RUNTIME DESTINATION lib/nuo-vpn)
install(DIRECTORY DESTINATION lib/nuo-vpn/xray)
if(TARGET nuo_tun2socks)
  install(TARGETS nuo_tun2socks RUNTIME DESTINATION lib/nuo-vpn/xray)
endif()
if(TARGET nuo-vpn)
  install(TARGETS nuo-vpn RUNTIME DESTINATION bin)
  install(FILES ${units}/nuo-vpn.desktop DESTINATION share/applications)
  install(FILES ${PROJECT_SOURCE_DIR}/frontend/public/nuo_logo_dark.svg
          DESTINATION share/icons/hicolor/scalable/apps RENAME nuo-vpn.svg)
endif()
# The diagnostics command line: "nuo-vpn-tool diagnose" writes the bundle a user sends to support.
install(TARGETS nuo-vpn-tool RUNTIME DESTINATION bin)
install(FILES ${units}/nuo-vpnd.service ${units}/nuo-vpnd.socket DESTINATION /lib/systemd/system)

# Debian wants the changelog and the manual pages compressed without a time stamp.
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
function(nuo_install_gzipped source destination)
  get_filename_component(name ${source} NAME)
  set(out ${CMAKE_BINARY_DIR}/package/${name}.gz)
  execute_process(COMMAND gzip -9nc ${source} OUTPUT_FILE ${out})
  install(FILES ${out} DESTINATION ${destination})
endfunction()
install(FILES ${deb}/copyright ${PROJECT_SOURCE_DIR}/README.md DESTINATION share/doc/nuo-vpn)
nuo_install_gzipped(${deb}/changelog share/doc/nuo-vpn)
nuo_install_gzipped(${deb}/nuo-vpn-tool.1 share/man/man1)
if(TARGET nuo-vpn)
  nuo_install_gzipped(${deb}/nuo-vpn.1 share/man/man1)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME nuo-vpn)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT ${NUO_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "VPN client for VLESS tunnels")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "NUO VPN signs in to the provider's account service, picks a region and sends
all of the machine's IPv4 traffic through a VLESS tunnel made by the Xray core
and tun2socks, with an optional kill switch. A small root service, nuo-vpnd,
owns the tunnel; members of the group nuo-vpn may use it.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "v2ray | xray, adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${deb}/postinst ${deb}/prerm ${deb}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_WARN_ON_ABSOLUTE_INSTALL_DESTINATION OFF)
include(CPack)
