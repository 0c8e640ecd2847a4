# SPDX-License-Identifier: Apache-2.0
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
  # Every finding ends the process, the dynamic type check's too (UBSAN_OPTIONS=halt_on_error=1
  # in the test presets); that one is recoverable so that a test that leaves no descriptor
  # free can let it go on: the check probes memory through a pipe and, without descriptors,
  # reports sound objects as invalid.
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
                      -fsanitize-recover=vptr)
  add_link_options(-fsanitize=address,undefined)
endif()

# The fuzz harnesses (fuzz/) need clang's libFuzzer; every library gets its coverage
# instrumentation, the harnesses link the fuzzer's main. Use with KORVANE_SANITIZE.
option(KORVANE_FUZZ "Build the libFuzzer harnesses in fuzz/ (clang)" OFF)
if(KORVANE_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# Debian's hardening (dpkg-buildflags with hardening=+all): the programs parse
# network input, so every build that is not a sanitizer or fuzz build gets a
# stack protector, fortified libc calls, position-independent executables and a
# read-only relocation table bound at start (relro, now).
option(KORVANE_HARDENING "Build with Debian's hardening flags" ON)
if(KORVANE_HARDENING AND NOT KORVANE_SANITIZE AND NOT KORVANE_FUZZ)
  include(CheckPIESupported)
  check_pie_supported()
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  add_compile_options(-fstack-protector-strong -fstack-clash-protection -Wformat -Werror=format-security)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|i.86)$")
    add_compile_options(-fcf-protection)
  endif()
  # glibc fortifies only optimised code and warns otherwise.
  add_compile_options($<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE> $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
  add_link_options(-Wl,-z,relro -Wl,-z,now)
  # Debug information for the package's -dbgsym packages: line tables (-g1), so that a
  # backtrace names file, line and function, at a fraction of full -g's build time.
  add_compile_options(-g1)
endif()
