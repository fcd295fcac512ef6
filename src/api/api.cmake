# Account service client: transport with failover, sign-in and account, regions, settings and
# connections, and the enciphered address settings (sealed at configure time, tools/secstrings).
add_library(nuo_api STATIC
  client.cpp auth.cpp records.cpp json_decode.cpp days_left.cpp secstrings.cpp)
target_include_directories(nuo_api PRIVATE ${CMAKE_BINARY_DIR}/generated)
target_link_libraries(nuo_api PUBLIC nuo_common nuo_json nuo_http PRIVATE nuo_crypto nuo_build_flags)
