// SPDX-License-Identifier: Apache-2.0
// korvane-token: adds, lists and removes the bearer tokens of Korvane's JSON API
// in ApiTokens.txt of the data folder (KORVANE_HOME, as for Korvane). Korvane
// reads the file again when it changes, so no restart is needed.

#include "api/ApiTokenUnit.h"
#include "base/DataFolderUnit.h"
#include "base/ProgramOptionsUnit.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <grp.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const TProgramInfo Program{
    "korvane-token", "add NAME SCOPE... | list | remove NAME",
    "Manages the bearer tokens of Korvane's JSON API, kept hashed in ApiTokens.txt in\n"
    "the data folder (KORVANE_HOME; run from the package ~/.local/share/korvane, else\n"
    "the folder of the program). 'add' prints the new token once, alone on the last\n"
    "line; it cannot be shown again. Scopes: keys:write, keys:read, records:read,\n"
    "status:read. Run as root on a data folder another user owns (the service's\n"
    "/var/lib/korvane), it writes as that folder's owner, so the service can read\n"
    "the file.\n",
    "", false};

// Run as root on a data folder another user owns (the service's /var/lib/korvane), the
// tool becomes that owner, so that what it writes is the owner's and the service can read it.
void BecomeOwnerOf(const std::string& folder) {
    struct stat info {};
    // Nothing changes unless the tool runs as root, the folder can be stat'ed and its owner is not
    // root. A folder owned by root leaves the tool running as root.
    if (::geteuid() != 0 || ::stat(folder.c_str(), &info) != 0 || info.st_uid == 0) {
        return;
    }
    // The order matters. Supplementary groups are dropped and the group is set while still root,
    // because after setuid gives up root, setgroups and setgid would no longer be allowed. The
    // runtime_error is not an invalid_argument, so main reports it with exit code 1.
    if (::setgroups(0, nullptr) != 0 || ::setgid(info.st_gid) != 0 || ::setuid(info.st_uid) != 0) {
        throw std::runtime_error("cannot become the owner of " + folder + ": " + std::strerror(errno));
    }
}

int Add(const std::string& fileName, const std::string& name, const std::vector<std::string>& scopes) {
    CreateDataFolders();
    // The token comes back in clear text; this tool prints it here and nowhere else.
    const std::string token = AddApiToken(fileName, name, scopes);
    std::string scopeText;
    // Each scope gets a leading space, so {"keys:read", "status:read"} gives " keys:read
    // status:read", which fits straight after "scopes" in the message.
    for (const std::string& scope : scopes) {
        scopeText += " " + scope;
    }
    // The token stands alone on the last line, as the help text promises.
    std::printf("Token %s added to %s with scopes%s.\nKeep it now; it is not shown again:\n%s\n",
                name.c_str(), fileName.c_str(), scopeText.c_str(), token.c_str());
    return 0;
}

int List(const std::string& fileName) {
    for (const TApiToken& token : ReadApiTokens(fileName)) {
        std::string scopes;
        for (const std::string& scope : token.Scopes) {
            // The comma goes only between scopes: {"a", "b"} gives "a,b", and a token with no
            // scopes leaves the column empty.
            scopes += (scopes.empty() ? "" : ",") + scope;
        }
        // One tab-separated line per token: name, comma-joined scopes and the Added text.
        std::printf("%s\t%s\tadded %s\n", token.Name.c_str(), scopes.c_str(), token.Added.c_str());
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty()) {
        // Only the first argument is checked for a standard option; one further back is treated as
        // part of a command.
        if (const std::optional<int> exitCode = StandardOption(Program, args.front())) {
            return *exitCode;
        }
    }
    const std::string fileName = ApiTokenFileName(DataFolder());
    try {
        // This runs before any command, so list and remove also run as the folder's owner, and a
        // file that add writes belongs to that owner.
        BecomeOwnerOf(DataFolder());
        // add needs a name and at least one scope, list takes nothing, and remove takes exactly
        // one name. Any other shape falls through to the usage error at the end.
        if (args.size() >= 3 && args[0] == "add") {
            return Add(fileName, args[1], std::vector<std::string>(args.begin() + 2, args.end()));
        }
        if (args.size() == 1 && args[0] == "list") {
            return List(fileName);
        }
        if (args.size() == 2 && args[0] == "remove") {
            if (!RemoveApiToken(fileName, args[1])) {
                std::fprintf(stderr, "korvane-token: no token named %s in %s\n", args[1].c_str(),
                             fileName.c_str());
                return 1;
            }
            std::printf("Token %s removed.\n", args[1].c_str());
            return 0;
        }
    } catch (const std::invalid_argument& error) {
        // An invalid_argument thrown by the token functions is shown as a usage error. Every other
        // exception prints its message and exits with 1.
        return UsageError(Program, error.what());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "korvane-token: %s\n", error.what());
        return 1;
    }
    // Reached when no command matched, including when there are no arguments.
    return UsageError(Program,
                      args.empty() ? "no command" : "cannot run '" + args.front() + "' with these arguments");
}
