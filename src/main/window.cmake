# nuo-vpn: the Linux window program (the page in WebKitGTK, the tray icon, one instance per user).
if(NOT WIN32)
  add_executable(nuo-vpn ${CMAKE_CURRENT_LIST_DIR}/linux/window_main.cpp)
  target_link_libraries(nuo-vpn PRIVATE nuo_shell_linux nuo_build_flags)
  install(TARGETS nuo-vpn RUNTIME DESTINATION bin)
  install(FILES ${PROJECT_SOURCE_DIR}/share/applications/nuo-vpn.desktop DESTINATION share/applications)
  install(FILES ${PROJECT_SOURCE_DIR}/share/icons/hicolor/scalable/apps/nuo-vpn.svg
          DESTINATION share/icons/hicolor/scalable/apps)
endif()
