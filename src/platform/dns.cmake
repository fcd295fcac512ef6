# DNS client seam: c-ares on Linux, dnsapi with a pinned server on Windows; the system resolver and
# the helpers both share are portable, with each system's socket headers in its dns_sockets.h.
add_library(nuo_dns STATIC ${CMAKE_CURRENT_LIST_DIR}/dns_common.cpp ${CMAKE_CURRENT_LIST_DIR}/bounded_lookup.cpp)
if(WIN32)
  target_sources(nuo_dns PRIVATE ${CMAKE_CURRENT_LIST_DIR}/windows/dns_dnsapi.cpp)
  target_include_directories(nuo_dns PRIVATE ${CMAKE_CURRENT_LIST_DIR}/windows)
  target_link_libraries(nuo_dns PRIVATE dnsapi ws2_32)
else()
  pkg_check_modules(NUO_CARES REQUIRED IMPORTED_TARGET libcares)
  target_sources(nuo_dns PRIVATE ${CMAKE_CURRENT_LIST_DIR}/linux/dns_cares.cpp)
  target_include_directories(nuo_dns PRIVATE ${CMAKE_CURRENT_LIST_DIR}/linux)
  target_link_libraries(nuo_dns PRIVATE PkgConfig::NUO_CARES)
endif()
target_link_libraries(nuo_dns PUBLIC nuo_common PRIVATE nuo_build_flags)
