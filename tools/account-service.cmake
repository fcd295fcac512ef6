# The development account service (Linux only): cpp-httplib, SQLite and OpenSSL from Debian.
if(NOT WIN32)
  pkg_check_modules(NUO_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  pkg_check_modules(NUO_SQLITE REQUIRED IMPORTED_TARGET sqlite3)
  add_library(nuo_account_service_core STATIC
    account-service/service.cpp account-service/control.cpp account-service/store.cpp
    account-service/sqlite.cpp account-service/secrets.cpp)
  target_include_directories(nuo_account_service_core PUBLIC ${CMAKE_CURRENT_LIST_DIR}/account-service)
  target_link_libraries(nuo_account_service_core
    PUBLIC nuo_common nuo_json nuo_api PkgConfig::NUO_HTTPLIB PkgConfig::NUO_SQLITE OpenSSL::Crypto
    PRIVATE nuo_build_flags)
  add_executable(nuo_account_service account-service/main.cpp)
  set_target_properties(nuo_account_service PROPERTIES OUTPUT_NAME account-service)
  target_link_libraries(nuo_account_service PRIVATE nuo_account_service_core nuo_build_flags)
endif()
