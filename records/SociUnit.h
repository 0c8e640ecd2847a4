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

#include <string>

// One statement run once: for PostgreSQL a single round trip, with no server-side
// prepared statement, which a lost session could not deallocate and a transaction
// pooler would hand to another server session.
inline void PrepareOnce(soci::statement& statement, const std::string& text) {
    statement.alloc();
    statement.prepare(text, soci::details::st_one_time_query);
    statement.define_and_bind();
}
