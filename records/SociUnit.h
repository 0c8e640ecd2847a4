// SPDX-License-Identifier: Apache-2.0
#pragma once
// SOCI's core headers as the records units include them. Debian's soci-config.h
// announces Boost, which only the Boost.Fusion binding of bind-values.h uses; that
// binding is header-only and not used here, so it is left out rather than require the
// Boost headers. A backend's header (soci/sqlite3, soci/postgresql) goes after this one.

// clang-format off
#include <soci/soci-config.h>
#undef SOCI_HAVE_BOOST
#undef SOCI_HAVE_BOOST_DATE_TIME
#include <soci/soci.h>
// clang-format on
