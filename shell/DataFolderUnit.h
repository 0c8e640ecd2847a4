#pragma once
// Where the programs keep their files: KORVANE_HOME when set, otherwise the
// executable's own folder. Always ends with a path separator.

#include <string>

std::string DataFolder();
std::string ExecutableFolder();
