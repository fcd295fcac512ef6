# nuo-vpn-tool: the diagnostic command line for links and Xray configurations.
add_executable(nuo-vpn-tool ${CMAKE_CURRENT_LIST_DIR}/nuo_vpn_tool.cpp)
if(WIN32)
  target_sources(nuo-vpn-tool PRIVATE ${CMAKE_CURRENT_LIST_DIR}/windows/tool_stdout.cpp)
else()
  target_sources(nuo-vpn-tool PRIVATE ${CMAKE_CURRENT_LIST_DIR}/linux/tool_stdout.cpp)
endif()
target_link_libraries(nuo-vpn-tool PRIVATE nuo_vless nuo_common nuo_build_flags)
