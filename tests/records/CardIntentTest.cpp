// SPDX-License-Identifier: Apache-2.0
// The card intent journal on real files: an intent is on disk before Begin returns,
// gone once completed (the file with it when none is left), and a restart finds each
// open intent as an orphan, a damaged line skipped.

#include "records/CardIntentUnit.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <string>

using namespace testsupport;

namespace {

TCardIntent Intent(const std::string& registerId) {
    TCardIntent intent;
    intent.Time = EncodeDateTime(2026, 12, 16, 9, 30, 15, 400);
    intent.RoomNo = "000101";
    intent.RegisterId = registerId;
    intent.GuestName = "张\t三%"; // a TAB and a percent sign survive the line form
    intent.CardCheckInTime = EncodeDateTime(2026, 12, 16, 9, 0, 0, 0);
    intent.CheckInTime = intent.CardCheckInTime;
    intent.CheckOutTime = EncodeDateTime(2026, 12, 18, 12, 0, 0, 0);
    intent.IsCopy = true;
    intent.CardNo = 101261216;
    intent.Door = "FIAS KR";
    return intent;
}

TEST(CardIntentJournal, KeepsOpenIntentsOnDiskUntilTheirRecordAndFindsOrphansAtRestart) {
    TTempDataFolder folder;
    const std::string file = folder.File("CardIntents.txt");
    {
        TCardIntentJournal journal(file);
        const std::uint64_t done = journal.Begin(Intent("R1"));
        const std::uint64_t open = journal.Begin(Intent("R2"));
        const std::uint64_t abandoned = journal.Begin(Intent("R3"));
        EXPECT_NE(ReadFileText(file).find("R2"), std::string::npos);
        journal.Complete(done);
        journal.Abandon(abandoned);
        EXPECT_EQ(ReadFileText(file).find("R1"), std::string::npos);
        ASSERT_EQ(journal.Orphans().size(), 1u);
        EXPECT_EQ(journal.Orphans()[0].RegisterId, "R3");
        EXPECT_NE(open, abandoned);
    }
    WriteFileText(file, ReadFileText(file) + "Issue\t9\tdamaged\n");

    TCardIntentJournal restarted(file);
    const auto orphans = restarted.Orphans();
    ASSERT_EQ(orphans.size(), 2u);
    const TCardIntent expected = Intent("R2");
    EXPECT_EQ(orphans[0].RegisterId, "R2");
    EXPECT_EQ(orphans[0].GuestName, expected.GuestName);
    EXPECT_EQ(orphans[0].Time, EncodeDateTime(2026, 12, 16, 9, 30, 15, 0)); // to the second
    EXPECT_EQ(orphans[0].CardCheckInTime, expected.CardCheckInTime);
    EXPECT_EQ(orphans[0].CheckOutTime, expected.CheckOutTime);
    EXPECT_TRUE(orphans[0].IsCopy);
    EXPECT_EQ(orphans[0].CardNo, expected.CardNo);
    EXPECT_EQ(orphans[0].Door, expected.Door);
    // A new intent never takes an orphan's id, and is no orphan.
    const std::uint64_t running = restarted.Begin(Intent("R4"));
    EXPECT_GT(running, orphans[1].Id);
    for (const TCardIntent& orphan : orphans) {
        restarted.Complete(orphan.Id);
    }
    EXPECT_FALSE(restarted.HasOrphans());
    EXPECT_TRUE(FileExists(file)) << "R4 is still open";
    restarted.Complete(running);
    EXPECT_FALSE(FileExists(file));
}

} // namespace
