// SPDX-License-Identifier: Apache-2.0
// The identity of the Client.mdb a store session holds: what becomes of the file at
// the store's path is noticed, and letting go of it removes only the companions that
// came with it. Real files, changed as an operator or another program would.

#include "records/StoreFileIdentityUnit.h"
#include "tests/support/TestSupport.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <string>

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

// Writes text at path through a new file renamed over it, so the path names another file.
void PutNewFile(const std::string& path, const std::string& text) {
    WriteFileText(path + ".new", text);
    fs::rename(path + ".new", path);
}

TEST(StoreFileIdentity, NoticesADeletedRenamedOrReplacedFile) {
    struct TCase {
        const char* Name;
        std::function<void(const std::string& db)> Change;
        TStoreFileFault Fault;
    };
    const TCase cases[] = {
        {"left alone", [](const std::string&) {}, TStoreFileFault::None},
        {"written to in place", [](const std::string& db) { WriteFileText(db, "more"); },
         TStoreFileFault::None},
        {"renamed and put back",
         [](const std::string& db) {
             fs::rename(db, db + ".away");
             fs::rename(db + ".away", db);
         },
         TStoreFileFault::None},
        {"deleted", [](const std::string& db) { fs::remove(db); }, TStoreFileFault::Gone},
        {"renamed", [](const std::string& db) { fs::rename(db, db + ".away"); }, TStoreFileFault::Gone},
        {"deleted while another name still links it",
         [](const std::string& db) {
             fs::create_hard_link(db, db + ".link");
             fs::remove(db);
         },
         TStoreFileFault::Gone},
        {"a copy renamed over it", [](const std::string& db) { PutNewFile(db, "copy"); },
         TStoreFileFault::Gone},
        {"a copy renamed over it, the old file kept under another name",
         [](const std::string& db) {
             fs::create_hard_link(db, db + ".old");
             PutNewFile(db, "copy");
         },
         TStoreFileFault::Replaced},
        {"renamed and another file made at the path",
         [](const std::string& db) {
             fs::rename(db, db + ".away");
             WriteFileText(db, "new");
         },
         TStoreFileFault::Replaced},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TTempDataFolder folder;
        const std::string db = folder.File("Client.mdb");
        WriteFileText(db, "file");
        TStoreFileIdentity file;
        ASSERT_TRUE(file.Hold(db));
        c.Change(db);
        EXPECT_EQ(file.Fault(false), c.Fault);
        EXPECT_EQ(file.Fault(true), c.Fault); // this process may write the file
    }

    TTempDataFolder folder;
    TStoreFileIdentity missing;
    EXPECT_FALSE(missing.Hold(folder.File("Client.mdb")));
    EXPECT_EQ(missing.Fault(false), TStoreFileFault::Gone);
}

// Once the session has noted the content it leaves, bytes written in place (a copy
// over the file, its size or its header) are another program's; before, they are not.
TEST(StoreFileIdentity, NoticesContentWrittenInPlaceOnceNoted) {
    struct TCase {
        const char* Name;
        std::function<void(const std::string& db)> Change;
        TStoreFileFault Fault;
    };
    const std::string header(100, 'h');
    const TCase cases[] = {
        {"left alone", [](const std::string&) {}, TStoreFileFault::None},
        {"copied over in place", [&](const std::string& db) { WriteFileText(db, header + "other"); },
         TStoreFileFault::ContentChanged},
        {"the header changed, same size",
         [&](const std::string& db) { WriteFileText(db, std::string(100, 'x') + "page"); },
         TStoreFileFault::ContentChanged},
        {"a copy renamed over it", [](const std::string& db) { PutNewFile(db, "copy"); },
         TStoreFileFault::Gone},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TTempDataFolder folder;
        const std::string db = folder.File("Client.mdb");
        WriteFileText(db, header + "page");
        TStoreFileIdentity file;
        ASSERT_TRUE(file.Hold(db));
        file.NoteContent();
        c.Change(db);
        EXPECT_EQ(file.Fault(false), c.Fault);
        file.NoteContent(); // what the session leaves now is the content from then on
        EXPECT_EQ(file.Fault(false),
                  c.Fault == TStoreFileFault::ContentChanged ? TStoreFileFault::None : c.Fault);
    }
}

// Read-only for this process: only a write minds. Checked as an unprivileged user,
// whom file modes stop (CI runs as root).
TEST(StoreFileIdentity, AFileThisProcessMayNotWriteIsReadOnlyForWritesOnly) {
    struct TCase {
        fs::perms Mode;
        TStoreFileFault ForWrite;
    };
    for (const TCase c :
         {TCase{fs::perms(0444), TStoreFileFault::ReadOnly}, TCase{fs::perms(0666), TStoreFileFault::None}}) {
        SCOPED_TRACE(static_cast<int>(c.Mode));
        TTempDataFolder folder;
        const std::string db = folder.File("Client.mdb");
        WriteFileText(db, "file");
        fs::permissions(db, c.Mode);
        fs::permissions(folder.Path(), fs::perms(0755));
        TChildProcess child;
        child.Fork([&] {
            DropToNobody();
            TStoreFileIdentity file;
            if (!file.Hold(db)) {
                return 2;
            }
            return file.Fault(false) == TStoreFileFault::None && file.Fault(true) == c.ForWrite ? 0 : 3;
        });
        EXPECT_EQ(child.Wait(), 0);
    }
}

// Letting go removes the -wal and -shm noted with the file, and nothing that took their
// names since: a new file's companions, or another program's, are not its own.
TEST(StoreFileIdentity, LeavingRemovesOnlyTheCompanionsThatCameWithTheFile) {
    struct TCase {
        const char* Name;
        std::function<void(const std::string& db)> AfterNoting;
        bool WalLeft;
        bool ShmLeft;
    };
    const TCase cases[] = {
        {"both unchanged", [](const std::string&) {}, false, false},
        {"-shm replaced", [](const std::string& db) { PutNewFile(db + "-shm", "other"); }, false, true},
        {"-wal deleted and made again",
         [](const std::string& db) {
             fs::rename(db + "-wal", db + "-wal.kept"); // kept: its inode is not reused
             WriteFileText(db + "-wal", "other");
         },
         true, false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TTempDataFolder folder;
        const std::string db = folder.File("Client.mdb");
        for (const char* name : {"", "-wal", "-shm", "-journal"}) {
            WriteFileText(db + name, "file");
        }
        TStoreFileIdentity file;
        ASSERT_TRUE(file.Hold(db));
        file.NoteCompanions();
        c.AfterNoting(db);
        file.Leave();
        EXPECT_TRUE(FileExists(db));
        EXPECT_TRUE(FileExists(db + "-journal")); // not a companion of SQLite's WAL
        EXPECT_EQ(FileExists(db + "-wal"), c.WalLeft);
        EXPECT_EQ(FileExists(db + "-shm"), c.ShmLeft);
        EXPECT_EQ(file.Fault(false), TStoreFileFault::Gone); // let go of
    }
}

} // namespace
