// SPDX-License-Identifier: Apache-2.0
#pragma once
// Where the programs keep their files: KORVANE_HOME when set; for a program run
// from its installed folder (.../lib/korvane, the package's layout), which it
// must never write to, the user's own folder $XDG_DATA_HOME/korvane (by default
// ~/.local/share/korvane), as the desktop launcher uses; otherwise (a build's
// bin/ folder) the executable's own folder. Always ends with a path separator.

#include <string>

std::string DataFolder();
// Where the daily log goes: KORVANE_LOG_DIR when set (a service keeps its logs
// apart, so that an age rule can clean them), otherwise the data folder.
std::string LogFolder();
std::string ExecutableFolder();
// The program runs from an installed program folder, whose name ends in lib/korvane.
bool RunsInstalled();
// Creates the data and log folders when they are missing, where that is possible.
void CreateDataFolders();
// Before a server writes its files: CreateDataFolders() and, for an installed
// program whose data folder has no Option.ini yet, copies in the package's first
// Option.ini (only this machine may send requests), as the desktop launcher does.
void PrepareDataFolder();
