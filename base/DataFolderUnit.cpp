// SPDX-License-Identifier: Apache-2.0
#include "base/DataFolderUnit.h"

#include "base/FileWriteUnit.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

std::string ExecutableFolder() {
    std::error_code error;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return "./";
    }
    const std::string folder = WithTrailingSlash(exe.parent_path().string());
    return folder.empty() ? "/" : folder;
}

namespace {

// The folder an environment variable names, ending with a separator; empty when unset.
std::string FolderFromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return {};
    }
    return WithTrailingSlash(value);
}

// The user's data folder by the XDG rule; "./korvane/" when even HOME is unset.
std::string UserDataFolder() {
    std::string base = FolderFromEnvironment("XDG_DATA_HOME");
    if (base.empty()) {
        const std::string home = FolderFromEnvironment("HOME");
        base = home.empty() ? std::string("./") : home + ".local/share/";
    }
    return base + "korvane/";
}

// A folder that cannot be made is left to the writers, which report or bear it as
// they do for any folder they cannot write (the daily log loses its lines quietly).
void CreateFolder(const std::string& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
}

} // namespace

bool RunsInstalled() {
    return ExecutableFolder().ends_with("/" KORVANE_INSTALL_PROGRAM_DIR "/");
}

std::string DataFolder() {
    std::string folder = FolderFromEnvironment("KORVANE_HOME");
    if (!folder.empty()) {
        return folder;
    }
    return RunsInstalled() ? UserDataFolder() : ExecutableFolder();
}

void CreateDataFolders() {
    CreateFolder(DataFolder());
    CreateFolder(LogFolder());
}

void PrepareDataFolder() {
    CreateDataFolders();
    const std::string folder = DataFolder();
    if (!RunsInstalled()) {
        return;
    }
    // <prefix>/lib/korvane/ -> <prefix>/share/korvane/first-Option.ini
    const std::filesystem::path first =
        std::filesystem::path(ExecutableFolder()).parent_path().parent_path().parent_path() /
        KORVANE_INSTALL_DATA_DIR / "first-Option.ini";
    std::error_code error;
    // An existing Option.ini is never replaced; a missing first file leaves the defaults.
    std::filesystem::copy_file(first, folder + "Option.ini", std::filesystem::copy_options::skip_existing,
                               error);
}

std::string LogFolder() {
    const std::string folder = FolderFromEnvironment("KORVANE_LOG_DIR");
    return folder.empty() ? DataFolder() : folder;
}
