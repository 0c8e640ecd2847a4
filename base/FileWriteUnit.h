#pragma once
// Writing to a file descriptor, the one way every writer of the system does it.

#include <string_view>

// Writes every byte, going on after short writes and interrupted calls; false on
// any other error (what was written before it stays written).
bool WriteAll(int fd, std::string_view bytes);
