# The tunnel manager and its platform seam (portable: both builds).
add_library(nuo_vpn STATIC
  ${CMAKE_CURRENT_LIST_DIR}/platform.cpp
  ${CMAKE_CURRENT_LIST_DIR}/netaddr.cpp)
target_link_libraries(nuo_vpn PUBLIC nuo_common nuo_json nuo_vless Threads::Threads PRIVATE nuo_build_flags)
