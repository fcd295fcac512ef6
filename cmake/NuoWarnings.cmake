# Warning and sanitizer flags applied to the project's own targets (not to third-party code).
add_library(nuo_build_flags INTERFACE)
target_compile_options(nuo_build_flags INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
  -Wold-style-cast -Wcast-align -Wunused -Woverloaded-virtual -Wnull-dereference -Wformat=2)
if(NUO_WERROR)
  target_compile_options(nuo_build_flags INTERFACE -Werror)
endif()
if(WIN32)
  target_compile_definitions(nuo_build_flags INTERFACE _WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE
    NOMINMAX WIN32_LEAN_AND_MEAN)
endif()

if(NUO_SANITIZE STREQUAL "asan")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(NUO_SANITIZE STREQUAL "tsan")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT NUO_SANITIZE STREQUAL "")
  message(FATAL_ERROR "NUO_SANITIZE must be empty, asan or tsan")
endif()

# The fuzz build gives every library coverage instrumentation; the fuzzer targets add the driver.
if(NUO_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
