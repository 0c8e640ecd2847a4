# SPDX-License-Identifier: Apache-2.0
# Every dependency comes from Debian's packages (tools/setup.sh installs them).
find_package(Threads REQUIRED)
find_package(Qt6 REQUIRED COMPONENTS Core Gui Widgets Charts Test)
find_package(pugixml REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(LIBSYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
pkg_check_modules(LIBPQ REQUIRED IMPORTED_TARGET libpq)
# libpq's own crypto library: a pool thread that read from the server releases its state.
pkg_check_modules(LIBCRYPTO REQUIRED IMPORTED_TARGET libcrypto)

# SOCI ships no CMake package on Debian 12.
find_path(SOCI_INCLUDE_DIR soci/soci.h REQUIRED)
find_library(SOCI_CORE_LIBRARY soci_core REQUIRED)
find_library(SOCI_SQLITE3_LIBRARY soci_sqlite3 REQUIRED)
add_library(soci_sqlite3_backend INTERFACE)
target_include_directories(soci_sqlite3_backend INTERFACE ${SOCI_INCLUDE_DIR})
target_link_libraries(soci_sqlite3_backend INTERFACE ${SOCI_SQLITE3_LIBRARY} ${SOCI_CORE_LIBRARY} PkgConfig::SQLITE3 ${CMAKE_DL_LIBS})
# The shared room store of several desks: SOCI's postgresql backend over libpq.
find_library(SOCI_POSTGRESQL_LIBRARY soci_postgresql REQUIRED)
add_library(soci_postgresql_backend INTERFACE)
target_include_directories(soci_postgresql_backend INTERFACE ${SOCI_INCLUDE_DIR})
target_link_libraries(soci_postgresql_backend INTERFACE ${SOCI_POSTGRESQL_LIBRARY} ${SOCI_CORE_LIBRARY} PkgConfig::LIBPQ ${CMAKE_DL_LIBS})

# One network stack for every socket: Boost.Asio (header-only), which Beast needs too.
find_package(Boost 1.74 REQUIRED)
add_library(korvane_boost_asio INTERFACE)
target_link_libraries(korvane_boost_asio INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(korvane_boost_asio INTERFACE BOOST_ASIO_NO_DEPRECATED)

if(KORVANE_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(KORVANE_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
set(CMAKE_AUTOMOC ON)
set(CMAKE_AUTOUIC ON)
set(CMAKE_AUTORCC ON)
