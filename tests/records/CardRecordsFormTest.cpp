// SPDX-License-Identifier: Apache-2.0
// The card records dialog over a fixture Client.mdb, offscreen: filters, sort,
// paging, the chart's days, the CSV file's bytes, and the messages for a missing
// store and for records that are not being saved; and the same rows on the
// PostgreSQL store read exactly as from Client.mdb.

#include "records/CardRecordReaderUnit.h"
#include "records/CardRecordsFormUnit.h"
#include "tests/support/GuiTestSupport.h"
#include "tests/support/PgTestServer.h"
#include "tests/support/TestSupport.h"

#include <QCheckBox>
#include <QDate>
#include <QDateEdit>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QTest>
#include <QtCharts/QBarSeries>
#include <QtCharts/QBarSet>
#include <QtCharts/QCategoryAxis>
#include <QtCharts/QChart>
#include <QtCharts/QChartView>
#include <QtCharts/QValueAxis>
#include <cmath>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using namespace testsupport;

// 250 numbered rows over ten days (R001..R250, rooms 0101..0125, guests 客人001..),
// then two with guest names a CSV file must quote or defuse.
const char* const FixtureSql =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 250) "
    "INSERT INTO T_IssueCardRecord (RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, CheckInTime, "
    "CheckOutTime, IsCopy, GuestName, OpratingTime) "
    "SELECT printf('R%03d', i), printf('%d', 100000 + i), printf('01%02d', i % 25 + 1), 1, "
    "'2026-01-01 12:00:00', '2026-01-01 12:00:00', '2026-01-02 12:00:00', i % 2, printf('客人%03d', i), "
    "printf('2026-01-%02d 10:%02d:00', i % 10 + 1, i % 60) FROM n;"
    "INSERT INTO T_IssueCardRecord (RegisterId, CardNo, RoomNo, CardType, IsCopy, GuestName, OpratingTime) "
    "VALUES ('X1', '7', '0999', 1, 0, 'Li, \"Bob\"', '2026-02-01 09:00:00'),"
    "       ('X2', '8', '0998', 1, 0, '=SUM(A1)', '2026-02-01 09:30:00');";

// The same rows for PostgreSQL, plus a failed write (card number 0) that is no card issued.
const char* const PgFixtureSql =
    "INSERT INTO T_IssueCardRecord (RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, CheckInTime, "
    "CheckOutTime, IsCopy, GuestName, OpratingTime) "
    "SELECT 'R' || lpad(i::text, 3, '0'), (100000 + i)::text, '01' || lpad((i % 25 + 1)::text, 2, '0'), 1, "
    "'2026-01-01 12:00:00', '2026-01-01 12:00:00', '2026-01-02 12:00:00', i % 2 = 1, "
    "'客人' || lpad(i::text, 3, '0'), ('2026-01-' || lpad((i % 10 + 1)::text, 2, '0') || ' 10:' || "
    "lpad((i % 60)::text, 2, '0') || ':00')::timestamp FROM generate_series(1, 250) AS i;"
    "INSERT INTO T_IssueCardRecord (RegisterId, CardNo, RoomNo, CardType, IsCopy, GuestName, OpratingTime) "
    "VALUES ('X1', '7', '0999', 1, false, 'Li, \"Bob\"', '2026-02-01 09:00:00'),"
    "       ('X2', '8', '0998', 1, false, '=SUM(A1)', '2026-02-01 09:30:00'),"
    "       ('X3', '0', '0997', 1, false, 'Failed', '2026-02-01 10:00:00');";
const char* const FailedWriteSql =
    "INSERT INTO T_IssueCardRecord (RegisterId, CardNo, RoomNo, CardType, IsCopy, GuestName, OpratingTime) "
    "VALUES ('X3', '0', '0997', 1, 0, 'Failed', '2026-02-01 10:00:00');";

class CardRecordsFormTest : public ::testing::Test {
protected:
    CardRecordsFormTest() {
        CreateClientDb(Db());
        ExecDb(Db(), FixtureSql);
    }
    std::string Db() const { return FFolder.File("Client.mdb"); }

