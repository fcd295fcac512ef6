# The headless host: the whole back end over JSON lines on standard input and output.
add_executable(nuo-vpn-headless ${CMAKE_CURRENT_LIST_DIR}/headless_main.cpp)
target_link_libraries(nuo-vpn-headless PRIVATE nuo_app_system nuo_binary_stdout nuo_build_flags)
