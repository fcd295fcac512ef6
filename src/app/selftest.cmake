# The self-test of nuo-vpn-tool: its report (portable, no system), its comparisons, and the run
# over the Manager, this system's platform and the leak test.
add_library(nuo_selftest_report STATIC
  ${CMAKE_CURRENT_LIST_DIR}/selftest_report.cpp
  ${CMAKE_CURRENT_LIST_DIR}/selftest_checks.cpp)
target_link_libraries(nuo_selftest_report PUBLIC nuo_common nuo_json PRIVATE nuo_build_flags)
target_include_directories(nuo_selftest_report PUBLIC ${PROJECT_SOURCE_DIR}/src)

add_library(nuo_selftest STATIC ${CMAKE_CURRENT_LIST_DIR}/selftest.cpp ${CMAKE_CURRENT_LIST_DIR}/selftest_phases.cpp)
if(WIN32)
  target_sources(nuo_selftest PRIVATE ${CMAKE_CURRENT_LIST_DIR}/windows/selftest_system.cpp)
  target_link_libraries(nuo_selftest PUBLIC nuo_vpn_windows PRIVATE nuo_webview2_loader ws2_32 iphlpapi version)
else()
  target_sources(nuo_selftest PRIVATE ${CMAKE_CURRENT_LIST_DIR}/linux/selftest_system.cpp)
  target_link_libraries(nuo_selftest PUBLIC nuo_vpn_linux PRIVATE nuo_daemon_client ${CMAKE_DL_LIBS})
endif()
target_link_libraries(nuo_selftest PUBLIC nuo_selftest_report nuo_app nuo_vpn PRIVATE nuo_build_flags)
