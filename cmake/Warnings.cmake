# Project-wide compile options, applied to every target through brem_options.
add_library(brem_options INTERFACE)
target_compile_options(brem_options INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
  -Wcast-align -Woverloaded-virtual -Wimplicit-fallthrough
  # Aggregates are often built from their leading fields on purpose (tables in tests).
  -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 reports false positives from inside libstdc++ with coroutines and optimisation.
  target_compile_options(brem_options INTERFACE -Wno-maybe-uninitialized -Wno-dangling-pointer)
endif()
if(BREM_WERROR)
  target_compile_options(brem_options INTERFACE -Werror)
endif()
if(BREM_SANITIZE)
  target_compile_options(brem_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
  target_link_options(brem_options INTERFACE -fsanitize=address,undefined)
endif()
if(BREM_TSAN)
  if(BREM_SANITIZE)
    message(FATAL_ERROR "BREM_TSAN cannot be combined with BREM_SANITIZE (AddressSanitizer)")
  endif()
  target_compile_options(brem_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(brem_options INTERFACE -fsanitize=thread)
endif()
target_include_directories(brem_options INTERFACE ${PROJECT_SOURCE_DIR})
if(BREM_BUILD_FUZZ)
  # Coverage instrumentation for libFuzzer in every library the fuzz targets link. clang 14
  # cannot compile our coroutines with fuzzer-no-link and undefined together ("Cannot represent
  # a difference across sections"), so the libraries get AddressSanitizer only; the targets
  # themselves add UndefinedBehaviorSanitizer.
  target_compile_options(brem_options INTERFACE -fsanitize=fuzzer-no-link,address)
  target_link_options(brem_options INTERFACE -fsanitize=address)
endif()
