/*
 * Resolves the folder for the programs' files. A non-empty KORVANE_HOME environment value is used
 * first; otherwise the executable's folder is read from /proc/self/exe, with "./" when that link
 * cannot be read. Both paths append '/' when needed.
 */
#include "shell/DataFolderUnit.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

std::string ExecutableFolder() {
    std::error_code error;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return "./";
    std::string folder = exe.parent_path().string();
    if (folder.empty() || folder.back() != '/')
        folder += '/';
    return folder;
}

std::string DataFolder() {
    const char* home = std::getenv("KORVANE_HOME");
    if (home == nullptr || *home == '\0')
        return ExecutableFolder();
    std::string folder = home;
    // back() is safe here because an empty value already returned above.
    if (folder.back() != '/')
        folder += '/';
    return folder;
}
