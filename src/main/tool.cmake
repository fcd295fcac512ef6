# Standard output without "\r\n" translation, for the programs that speak over it.
if(WIN32)
  add_library(nuo_binary_stdout STATIC ${CMAKE_CURRENT_LIST_DIR}/windows/tool_stdout.cpp)
else()
  add_library(nuo_binary_stdout STATIC ${CMAKE_CURRENT_LIST_DIR}/linux/tool_stdout.cpp)
endif()
target_include_directories(nuo_binary_stdout PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(nuo_binary_stdout PRIVATE nuo_build_flags)

# nuo-vpn-tool: the diagnostic command line for links, Xray configurations, the diagnostics bundle
# and the self-test.
add_executable(nuo-vpn-tool ${CMAKE_CURRENT_LIST_DIR}/nuo_vpn_tool.cpp ${CMAKE_CURRENT_LIST_DIR}/selftest_command.cpp)
if(WIN32)
  target_sources(nuo-vpn-tool PRIVATE ${CMAKE_CURRENT_LIST_DIR}/windows/console_stop.cpp)
else()
  target_sources(nuo-vpn-tool PRIVATE ${CMAKE_CURRENT_LIST_DIR}/linux/console_stop.cpp)
endif()
target_link_libraries(nuo-vpn-tool PRIVATE nuo_app_system nuo_selftest nuo_vless nuo_common nuo_binary_stdout nuo_build_flags)
