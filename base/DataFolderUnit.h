#pragma once
// Where the programs keep their files: KORVANE_HOME when set, otherwise the
// executable's own folder. Always ends with a path separator.

#include <string>

std::string DataFolder();
// Where the daily log goes: KORVANE_LOG_DIR when set (a service keeps its logs
// apart, so that an age rule can clean them), otherwise the data folder.
std::string LogFolder();
std::string ExecutableFolder();
