# SPDX-License-Identifier: Apache-2.0
# The Debian package, built by CPack from the Release build (tools/package.sh).
#
# Layout: the programs and the stand-in driver libicreader.so live together in
# /usr/lib/korvane; their run path ($ORIGIN) finds the driver beside them, so a
# vendor's driver replaces that one file. /usr/bin holds links to the programs.
set(KORVANE_INSTALL_PROGRAM_DIR lib/korvane)
set(KORVANE_INSTALL_DATA_DIR share/korvane)
set(KORVANE_INSTALL_DOC_DIR share/doc/korvane)

set(KORVANE_PACKAGE_MAINTAINER "Korvane maintainers <maintainers@korvane.example>"
    CACHE STRING "Maintainer field of the Debian package")

# Three packages from three install components: korvane, the service (the headless
# programs, the driver, the units and the tools; every install rule without a
# component of its own), korvane-desktop (the window programs, carddemo and their
# desktop entries) and korvane-encoder-sim (the encoder simulator); each with its
# -dbgsym package of debug information.
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME service)

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL service desktop simulator)
set(CPACK_PACKAGE_NAME korvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Korvane")
set(CPACK_PACKAGE_CONTACT "${KORVANE_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The -dbgsym split strips the programs (objcopy --strip-unneeded) once their debug
# information is out; the pre-build script drops the compilers' .comment first.
set(CPACK_STRIP_FILES OFF)
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/RemoveComment.cmake)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KORVANE_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://korvane.example/")
# Libraries are found by dpkg-shlibdeps (the window programs' libicreader.so in the
# build's folder: it is the korvane package's, which they depend on).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/bin)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR})

set(CPACK_DEBIAN_SERVICE_PACKAGE_NAME korvane)
set(CPACK_DEBIAN_SERVICE_DESCRIPTION "hotel card encoder interface server for property management systems
Korvane sits between a hotel's property management system (PMS) and the card
encoder at the front desk: the PMS sends XML requests over TCP to issue,
copy, read and erase room cards, and Korvane drives the encoder, keeps each
room's check-in times in a small SQLite database and writes a daily log.
It also serves the FIAS key interface and, for cloud PMSs and hotel apps,
an HTTPS JSON API with scoped tokens, health and Prometheus metrics.
The same server also runs as a police registration interface and a member
card interface.
.
This package holds the three servers without a window with their systemd
services, pms-send, korvane-token for the JSON API's tokens,
korvane-make-client-db, and a stand-in encoder driver libicreader.so that a
vendor's driver can replace. The operator window is in korvane-desktop.")
# What the maintainer scripts and the programs call: sqlite3 for make-client-db,
# systemd's user and folder tools, procps for the units' reload (kill); psql only
# for a shared PostgreSQL store.
set(CPACK_DEBIAN_SERVICE_PACKAGE_DEPENDS
    "sqlite3, procps, systemd | systemd-standalone-sysusers | systemd-sysusers, systemd | systemd-standalone-tmpfiles | systemd-tmpfiles")
set(CPACK_DEBIAN_SERVICE_PACKAGE_SUGGESTS "postgresql-client")
set(CPACK_DEBIAN_SERVICE_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)

set(CPACK_DEBIAN_DESKTOP_PACKAGE_NAME korvane-desktop)
set(CPACK_DEBIAN_DESKTOP_PACKAGE_SECTION x11)
set(CPACK_DEBIAN_DESKTOP_DESCRIPTION "operator window of the Korvane hotel card encoder interface server
Korvane, KorvanePolice and KorvaneMember are the interface servers of the
korvane package with the front-desk operator's window: every request as it
is handled, the log, the card records with a chart and CSV export, the
door lock settings and a dialog that drives the encoder by hand. The
package also holds carddemo, which drives the encoder by hand, and the
desktop menu entries of both.")
set(CPACK_DEBIAN_DESKTOP_PACKAGE_DEPENDS "korvane (= ${PROJECT_VERSION}), qt6-qpa-plugins")
set(CPACK_DEBIAN_DESKTOP_PACKAGE_RECOMMENDS "fonts-noto-cjk, qt6-translations-l10n")

set(CPACK_DEBIAN_SIMULATOR_PACKAGE_NAME korvane-encoder-sim)
set(CPACK_DEBIAN_SIMULATOR_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_SIMULATOR_DESCRIPTION "simulated hotel card encoder for trying Korvane without hardware
encoder-sim emulates the card encoder that Korvane's stand-in driver
libicreader.so talks to, on a pseudo-terminal: the card on it is a file of
hexadecimal text, and it can answer late, stall or refuse writes. It is
for trials and tests without an encoder at hand.")
include(CPack)
