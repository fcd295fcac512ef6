# The settings store with its token protection, and the data directory.
add_library(nuo_store STATIC
  ${CMAKE_CURRENT_LIST_DIR}/store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/settings_json.cpp
  ${CMAKE_CURRENT_LIST_DIR}/base64.cpp
  ${CMAKE_CURRENT_LIST_DIR}/data_dir.cpp)
if(WIN32)
  target_sources(nuo_store PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/windows/file_io.cpp
    ${CMAKE_CURRENT_LIST_DIR}/windows/data_dir.cpp
    ${CMAKE_CURRENT_LIST_DIR}/windows/dpapi.cpp
    ${CMAKE_CURRENT_LIST_DIR}/windows/token_protection.cpp)
  target_link_libraries(nuo_store PRIVATE crypt32)
else()
  target_sources(nuo_store PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/linux/file_io.cpp
    ${CMAKE_CURRENT_LIST_DIR}/linux/data_dir.cpp
    ${CMAKE_CURRENT_LIST_DIR}/linux/token_protection.cpp)
  target_link_libraries(nuo_store PRIVATE nuo_crypto)
endif()
target_link_libraries(nuo_store PUBLIC nuo_common nuo_json Threads::Threads PRIVATE nuo_build_flags)
