# AES-256-GCM (crypto.h): OpenSSL on Linux, BCrypt on Windows.
if(WIN32)
  add_library(nuo_crypto STATIC ${CMAKE_CURRENT_LIST_DIR}/windows/crypto_bcrypt.cpp)
  target_link_libraries(nuo_crypto PUBLIC nuo_common PRIVATE bcrypt nuo_build_flags)
else()
  add_library(nuo_crypto STATIC ${CMAKE_CURRENT_LIST_DIR}/linux/crypto_openssl.cpp)
  target_link_libraries(nuo_crypto PUBLIC nuo_common PRIVATE OpenSSL::Crypto nuo_build_flags)
endif()
