// SPDX-License-Identifier: Apache-2.0
#pragma once
// Writing files durably and naming them, the one way every writer of the system
// does it (the record store and its spool, the settings file, the daily log).

#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>

// Writes every byte, going on after short writes and interrupted calls; false on
// any other error (what was written before it stays written).
bool WriteAll(int fd, std::string_view bytes);
// WriteAll, then the data flushed to disk: 0, or the errno of the failure.
int WriteDurably(int fd, std::string_view bytes);
// Puts bytes in a new file beside fileName, under a name no other writer uses, with
// the mode of like and, where allowed, its owner (without like: mode, less the umask),
// flushed to disk; renames it over fileName, then syncs the folder, so that the file
// is always whole: 0, or the errno of the failure (nothing is left beside it).
int ReplaceFileDurably(const std::string& fileName, std::string_view bytes, mode_t mode,
                       const struct stat* like = nullptr);

// The folder of a path with its trailing '/': "dir/" for "dir/name", "/" for
// "/name", "./" for a bare name.
std::string FolderOf(const std::string& path);
// A name in a folder: the folder as given, one '/' added where it has none at its
// end; the name alone for an empty folder.
std::string JoinPath(const std::string& folder, const std::string& name);
// A folder named with its trailing '/'; empty stays empty.
std::string WithTrailingSlash(std::string folder);
// Makes a file's creation, renaming or removal in the path's folder durable;
// false when the folder could not be synced.
bool SyncFolderOf(const std::string& path);
