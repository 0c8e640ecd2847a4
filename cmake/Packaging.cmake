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

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Korvane")
set(CPACK_PACKAGE_CONTACT "${KORVANE_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KORVANE_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "hotel card encoder interface server for property management systems")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Korvane sits between a hotel's property management system (PMS) and the card
encoder at the front desk: the PMS sends XML requests over TCP to issue,
copy, read and erase room cards, and Korvane drives the encoder, keeps each
room's check-in times in a small SQLite database and writes a daily log.
It also serves the FIAS key interface and, for cloud PMSs and hotel apps,
an HTTPS JSON API with scoped tokens, health and Prometheus metrics.
The same server also runs as a police registration interface and a member
card interface.
.
The package holds the three servers with their systemd services, the
operator window in the desktop menu, carddemo for driving the encoder by
hand, pms-send, korvane-token for the JSON API's tokens, the encoder
simulator encoder-sim, and a stand-in encoder driver libicreader.so that
a vendor's driver can replace.")
# Libraries are found by dpkg-shlibdeps; the rest is what the maintainer scripts
# and the programs call: sqlite3 for make-client-db, systemd's user and folder
# tools, procps for the units' reload (kill), and Qt's platform plugins (the
# offscreen one for the services).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "sqlite3, procps, qt6-qpa-plugins, systemd | systemd-standalone-sysusers | systemd-sysusers, systemd | systemd-standalone-tmpfiles | systemd-tmpfiles")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-cjk, qt6-translations-l10n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR})
include(CPack)