    static void WaitLoaded(TCardRecordsForm& form) {
        ASSERT_TRUE(ProcessEventsUntil([&] { return !form.Busy(); }));
    }

    static void Search(TCardRecordsForm& form, const std::string& room, const std::string& reg,
                       const std::string& guest) {
        Control<QLineEdit>(form, "RoomEdit")->setText(QString::fromStdString(room));
        Control<QLineEdit>(form, "RegisterIdEdit")->setText(QString::fromStdString(reg));
        Control<QLineEdit>(form, "GuestNameEdit")->setText(QString::fromStdString(guest));
        Control<QPushButton>(form, "SearchButton")->click();
        WaitLoaded(form);
    }

    TTempDataFolder FFolder;
};

TEST_F(CardRecordsFormTest, FiltersSortsAndPages) {
    TCardRecordsForm form(nullptr, Db(), true);
    WaitLoaded(form);
    EXPECT_TRUE(Control<QLabel>(form, "MessageLabel")->isHidden());
    EXPECT_EQ(form.TotalRows(), 252);
    ASSERT_EQ(form.Model()->rowCount(), 100);
    EXPECT_EQ(form.Model()->Rows().front().Id, 252) << "newest first";
    EXPECT_EQ(Control<QLabel>(form, "PageLabel")->text().toStdString(), "第 1 / 3 页，共 252 条");

    // Paging: the third page holds the rest, and there is no fourth.
    Control<QPushButton>(form, "NextButton")->click();
    WaitLoaded(form);
    EXPECT_EQ(form.Model()->Rows().front().Id, 152);
    Control<QPushButton>(form, "NextButton")->click();
    WaitLoaded(form);
    EXPECT_EQ(form.Page(), 2);
    EXPECT_EQ(form.Model()->rowCount(), 52);
    EXPECT_FALSE(Control<QPushButton>(form, "NextButton")->isEnabled());
    EXPECT_FALSE(Control<QPushButton>(form, "LastButton")->isEnabled());
    EXPECT_TRUE(Control<QPushButton>(form, "PrevButton")->isEnabled());
    // The first and the last page in one click each.
    Control<QPushButton>(form, "FirstButton")->click();
    WaitLoaded(form);
    EXPECT_EQ(form.Page(), 0);
    EXPECT_FALSE(Control<QPushButton>(form, "FirstButton")->isEnabled());
    Control<QPushButton>(form, "LastButton")->click();
    WaitLoaded(form);
    EXPECT_EQ(form.Page(), 2);
    EXPECT_EQ(form.Model()->rowCount(), 52);

    // Filters, alone and together; a search starts again at the first page.
    const struct {
        std::string Room, Reg, Guest;
        std::string Where; // the same rows in SQL
    } cases[] = {
        {"0105", "", "", "RoomNo LIKE '%0105%'"},
        {"", "R00", "", "RegisterId LIKE '%R00%'"},
        {"", "", "Li, \"", "GuestName = 'Li, \"Bob\"'"},
        {"0105", "", "客人1", "RoomNo LIKE '%0105%' AND GuestName LIKE '%客人1%'"},
        {"no such room", "", "", "0"},
        {"", "", "", "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Where);
        Search(form, c.Room, c.Reg, c.Guest);
        const std::string expected =
            QueryDb(Db(), "SELECT count(*) FROM T_IssueCardRecord WHERE " + c.Where)[0][0];
        EXPECT_EQ(std::to_string(form.TotalRows()), expected);
        EXPECT_EQ(form.Page(), 0);
        EXPECT_EQ(form.Model()->rowCount(), std::min<std::int64_t>(form.TotalRows(), 100));
    }

    // Sorting by any column orders all rows, not only the page shown.
    const struct {
        TCardRecordColumn Column;
        Qt::SortOrder Order;
        const char* OrderBy;
    } sorts[] = {{GuestNameColumn, Qt::AscendingOrder, "GuestName ASC, Id ASC"},
                 {RoomNoColumn, Qt::DescendingOrder, "RoomNo DESC, Id DESC"},
                 {OpratingTimeColumn, Qt::AscendingOrder, "OpratingTime ASC, Id ASC"}};
    for (const auto& s : sorts) {
        SCOPED_TRACE(s.OrderBy);
        Control<QTableView>(form, "RecordsView")->sortByColumn(s.Column, s.Order);
        WaitLoaded(form);
        const auto expected =
            QueryDb(Db(), std::string("SELECT Id FROM T_IssueCardRecord ORDER BY ") + s.OrderBy + " LIMIT 3");
        ASSERT_GE(form.Model()->rowCount(), 3);
        for (int row = 0; row < 3; ++row) {
            EXPECT_EQ(std::to_string(form.Model()->Rows()[static_cast<std::size_t>(row)].Id),
                      expected[static_cast<std::size_t>(row)][0]);
        }
    }
}

// Return in a filter field runs the query; no button of the dialog is a default
// one, so the dialog stays open.
TEST_F(CardRecordsFormTest, ReturnInAFilterRunsTheQueryAndKeepsTheDialogOpen) {
    const struct {
        const char* Edit;
        const char* Text;
        const char* Where;
    } cases[] = {{"RoomEdit", "0105", "RoomNo LIKE '%0105%'"},
                 {"RegisterIdEdit", "R00", "RegisterId LIKE '%R00%'"},
                 {"GuestNameEdit", "客人1", "GuestName LIKE '%客人1%'"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Edit);
        TCardRecordsForm form(nullptr, Db(), true);
        form.show();
        WaitLoaded(form);
        QLineEdit* edit = Control<QLineEdit>(form, c.Edit);
        edit->setFocus();
        edit->setText(QString::fromUtf8(c.Text));
        QTest::keyClick(edit, Qt::Key_Return);
        WaitLoaded(form);
        EXPECT_TRUE(form.isVisible());
        EXPECT_EQ(form.result(), 0) << "neither accepted nor rejected";
        EXPECT_EQ(
            std::to_string(form.TotalRows()),
            QueryDb(Db(), std::string("SELECT count(*) FROM T_IssueCardRecord WHERE ") + c.Where)[0][0]);
    }
}

// The date switch and the date fields have no Return of their own: it runs the query too.
TEST_F(CardRecordsFormTest, ReturnInADateFieldRunsTheQuery) {
    for (const char* field : {"DateRangeCheck", "FromDate", "ToDate"}) {
        SCOPED_TRACE(field);
        TCardRecordsForm form(nullptr, Db(), true);
        form.show();
        WaitLoaded(form);
        Control<QCheckBox>(form, "DateRangeCheck")->setChecked(true);
        Control<QDateEdit>(form, "FromDate")->setDate(QDate(2026, 1, 2));
        Control<QDateEdit>(form, "ToDate")->setDate(QDate(2026, 1, 3));
        auto* widget = Control<QWidget>(form, field);
        widget->setFocus();
        QTest::keyClick(widget, Qt::Key_Return);
        WaitLoaded(form);
        EXPECT_TRUE(form.isVisible());
        EXPECT_EQ(form.result(), 0) << "neither accepted nor rejected";
        EXPECT_EQ(form.TotalRows(), 50) << "two days of 25 cards";
    }
}

// The chart stands for the whole range asked, day by day, up to a year; a longer
// range shows its last year and the title names the days shown.
TEST_F(CardRecordsFormTest, TheChartCoversTheRangeAndNamesItsDays) {
    const struct {
        QDate From;
        QDate To;
        std::size_t Bars;
        const char* Title;
    } cases[] = {{QDate(2025, 11, 3), QDate(2026, 1, 31), 90, "每日发卡数 2025-11-03 至 2026-01-31"},
                 {QDate(2024, 1, 1), QDate(2026, 1, 31), TCardRecordsForm::ChartDays,
                  "每日发卡数 2025-01-31 至 2026-01-31"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Title);
        TCardRecordsForm form(nullptr, Db(), true);
        form.show();
        WaitLoaded(form);
        Control<QCheckBox>(form, "DateRangeCheck")->setChecked(true);
        Control<QDateEdit>(form, "FromDate")->setDate(c.From);
        Control<QDateEdit>(form, "ToDate")->setDate(c.To);
        Search(form, "", "", "");
        ASSERT_EQ(form.Bars().size(), c.Bars);
        EXPECT_EQ(Control<QChartView>(form, "ChartView")->chart()->title().toStdString(), c.Title);
        std::int64_t cards = 0;
        for (const auto& bar : form.Bars()) {
            cards += bar.second;
        }
        EXPECT_EQ(cards, 250) << "every January card in its bar";
    }
}

TEST_F(CardRecordsFormTest, DateRangeFiltersAndCountsCardsPerDay) {
    TCardRecordReader reader(Db());
    TCardRecordFilter filter;
    filter.FromDay = EncodeDateTime(2026, 1, 2);
    filter.ToDay = EncodeDateTime(2026, 1, 3);
    EXPECT_EQ(reader.Count(filter), 50);
    const auto days = reader.IssuedPerDay(filter);
    ASSERT_EQ(days.size(), 2u);
    EXPECT_EQ(days[0], (std::pair<std::string, std::int64_t>{"2026-01-02", 25}));
    EXPECT_EQ(days[1], (std::pair<std::string, std::int64_t>{"2026-01-03", 25}));
    filter.FromDay = EncodeDateTime(2026, 2, 1);
    filter.ToDay.reset();
    EXPECT_EQ(reader.Count(filter), 2);
    EXPECT_EQ(reader.IssuedPerDay(filter).size(), 1u);
}

TEST_F(CardRecordsFormTest, ExportsTheFilteredRowsAsCsvWithBom) {
    TMessageBoxRecorder boxes;
    TCardRecordsForm form(nullptr, Db(), true);
    WaitLoaded(form);
    Search(form, "099", "", "");
    ASSERT_EQ(form.TotalRows(), 2);
    bool exported = false;
    QObject::connect(&form, &TCardRecordsForm::Exported, [&] { exported = true; });
    form.ExportCsv(QString::fromStdString(FFolder.File("out.csv")));
    ASSERT_TRUE(ProcessEventsUntil([&] { return exported; }));
    ASSERT_EQ(boxes.Boxes().size(), 1u);
    EXPECT_EQ(boxes.Boxes()[0].Icon, TMsgIcon::Information) << boxes.Boxes()[0].Text;
    EXPECT_EQ(
        ReadFileText(FFolder.File("out.csv")),
        "\xEF\xBB\xBF"
        "Id,RegisterId,CardNo,RoomNo,CardType,LastCheckInTime,CheckInTime,CheckOutTime,IsCopy,GuestName,"
        "OpratingTime\r\n"
        "252,X2,8,0998,1,,,,0,'=SUM(A1),2026-02-01 09:30:00\r\n"
        "251,X1,7,0999,1,,,,0,\"Li, \"\"Bob\"\"\",2026-02-01 09:00:00\r\n");

    // A folder that cannot be written: the box says so and nothing is left behind.
    boxes.Clear();
    exported = false;
    form.ExportCsv(QString::fromStdString(FFolder.File("no/such/folder/out.csv")));
    ASSERT_TRUE(ProcessEventsUntil([&] { return exported; }));
    ASSERT_EQ(boxes.Boxes().size(), 1u);
    EXPECT_EQ(boxes.Boxes()[0].Icon, TMsgIcon::Error);
}

TEST_F(CardRecordsFormTest, SaysWhenTheStoreIsMissingOrRecordsAreNotSaved) {
    {
        TCardRecordsForm form(nullptr, FFolder.File("missing/Client.mdb"), true);
        WaitLoaded(form);
        const QLabel* message = Control<QLabel>(form, "MessageLabel");
        EXPECT_FALSE(message->isHidden());
        EXPECT_EQ(message->text().toStdString().rfind("找不到发卡记录数据库: ", 0), 0u);
        EXPECT_TRUE(Control<QTableView>(form, "RecordsView")->isHidden());
        EXPECT_EQ(form.TotalRows(), 0);
    }
    {
        // A file that is no store of issue records.
        WriteFileText(FFolder.File("other.mdb"), "");
        TCardRecordsForm form(nullptr, FFolder.File("other.mdb"), true);
        WaitLoaded(form);
        EXPECT_EQ(Control<QLabel>(form, "MessageLabel")->text().toStdString().rfind("无法读取发卡记录: ", 0),
                  0u);
        EXPECT_TRUE(Control<QTableView>(form, "RecordsView")->isHidden());
    }
    {
        TCardRecordsForm form(nullptr, Db(), false);
        WaitLoaded(form);
        const QLabel* message = Control<QLabel>(form, "MessageLabel");
        EXPECT_FALSE(message->isHidden());
        EXPECT_NE(message->text().toStdString().find("保存发卡记录"), std::string::npos);
        EXPECT_FALSE(Control<QTableView>(form, "RecordsView")->isHidden());
        EXPECT_EQ(form.TotalRows(), 252) << "the rows saved before are still shown";
    }
}

// The shared store reads as Client.mdb does: counts, pages in every sort, cards per
// day and the CSV bytes, for a table of filters; and the dialog opens on it.
TEST_F(CardRecordsFormTest, ThePostgresStoreReadsAsClientMdb) {
    ExecDb(Db(), FailedWriteSql);
    TPgTestDatabase server;
    server.Exec(PgFixtureSql);
    TCardRecordSource pg;
    pg.Server.DbConnection = server.Uri();
    TCardRecordReader sqliteReader(Db());
    TCardRecordReader pgReader(pg);

    const auto rowTexts = [](const std::vector<TCardRecordRow>& rows) {
        std::vector<std::string> texts;
        for (const TCardRecordRow& row : rows) {
            std::string text;
            for (int column = 0; column < CardRecordColumnCount; ++column) {
                text += CardRecordField(row, column) + "|";
            }
            texts.push_back(text);
        }
        return texts;
    };
    const struct {
        const char* Name;
        std::string Room, Reg, Guest;
        std::optional<TDateTime> From, To;
        TCardRecordSort Sort;
    } cases[] = {
        {"all, newest first", "", "", "", {}, {}, {IdColumn, false}},
        {"room, by guest", "0105", "", "", {}, {}, {GuestNameColumn, true}},
        {"register id, by copy", "", "R00", "", {}, {}, {IsCopyColumn, false}},
        {"guest with a quote", "", "", "Li, \"", {}, {}, {IdColumn, true}},
        {"two days, by time",
         "",
         "",
         "",
         EncodeDateTime(2026, 1, 2),
         EncodeDateTime(2026, 1, 3),
         {OpratingTimeColumn, true}},
        {"from February", "", "", "", EncodeDateTime(2026, 2, 1), {}, {CardNoColumn, false}},
        {"nothing", "no such room", "", "", {}, {}, {IdColumn, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TCardRecordFilter filter;
        filter.RoomNo = c.Room;
        filter.RegisterId = c.Reg;
        filter.GuestName = c.Guest;
        filter.FromDay = c.From;
        filter.ToDay = c.To;
        EXPECT_EQ(pgReader.Count(filter), sqliteReader.Count(filter));
        EXPECT_EQ(rowTexts(pgReader.Page(filter, c.Sort, 5, 20)),
                  rowTexts(sqliteReader.Page(filter, c.Sort, 5, 20)));
        EXPECT_EQ(pgReader.IssuedPerDay(filter), sqliteReader.IssuedPerDay(filter));
        EXPECT_EQ(pgReader.ExportCsv(filter, c.Sort), sqliteReader.ExportCsv(filter, c.Sort));
    }
    // The failed write is a row, but no card issued.
    TCardRecordFilter february;
    february.FromDay = EncodeDateTime(2026, 2, 1);
    EXPECT_EQ(pgReader.Count(february), 3);
    EXPECT_EQ(pgReader.IssuedPerDay(february),
              (std::vector<std::pair<std::string, std::int64_t>>{{"2026-02-01", 2}}));

    TCardRecordsForm form(nullptr, pg, true);
    WaitLoaded(form);
    EXPECT_TRUE(Control<QLabel>(form, "MessageLabel")->isHidden());
    EXPECT_EQ(form.TotalRows(), 253);
    ASSERT_EQ(form.Model()->rowCount(), 100);
    EXPECT_EQ(form.Model()->Rows().front().GuestName, "Failed");
    // The failed write (card number 0) stands out from the cards; the others do not.
    const QModelIndex failed = form.Model()->index(0, CardNoColumn);
    const QModelIndex card = form.Model()->index(1, CardNoColumn);
    EXPECT_TRUE(form.Model()->data(failed, Qt::BackgroundRole).isValid());
    EXPECT_EQ(form.Model()->data(failed, Qt::ToolTipRole).toString().toStdString(), "写卡失败，没有发出卡");
    EXPECT_FALSE(form.Model()->data(card, Qt::BackgroundRole).isValid());
    EXPECT_FALSE(form.Model()->data(card, Qt::ToolTipRole).isValid());
}

// A server that cannot be reached: the dialog says so, without the password.
TEST_F(CardRecordsFormTest, SaysWhenThePostgresStoreCannotBeRead) {
    TCardRecordSource pg;
    pg.Server.DbConnection = "postgresql://desk:s3cret@127.0.0.1:" + std::to_string(FreeTcpPort()) + "/rooms";
    TCardRecordsForm form(nullptr, pg, true);
    WaitLoaded(form);
    const std::string message = Control<QLabel>(form, "MessageLabel")->text().toStdString();
    EXPECT_EQ(message.rfind("无法读取发卡记录: ", 0), 0u) << message;
    EXPECT_NE(message.find("postgresql://desk:****@127.0.0.1:"), std::string::npos) << message;
    EXPECT_EQ(message.find("s3cret"), std::string::npos) << message;
    EXPECT_TRUE(Control<QTableView>(form, "RecordsView")->isHidden());
}

// A server that stops answering: a read fails after the statement limit instead of
// holding the reading thread (and the window's shutdown) for ever.
TEST_F(CardRecordsFormTest, TheReaderGivesUpOnAServerThatStopsAnswering) {
    TPgTestServer own;
    TPgTestDatabase database(own.AdminUri());
    TCardRecordSource pg;
    pg.Server.DbConnection = database.Uri();
    pg.Server.StatementTimeout = 1;
    TCardRecordReader reader(pg);
    own.Freeze();
    auto count = std::async(std::launch::async, [&] {
        try {
            reader.Count({});
        } catch (const std::exception& error) {
            return std::string(error.what());
        }
        return std::string("answered");
    });
    const bool back = count.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    own.Thaw(); // frees a read that did not come back, so the test ends either way
    EXPECT_TRUE(back);
    EXPECT_EQ(count.get().rfind("The database server did not answer in time (postgresql://", 0), 0u);
}

// At the dialog's size every date shows whole, and 操作时间 sits right after the
// number, inside the table's visible width.
TEST_F(CardRecordsFormTest, EveryDateShowsWholeAndTheOperationTimeIsInView) {
    TCardRecordsForm form(nullptr, Db(), true);
    form.show();
    WaitLoaded(form);
    Search(form, "", "", "客人"); // rows with every date
    QTableView* view = Control<QTableView>(form, "RecordsView");
    ASSERT_GT(form.Model()->rowCount(), 0);
    for (const TCardRecordColumn column :
         {LastCheckInTimeColumn, CheckInTimeColumn, CheckOutTimeColumn, OpratingTimeColumn}) {
        SCOPED_TRACE(column);
        const QString date = form.Model()->index(0, column).data().toString();
        ASSERT_EQ(date.size(), 19) << date.toStdString();
        EXPECT_GT(view->columnWidth(column), view->fontMetrics().horizontalAdvance(date));
    }
    EXPECT_EQ(view->horizontalHeader()->visualIndex(OpratingTimeColumn), 1);
    const int left = view->columnViewportPosition(OpratingTimeColumn);
    EXPECT_GE(left, 0);
    EXPECT_LE(left + view->columnWidth(OpratingTimeColumn), view->viewport()->width());
}

// The chart: whole day labels under their bars, every day's where they fit side by
// side, else thinned; a tip with the day and its count on each bar; the count axis
// on whole numbers.
TEST_F(CardRecordsFormTest, ChartLabelsTipsAndWholeTicks) {
    const struct {
        const char* Name;
        const char* Guest;
        bool Range; // the last 31 days of January
        std::size_t Bars;
        bool Thinned;
        std::int64_t Most;
    } cases[] = {{"one card", "客人001", false, 1, false, 1},
                 {"every day with cards", "", false, 11, false, 25},
                 {"a month", "", true, 31, true, 25},
                 {"one a day", "客人00", true, 31, true, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TCardRecordsForm form(nullptr, Db(), true);
        form.show();
        WaitLoaded(form);
        Control<QCheckBox>(form, "DateRangeCheck")->setChecked(c.Range);
        Control<QDateEdit>(form, "FromDate")->setDate(QDate(2026, 1, 1));
        Control<QDateEdit>(form, "ToDate")->setDate(QDate(2026, 1, 31));
        Search(form, "", "", c.Guest);
        ASSERT_EQ(form.Bars().size(), c.Bars);
        QChart* chart = Control<QChartView>(form, "ChartView")->chart();
        auto* days = qobject_cast<QCategoryAxis*>(chart->axes(Qt::Horizontal).value(0));
        auto* counts = qobject_cast<QValueAxis*>(chart->axes(Qt::Vertical).value(0));
        ASSERT_NE(days, nullptr);
        ASSERT_NE(counts, nullptr);
        EXPECT_EQ(form.LabelStep() > 1, c.Thinned) << form.LabelStep();
        const QStringList labels = days->categoriesLabels();
        ASSERT_EQ(labels.size(), static_cast<int>((c.Bars + form.LabelStep() - 1) / form.LabelStep()));
        const QChartView* chartView = Control<QChartView>(form, "ChartView");
        for (int i = 0; i < labels.size(); ++i) {
            const std::size_t bar = static_cast<std::size_t>(i) * static_cast<std::size_t>(form.LabelStep());
            EXPECT_EQ(labels[i].toStdString(), form.Bars()[bar].first.substr(5)) << "MM-dd of its bar";
            EXPECT_EQ(days->endValue(labels[i]), static_cast<qreal>(bar));
        }
        // The labels shown fit side by side in the plot.
        EXPECT_LE(static_cast<int>(labels.size()) *
                      chartView->fontMetrics().horizontalAdvance(QStringLiteral("00-00")),
                  static_cast<int>(chart->plotArea().width()));
        // Grid lines on whole numbers, the last one the first at or above the most cards.
        EXPECT_EQ(counts->min(), 0);
        ASSERT_GE(counts->tickCount(), 2);
        const qreal step = counts->max() / (counts->tickCount() - 1);
        EXPECT_EQ(step, std::floor(step)) << counts->max() << " in " << counts->tickCount() << " ticks";
        EXPECT_GE(counts->max(), static_cast<qreal>(c.Most));
        EXPECT_LT(counts->max() - step, static_cast<qreal>(c.Most));
        if (c.Most == 1) {
            EXPECT_EQ(counts->max(), 1) << "label 1 on grid line 1";
            EXPECT_EQ(counts->tickCount(), 2);
        }

        // Hovering each bar names its day and count; leaving it clears the tip.
        auto* series = qobject_cast<QBarSeries*>(chart->series().value(0));
        ASSERT_NE(series, nullptr);
        QBarSet* set = series->barSets().value(0);
        ASSERT_NE(set, nullptr);
        std::int64_t most = 0;
        for (std::size_t i = 0; i < form.Bars().size(); ++i) {
            const auto& [day, count] = form.Bars()[i];
            most = std::max(most, count);
            emit set->hovered(true, static_cast<int>(i));
            EXPECT_EQ(Control<QChartView>(form, "ChartView")->toolTip().toStdString(),
                      day + ": " + std::to_string(count) + " 张卡");
        }
        EXPECT_EQ(most, c.Most);
        emit set->hovered(false, 0);
        EXPECT_TRUE(Control<QChartView>(form, "ChartView")->toolTip().isEmpty());
    }
}

} // namespace
