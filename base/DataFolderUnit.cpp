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

} // namespace

std::string DataFolder() {
    const std::string folder = FolderFromEnvironment("KORVANE_HOME");
    return folder.empty() ? ExecutableFolder() : folder;
}

std::string LogFolder() {
    const std::string folder = FolderFromEnvironment("KORVANE_LOG_DIR");
    return folder.empty() ? DataFolder() : folder;
}
