// SPDX-License-Identifier: Apache-2.0
#pragma once
// The passwords an installation starts with while Option.ini holds none: the
// build's KORVANE_INITIAL_ADMIN_PASSWORD and KORVANE_INITIAL_LOCK_PASSWORD, compiled
// into one generated source, so that changing one rebuilds that source alone.

extern const char* const InitialAdminPassword;
extern const char* const InitialLockPassword;
