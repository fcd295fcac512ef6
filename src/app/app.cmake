# The application object, its binding, orchestration, tray logic, update checker and network checks.

# Build settings of the application shell.
set(NUO_APP_VERSION "3.0.0" CACHE STRING "Program version")
set(NUO_ECHO_SERVICE_1 "http://127.0.0.1:8787/ip" CACHE STRING "First address-echo service")
set(NUO_ECHO_SERVICE_2 "http://127.0.0.1:8788/ip" CACHE STRING "Second address-echo service")
set(NUO_ECHO_SERVICE_3 "http://127.0.0.1:8789/ip" CACHE STRING "Third address-echo service")
set(NUO_DNS_ECHO_NAME "o-o.myaddr.l.google.com" CACHE STRING
  "Name whose TXT record, asked at 8.8.8.8, holds the asking resolver's address")
set(NUO_DNS_TEST_HOST "www.google.com" CACHE STRING "Well-known host name that always resolves")
# The leak test's IPv6 probe: an IPv6 address that accepts TCP on the port (Cloudflare's resolver, HTTPS).
set(NUO_IPV6_PROBE_HOST "2606:4700:4700::1111" CACHE STRING "IPv6 address the leak test tries to reach")
set(NUO_IPV6_PROBE_PORT "443" CACHE STRING "TCP port of the leak test's IPv6 probe")
set(NUO_INSTALLER_SIGNER "NUO VPN" CACHE STRING "Expected signer (subject common name) of the Windows installer")
# Raw 32-byte Ed25519 public key in hex that signs the Linux installer (detached signature at the
# download address + ".sig"). Empty: no signer is known and no downloaded installer is started.
set(NUO_INSTALLER_PUBKEY "" CACHE STRING "Ed25519 public key (64 hex digits) of the Linux installer's signer")
# A build without the publisher's key signs its own test updates: a throwaway Ed25519 pair is made
# once per build directory (update-signing/key.pem, never packaged) and its public half is the
# build's key. A release build sets NUO_INSTALLER_PUBKEY and makes no pair.
option(NUO_THROWAWAY_UPDATE_KEY "Without NUO_INSTALLER_PUBKEY, trust a signing key made for this build's tests" ON)
set(NUO_UPDATE_PUBKEY_HEX "${NUO_INSTALLER_PUBKEY}")
set(NUO_UPDATE_SIGNING_KEY "")
if(NUO_UPDATE_PUBKEY_HEX STREQUAL "" AND NUO_THROWAWAY_UPDATE_KEY AND NOT WIN32)
  set(NUO_UPDATE_SIGNING_KEY ${CMAKE_BINARY_DIR}/update-signing/key.pem)
  if(NOT EXISTS ${NUO_UPDATE_SIGNING_KEY})
    file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/update-signing)
    execute_process(COMMAND openssl genpkey -algorithm ed25519 -out ${NUO_UPDATE_SIGNING_KEY}
      RESULT_VARIABLE key_made)
    if(NOT key_made EQUAL 0)
      message(FATAL_ERROR "openssl could not make the throwaway update key")
    endif()
  endif()
  execute_process(COMMAND openssl pkey -in ${NUO_UPDATE_SIGNING_KEY} -pubout -outform DER
    OUTPUT_FILE ${CMAKE_BINARY_DIR}/update-signing/public.der RESULT_VARIABLE key_read)
  file(READ ${CMAKE_BINARY_DIR}/update-signing/public.der public_der HEX)
  string(LENGTH "${public_der}" public_der_length)
  if(NOT key_read EQUAL 0 OR NOT public_der_length EQUAL 88)
    message(FATAL_ERROR "openssl could not read the throwaway update key")
  endif()
  # The DER form of an Ed25519 public key is a 12-byte header and the raw 32 bytes.
  string(SUBSTRING "${public_der}" 24 64 NUO_UPDATE_PUBKEY_HEX)
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.h.in ${CMAKE_BINARY_DIR}/generated/app/build_settings.h @ONLY)

