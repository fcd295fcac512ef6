# The headless host (Linux): the whole back end over JSON lines on standard input and output.
if(NOT WIN32)
  add_executable(nuo-vpn-headless ${CMAKE_CURRENT_LIST_DIR}/headless_main.cpp)
  target_link_libraries(nuo-vpn-headless PRIVATE nuo_app_linux nuo_build_flags)
endif()
