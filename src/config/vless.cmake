# VLESS links: the parser and the Xray configuration writer (portable: both builds).
add_library(nuo_vless STATIC
  ${CMAKE_CURRENT_LIST_DIR}/vless.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xray_config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/url_query.cpp
  ${CMAKE_CURRENT_LIST_DIR}/redact.cpp)
target_link_libraries(nuo_vless PUBLIC nuo_common nuo_json PRIVATE nuo_build_flags)
if(NUO_FUZZ)
  # Coverage feedback for the fuzzer inside the code under test.
  target_compile_options(nuo_vless PRIVATE -fsanitize=fuzzer-no-link)
endif()