# Portable parts that need none of the other subsystems.
add_library(nuo_app_core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/json_convert.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dispatcher.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tray.cpp
  ${CMAKE_CURRENT_LIST_DIR}/update.cpp)
target_include_directories(nuo_app_core PUBLIC ${CMAKE_BINARY_DIR}/generated)
target_link_libraries(nuo_app_core PUBLIC nuo_common nuo_json PRIVATE nuo_build_flags)

# Network checks, the leak test and the installer (HTTP, DNS, sockets, trust check).
add_library(nuo_app_checks STATIC
  ${CMAKE_CURRENT_LIST_DIR}/netcheck.cpp
  ${CMAKE_CURRENT_LIST_DIR}/leak_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ipv6_routes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/installer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/update_offer.cpp)
if(WIN32)
  target_sources(nuo_app_checks PRIVATE ${CMAKE_CURRENT_LIST_DIR}/windows/installer_windows.cpp
    ${CMAKE_CURRENT_LIST_DIR}/windows/net_probe.cpp)
  target_link_libraries(nuo_app_checks PRIVATE wintrust crypt32 iphlpapi ws2_32)
else()
  target_sources(nuo_app_checks PRIVATE ${CMAKE_CURRENT_LIST_DIR}/linux/installer_linux.cpp
    ${CMAKE_CURRENT_LIST_DIR}/linux/net_probe.cpp)
  target_link_libraries(nuo_app_checks PRIVATE OpenSSL::Crypto)
endif()
target_link_libraries(nuo_app_checks PUBLIC nuo_app_core nuo_api nuo_http nuo_dns nuo_vpn PRIVATE nuo_build_flags)

# The application object over the service client, the tunnel manager and the settings store.
add_library(nuo_app STATIC
  ${CMAKE_CURRENT_LIST_DIR}/app.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bindings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/headless.cpp)
if(WIN32)
  target_sources(nuo_app PRIVATE ${CMAKE_CURRENT_LIST_DIR}/windows/exe_dir.cpp)
else()
  target_sources(nuo_app PRIVATE ${CMAKE_CURRENT_LIST_DIR}/linux/exe_dir.cpp)
endif()
# The event log's use and the diagnostics bundle.
target_sources(nuo_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/diagnostics.cpp
  ${CMAKE_CURRENT_LIST_DIR}/app_diagnostics.cpp)
if(WIN32)
  target_sources(nuo_app PRIVATE ${CMAKE_CURRENT_LIST_DIR}/windows/system_info.cpp)
  target_link_libraries(nuo_app PRIVATE shell32 ole32 uuid)
else()
  target_sources(nuo_app PRIVATE ${CMAKE_CURRENT_LIST_DIR}/linux/system_info.cpp)
endif()
target_link_libraries(nuo_app PUBLIC nuo_app_checks nuo_api nuo_vpn nuo_store nuo_vless PRIVATE nuo_build_flags)

# NewApp with this system's tunnel platform (on Linux also the tunnel service's client); nuo_app_system names the one of the build.
if(WIN32)
  add_library(nuo_app_windows STATIC ${CMAKE_CURRENT_LIST_DIR}/windows/new_app.cpp)
  target_link_libraries(nuo_app_windows PUBLIC nuo_app nuo_vpn_windows PRIVATE nuo_build_flags)
  add_library(nuo_app_system ALIAS nuo_app_windows)
else()
  add_library(nuo_app_linux STATIC ${CMAKE_CURRENT_LIST_DIR}/linux/new_app.cpp
    ${CMAKE_CURRENT_LIST_DIR}/linux/restart_program.cpp)
  target_link_libraries(nuo_app_linux PUBLIC nuo_app nuo_vpn_linux nuo_daemon_client nuo_daemon_update
    PRIVATE nuo_build_flags)
  add_library(nuo_app_system ALIAS nuo_app_linux)
endif()
