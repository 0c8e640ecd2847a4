# One interface target that every Korvane target links: standard, warnings, Qt strictness.
add_library(korvane_common INTERFACE)
target_compile_features(korvane_common INTERFACE cxx_std_20)
target_compile_options(korvane_common INTERFACE -Wall -Wextra)
target_compile_definitions(korvane_common INTERFACE
  QT_NO_CAST_FROM_ASCII
  QT_NO_CONTEXTLESS_CONNECT)
target_include_directories(korvane_common INTERFACE ${PROJECT_SOURCE_DIR})

# The test command (tools/test.sh, CI) turns it on: a warning fails the build there.
option(KORVANE_WERROR "Treat compiler warnings as errors" OFF)
if(KORVANE_WERROR)
  target_compile_options(korvane_common INTERFACE -Werror)
endif()

option(KORVANE_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(KORVANE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# The fuzz harnesses (fuzz/) need clang's libFuzzer; every library gets its coverage
# instrumentation, the harnesses link the fuzzer's main. Use with KORVANE_SANITIZE.
option(KORVANE_FUZZ "Build the libFuzzer harnesses in fuzz/ (clang)" OFF)
if(KORVANE_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
