# nuo-win-probe.exe: what the Windows program's tests under Wine do from outside the program.
if(WIN32)
  add_executable(nuo_win_probe ${CMAKE_CURRENT_LIST_DIR}/winprobe/nuo_win_probe.cpp)
  set_target_properties(nuo_win_probe PROPERTIES OUTPUT_NAME nuo-win-probe)
  target_link_libraries(nuo_win_probe PRIVATE nuo_app_checks nuo_build_flags crypt32 user32)
endif()
