# The tunnel manager's Linux platform: netlink (libnl-route-3), nftables, processes.
if(NOT WIN32)
  pkg_check_modules(NUO_LINUX_NET REQUIRED IMPORTED_TARGET libnl-3.0 libnl-route-3.0 libnftables libcap)
  add_library(nuo_vpn_linux STATIC
    ${CMAKE_CURRENT_LIST_DIR}/linux/addr.cpp
    ${CMAKE_CURRENT_LIST_DIR}/linux/netlink.cpp
    ${CMAKE_CURRENT_LIST_DIR}/linux/interfaces.cpp
    ${CMAKE_CURRENT_LIST_DIR}/linux/routes.cpp
    ${CMAKE_CURRENT_LIST_DIR}/linux/route_watch.cpp
    ${CMAKE_CURRENT_LIST_DIR}/linux/resolver.cpp
    ${CMAKE_CURRENT_LIST_DIR}/linux/tunconfig.cpp
    ${CMAKE_CURRENT_LIST_DIR}/linux/nft_render.cpp
    ${CMAKE_CURRENT_LIST_DIR}/linux/nft_compare.cpp
    ${CMAKE_CURRENT_LIST_DIR}/linux/killswitch.cpp
    ${CMAKE_CURRENT_LIST_DIR}/linux/block_record.cpp
    ${CMAKE_CURRENT_LIST_DIR}/linux/describe.cpp
    ${CMAKE_CURRENT_LIST_DIR}/linux/process.cpp
    ${CMAKE_CURRENT_LIST_DIR}/linux/proc_view.cpp
    ${CMAKE_CURRENT_LIST_DIR}/linux/listeners.cpp
    ${CMAKE_CURRENT_LIST_DIR}/linux/tun2socks_traffic.cpp
    ${CMAKE_CURRENT_LIST_DIR}/linux/tunnel_user.cpp
    ${CMAKE_CURRENT_LIST_DIR}/linux/linux_platform.cpp
    ${CMAKE_CURRENT_LIST_DIR}/linux/root_manager.cpp
    ${CMAKE_CURRENT_LIST_DIR}/linux/service_manager.cpp)
  target_link_libraries(nuo_vpn_linux PUBLIC nuo_vpn nuo_common PRIVATE PkgConfig::NUO_LINUX_NET nuo_build_flags)
endif()
