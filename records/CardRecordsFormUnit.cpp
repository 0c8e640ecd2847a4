// SPDX-License-Identifier: Apache-2.0
#include "records/CardRecordsFormUnit.h"

#include "base/MessageDlgUnit.h"
#include "base/ScreenFitUnit.h"

#include <QApplication>
#include <QBrush>
#include <QCheckBox>
#include <QColor>
#include <QCursor>
#include <QDate>
#include <QDateEdit>
#include <QDialogButtonBox>
#include <QEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMargins>
#include <QPointer>
#include <QPushButton>
#include <QSaveFile>
#include <QSplitter>
#include <QTableView>
#include <QThreadPool>
#include <QToolTip>
#include <QVBoxLayout>
#include <QtCharts/QBarSeries>
#include <QtCharts/QBarSet>
#include <QtCharts/QCategoryAxis>
#include <QtCharts/QChart>
#include <QtCharts/QChartView>
#include <QtCharts/QValueAxis>
#include <algorithm>
#include <sys/stat.h>

namespace {

// Turns the UTF-8 literals of this file into QString for Qt, so the operator-language texts can
// stay in the source as they are.
QString Text(const char* utf8) {
    return QString::fromUtf8(utf8);
}

// Column titles in the operator's language, in TCardRecordColumn order.
const char* const ColumnTitles[CardRecordColumnCount] = {"序号",   "登记号",   "卡号",     "房号",
                                                         "卡类型", "上次入住", "入住时间", "离店时间",
                                                         "补卡",   "客人姓名", "操作时间"};

// At most this many days in the chart: the last ones of the range.

// A step of whole cards for the count axis, 1, 2 or 5 times a power of ten, so that
// at most steps steps reach most.
std::int64_t CountStep(std::int64_t most, std::int64_t steps) {
    // Tries 1, 2 and 5 times unit, then the same times ten, and so on. Example: most 37 and steps
    // 5 fail at 5, 10 and 25, then 10 × 5 = 50 covers 37, so the step is 10.
    std::int64_t unit = 1;
    for (;;) {
        for (const std::int64_t factor : {1, 2, 5}) {
            if (most <= unit * factor * steps) {
                return unit * factor;
            }
        }
        unit *= 10;
    }
}

bool FileExists(const std::string& path) {
    // A zeroed stat buffer is enough, since only the call's result matters: 0 means the path can
    // be reached.
    struct stat info {};
    // An empty path is false without calling stat.
    return !path.empty() && ::stat(path.c_str(), &info) == 0;
}

TDateTime DayOf(const QDate& date) {
    // Passes only year, month and day, so the filter bounds come from the calendar day and not
    // from a time of day.
    return EncodeDateTime(date.year(), date.month(), date.day());
}

} // namespace

void TCardRecordsModel::SetRows(std::vector<TCardRecordRow> rows) {
    // A full reset makes the view drop every index it holds and read the new page from scratch;
    // the rows are moved in, not copied.
    beginResetModel();
    FRows = std::move(rows);
    endResetModel();
}

int TCardRecordsModel::rowCount(const QModelIndex& parent) const {
    // A flat table: no item has children, so a valid parent always gets 0 rows.
    return parent.isValid() ? 0 : static_cast<int>(FRows.size());
}

int TCardRecordsModel::columnCount(const QModelIndex& parent) const {
    // Same rule as rowCount: every column exists for top-level rows only.
    return parent.isValid() ? 0 : CardRecordColumnCount;
}

QVariant TCardRecordsModel::data(const QModelIndex& index, int role) const {
    // Guards against an index the view still holds from before a reset.
    if (!index.isValid() || index.row() >= rowCount()) {
        return {};
    }
    const TCardRecordRow& row = FRows[static_cast<std::size_t>(index.row())];
    // A failed write is stored with card number 0: it made no card.
    const bool failed = row.CardNo == "0";
    // Failed rows get dark red text on a pink ground and a tooltip; every other role, and every
    // role of the other rows, keeps the view's defaults.
    switch (role) {
    case Qt::DisplayRole:
        return QString::fromStdString(CardRecordField(row, index.column()));
    case Qt::ForegroundRole:
        return failed ? QVariant(QBrush(QColor(150, 0, 0))) : QVariant();
    case Qt::BackgroundRole:
        return failed ? QVariant(QBrush(QColor(255, 215, 215))) : QVariant();
    case Qt::ToolTipRole:
        return failed ? QVariant(Text("写卡失败，没有发出卡")) : QVariant();
    default:
        return {};
    }
}

// Only the column titles are given; the vertical header is hidden anyway.
QVariant TCardRecordsModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 ||
        section >= CardRecordColumnCount) {
        return {};
    }
    return Text(ColumnTitles[section]);
}

// Holds one page only, so sorting it here would order just that page; the request goes to the
// form, which reloads from the reader in the new order.
void TCardRecordsModel::sort(int column, Qt::SortOrder order) {
    emit SortRequested(column, order == Qt::AscendingOrder);
}

// One background load's outcome. Generation lets Show drop stale answers, Missing tells an absent
// file apart from an Error, and Page may differ from the page asked for.
struct TCardRecordsForm::TResult {
    int Generation = 0;
    bool Missing = false;
    std::string Error;
    std::int64_t Total = 0;
    int Page = 0;
    std::vector<TCardRecordRow> Rows;
    std::vector<std::pair<std::string, std::int64_t>> Days;
};

// An empty server connection makes OnServer false, so this form reads the Client.mdb file named.
TCardRecordsForm::TCardRecordsForm(QWidget* parent, std::string dbFileName, bool recordsSaved)
    : TCardRecordsForm(parent, TCardRecordSource{std::move(dbFileName), {}}, recordsSaved) {}

TCardRecordsForm::TCardRecordsForm(QWidget* parent, TCardRecordSource source, bool recordsSaved)
    : QDialog(parent), FSource(std::move(source)), FModel(new TCardRecordsModel(this)) {
    setObjectName("CardRecordsForm");
    setWindowTitle(Text("发卡记录"));
    resize(1040, 640);

    auto* layout = new QVBoxLayout(this);
    auto* filters = new QHBoxLayout();
    auto addEdit = [&](const char* label, const char* name) {
        filters->addWidget(new QLabel(Text(label), this));
        auto* edit = new QLineEdit(this);
        edit->setObjectName(name);
        filters->addWidget(edit);
        // Return in a text filter starts again at the first page of the new result.
        connect(edit, &QLineEdit::returnPressed, this, [this] { GoToPage(0); });
        return edit;
    };
    FRoomEdit = addEdit("房号:", "RoomEdit");
    FRegisterIdEdit = addEdit("登记号:", "RegisterIdEdit");
    FGuestNameEdit = addEdit("客人姓名:", "GuestNameEdit");
    FDateRangeCheck = new QCheckBox(Text("日期:"), this);
    FDateRangeCheck->setObjectName("DateRangeCheck");
    filters->addWidget(FDateRangeCheck);
    // The date fields default to the last 30 days up to today; they filter only while the check
    // box is ticked.
    const TDateTimeParts now = DecodeDateTime(Now()); // the system's clock seam
    const QDate today(now.Year, now.Month, now.Day);
    FFromDate = new QDateEdit(today.addDays(-30), this);
    FFromDate->setObjectName("FromDate");
    FToDate = new QDateEdit(today, this);
    FToDate->setObjectName("ToDate");
    for (QDateEdit* edit : {FFromDate, FToDate}) {
        edit->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
        edit->setCalendarPopup(true);
    }
    // Return in any filter runs the query: the date fields and the switch have no
    // signal of their own for it.
    for (QWidget* field : std::initializer_list<QWidget*>{FDateRangeCheck, FFromDate, FToDate}) {
        // eventFilter turns Return in these three into a query.
        field->installEventFilter(this);
    }
    filters->addWidget(FFromDate);
    filters->addWidget(new QLabel(Text("至"), this));
    filters->addWidget(FToDate);
    auto* searchButton = new QPushButton(Text("查询"), this);
    searchButton->setObjectName("SearchButton");
    searchButton->setAutoDefault(false);
    filters->addWidget(searchButton);
    layout->addLayout(filters);

    FMessageLabel = new QLabel(this);
    FMessageLabel->setObjectName("MessageLabel");
    FMessageLabel->setWordWrap(true);
    FMessageLabel->setStyleSheet(QStringLiteral("color: #a00000;"));
    layout->addWidget(FMessageLabel);
    // Warns that new cards will not show up because saving the records is off.
    if (!recordsSaved) {
        FMessageLabel->setText(Text("选项中“保存发卡记录”已关闭：新发的卡不会记录在这里。"));
    }
    // The label is shown only when it has something to say, here or later in Show.
    FMessageLabel->setVisible(!FMessageLabel->text().isEmpty());

    auto* splitter = new QSplitter(Qt::Vertical, this);
    FView = new QTableView(splitter);
    FView->setObjectName("RecordsView");
    FView->setModel(FModel);
    FView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    FView->setSelectionBehavior(QAbstractItemView::SelectRows);
    FView->verticalHeader()->hide();
    FView->setWordWrap(false);
    FView->horizontalHeader()->setStretchLastSection(true);
    // Matches FSort's default, number column and newest first, so the indicator shows the order of
    // the first load.
    FView->horizontalHeader()->setSortIndicator(IdColumn, Qt::DescendingOrder);
    // When the operation took place comes right after the number, so no width of the
    // dialog hides it; the CSV file keeps the table's own order.
    FView->horizontalHeader()->moveSection(OpratingTimeColumn, IdColumn + 1);
    // Enabling sorting makes the view ask the model to sort by the indicator. SortRequested is
    // connected only further down, so that request starts no load; the Refresh at the end does the
    // first one.
    FView->setSortingEnabled(true);
    FChartView = new QChartView(splitter);
    FChartView->setObjectName("ChartView");
    FChartView->setRenderHint(QPainter::Antialiasing);
    // On the smallest screen the table keeps four rows whole and the chart the rest.
    FView->setMinimumHeight(FView->horizontalHeader()->sizeHint().height() +
                            5 * FView->verticalHeader()->defaultSectionSize() + 2 * FView->frameWidth());
    FChartView->setMinimumHeight(100);
    FChartView->installEventFilter(this); // labels and ticks follow its size
    // When the dialog grows, the table gets three parts of the new height to the chart's one.
    splitter->setStretchFactor(0, 3);
    splitter->setStretchFactor(1, 1);
    layout->addWidget(splitter, 1);

    auto* bottom = new QHBoxLayout();
    FFirstButton = new QPushButton(Text("首页"), this);
    FFirstButton->setObjectName("FirstButton");
    FPrevButton = new QPushButton(Text("上一页"), this);
    FPrevButton->setObjectName("PrevButton");
    FNextButton = new QPushButton(Text("下一页"), this);
    FNextButton->setObjectName("NextButton");
    FLastButton = new QPushButton(Text("末页"), this);
    FLastButton->setObjectName("LastButton");
    FPageLabel = new QLabel(this);
    FPageLabel->setObjectName("PageLabel");
    FExportButton = new QPushButton(Text("导出CSV..."), this);
    FExportButton->setObjectName("ExportButton");
    auto* closeButtons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    QPushButton* closeButton = closeButtons->button(QDialogButtonBox::Close);
    closeButton->setText(Text("关闭"));
    // No default button: Return in a filter runs the query and never closes the dialog.
    for (QPushButton* button :
         {FFirstButton, FPrevButton, FNextButton, FLastButton, FExportButton, closeButton}) {
        button->setAutoDefault(false);
        button->setDefault(false);
    }
    bottom->addWidget(FFirstButton);
    bottom->addWidget(FPrevButton);
    bottom->addWidget(FNextButton);
    bottom->addWidget(FLastButton);
    bottom->addWidget(FPageLabel, 1);
    bottom->addWidget(FExportButton);
    bottom->addWidget(closeButtons);
    layout->addLayout(bottom);

    connect(searchButton, &QPushButton::clicked, this, [this] { GoToPage(0); });
    connect(FFirstButton, &QPushButton::clicked, this, [this] { GoToPage(0); });
    // Going back from page 0 asks for -1, which GoToPage raises to 0. Going past the last page is
    // brought back by the background load.
    connect(FPrevButton, &QPushButton::clicked, this, [this] { GoToPage(FPage - 1); });
    connect(FNextButton, &QPushButton::clicked, this, [this] { GoToPage(FPage + 1); });
    // PageCount is at least 1, so this is never below page 0.
    connect(FLastButton, &QPushButton::clicked, this, [this] { GoToPage(PageCount() - 1); });
    connect(FExportButton, &QPushButton::clicked, this, [this] {
        RunEventHandler(this, [this] {
            const std::unique_ptr<QFileDialog> dialog = CreateExportDialog();
            // Exports only when the operator confirmed, and only the first file chosen.
            if (dialog->exec() == QDialog::Accepted && !dialog->selectedFiles().isEmpty()) {
                ExportCsv(dialog->selectedFiles().constFirst());
            }
        });
    });
    connect(closeButtons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(FModel, &TCardRecordsModel::SortRequested, this, [this](int column, bool ascending) {
        // Clamped so that a column number outside the enum never reaches the reader's sort.
        FSort.Column = static_cast<TCardRecordColumn>(std::clamp(column, 0, CardRecordColumnCount - 1));
        FSort.Ascending = ascending;
        // A new order starts again at the first page.
        GoToPage(0);
    });
    KeepOnScreen(*this);
    // The first load; its result arrives later through Show.
    Refresh();
}

TCardRecordFilter TCardRecordsForm::CurrentFilter() const {
    // The texts are trimmed, so spaces alone filter nothing. The day bounds are set only while the
    // range is ticked.
    TCardRecordFilter filter;
    filter.RoomNo = FRoomEdit->text().trimmed().toStdString();
    filter.RegisterId = FRegisterIdEdit->text().trimmed().toStdString();
    filter.GuestName = FGuestNameEdit->text().trimmed().toStdString();
    if (FDateRangeCheck->isChecked()) {
        filter.FromDay = DayOf(FFromDate->date());
        filter.ToDay = DayOf(FToDate->date());
    }
    return filter;
}

int TCardRecordsForm::PageCount() const {
    // Rounds up and never gives fewer than 1, so an empty result shows page 1 of 1. Were PageSize
    // 50, 101 rows would give 3 pages.
    return static_cast<int>(std::max<std::int64_t>(1, (FTotal + PageSize - 1) / PageSize));
}

void TCardRecordsForm::GoToPage(int page) {
    // Only the lower bound is kept here; the background load clamps the upper one once it knows
    // the total.
    FPage = std::max(page, 0);
    Refresh();
}

void TCardRecordsForm::Refresh() {
    // Every load gets a new generation, and Show drops any result whose number is no longer the
    // latest.
    const int generation = ++FGeneration;
    // Counts loads and exports that have not yet answered; every job started lowers it again when
    // its answer reaches the main thread.
    ++FPending;
    // Filter, sort, page and source are copied now, on the main thread, because the job must not
    // read widgets or members from the pool thread.
    const TCardRecordFilter filter = CurrentFilter();
    const TCardRecordSort sort = FSort;
    const int page = FPage;
    const TCardRecordSource source = FSource;
    // Lets the answer find out whether the dialog was closed meanwhile.
    QPointer<TCardRecordsForm> self(this);
    QThreadPool::globalInstance()->start([=] {
        TResult result;
        result.Generation = generation;
        result.Page = page;
        try {
            // Checks the file first, so an absent Client.mdb is shown as missing and not as a
            // reader error.
            if (!source.OnServer() && !FileExists(source.DbFileName)) {
                result.Missing = true;
            } else {
                // Each job opens its own reader and connection and closes it when the job ends.
                TCardRecordReader reader(source);
                result.Total = reader.Count(filter);
                // A page past the end (the filter got narrower) shows the last one.
                const std::int64_t pages =
                    std::max<std::int64_t>(1, (result.Total + PageSize - 1) / PageSize);
                // Example: page 5 asked for, 120 rows, were PageSize 50: 3 pages, so page 2, the
                // last, is read.
                result.Page = static_cast<int>(std::min<std::int64_t>(page, pages - 1));
                result.Rows = reader.Page(filter, sort, result.Page * PageSize, PageSize);
                // The daily counts use the whole filter, not just this page.
                result.Days = reader.IssuedPerDay(filter);
            }
        } catch (const std::exception& error) {
            // Any std::exception from the reader becomes the error text shown in the dialog.
            result.Error = error.what();
        }
        // qApp lives on the main thread, so the lambda is queued there; the result is moved in,
        // and the dialog is checked for being alive only then.
        QMetaObject::invokeMethod(qApp, [self, result = std::move(result)] {
            if (self != nullptr) {
                self->Show(result);
            }
        });
    });
}

void TCardRecordsForm::Show(const TResult& result) {
    // Lowered before the stale check, so answers that are dropped are counted too.
    --FPending;
    if (result.Generation != FGeneration) {
        return;
    }
    if (result.Missing || !result.Error.empty()) {
        FMessageLabel->setText(result.Missing
                                   ? Text("找不到发卡记录数据库: ") + QString::fromStdString(FSource.Name())
                                   : Text("无法读取发卡记录: ") + QString::fromStdString(result.Error));
        FMessageLabel->show();
        FView->hide();
        FChartView->hide();
        // Clears the total, the days and the rows, so paging and export stay off while the message
        // is shown.
        FTotal = 0;
        FDays.clear();
        FModel->SetRows({});
    } else {
        FView->show();
        FChartView->show();
        FTotal = result.Total;
        // Takes the page the load clamped to, so the buttons and label match the rows shown.
        FPage = result.Page;
        FDays = result.Days;
        FModel->SetRows(result.Rows);
        FView->resizeColumnsToContents(); // one page: cheap, and every date whole
        ShowChart();
    }
    const int pages = PageCount();
    FPageLabel->setText(Text("第 %1 / %2 页，共 %3 条").arg(FPage + 1).arg(pages).arg(FTotal));
    FFirstButton->setEnabled(FPage > 0);
    FPrevButton->setEnabled(FPage > 0);
    FNextButton->setEnabled(FPage + 1 < pages);
    FLastButton->setEnabled(FPage + 1 < pages);
    // Export is offered only when the filter matches at least one row.
    FExportButton->setEnabled(FTotal > 0);
    // Emitted only for the current generation, after the widgets show its result.
    emit Loaded();
}

std::unique_ptr<QFileDialog> TCardRecordsForm::CreateExportDialog() {
    // The dialog also has the form as parent; the unique_ptr deletes it when the handler returns.
    auto dialog =
        std::make_unique<QFileDialog>(this, Text("导出发卡记录"), QString(), Text("CSV 文件 (*.csv)"));
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->selectFile(Text("发卡记录.csv"));
    KeepOnScreen(*dialog);
    return dialog;
}

void TCardRecordsForm::ShowChart() {
    // The chosen range day by day (days without cards too), else the days that have
    // cards; the last ChartDays of either, and the title says which days stand.
    FBars.clear();
    // A reversed range, From after To, falls to the other branch and charts only the days with
    // cards.
    if (FDateRangeCheck->isChecked() && FFromDate->date() <= FToDate->date()) {
        // Starts ChartDays − 1 days before To, or at From if that is later. Example: March 1 to 31
        // with 14 chart days starts on March 18.
        QDate day = std::max(FFromDate->date(), FToDate->date().addDays(-(ChartDays - 1)));
        for (; day <= FToDate->date(); day = day.addDays(1)) {
            const std::string key = day.toString(QStringLiteral("yyyy-MM-dd")).toStdString();
            // Days without a record get a bar of 0, so the range shows with no gaps.
            const auto found =
                std::find_if(FDays.begin(), FDays.end(), [&](const auto& d) { return d.first == key; });
            FBars.emplace_back(key, found != FDays.end() ? found->second : 0);
        }
    } else {
        // The reader returns days oldest first, so this keeps the latest ChartDays entries.
        const std::size_t first = FDays.size() > ChartDays ? FDays.size() - ChartDays : 0;
        FBars.assign(FDays.begin() + static_cast<std::ptrdiff_t>(first), FDays.end());
    }
    auto* chart = new QChart();
    auto* set = new QBarSet(Text("发卡数"));
    QStringList categories;
    std::int64_t most = 0;
    for (const auto& [day, count] : FBars) {
        *set << static_cast<qreal>(count);
        // Dropping the first five characters, "YYYY-", leaves month and day under each bar.
        categories << QString::fromStdString(day).mid(5); // MM-dd
        most = std::max(most, count);
    }
    auto* series = new QBarSeries();
    series->append(set);
    chart->addSeries(series);
    // A day's label under its bar, every day's where they fit side by side, else every
    // second, third... day's: whole labels, never elided to "…".
    const int bars = static_cast<int>(FBars.size());
    const int labelWidth = FChartView->fontMetrics().horizontalAdvance(QStringLiteral("00-00")) + 12;
    const int plotWidth = std::max(FChartView->width() - 80, labelWidth);
    // Rounds up how many plot widths the labels would need. Example: 60 bars of 50-pixel labels on
    // 1000 pixels give (3000 + 999) / 1000 = 3, so every third day is labelled.
    FLabelStep = std::max(1, (bars * labelWidth + plotWidth - 1) / plotWidth);
    auto* axisX = new QCategoryAxis();
    axisX->setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
    // Half a unit on each side puts every bar on its whole index. The minimum of one bar keeps the
    // range valid when there are no bars.
    axisX->setRange(-0.5, std::max(bars, 1) - 0.5);
    axisX->setGridLineVisible(false);
    for (int i = 0; i < bars; i += FLabelStep) {
        axisX->append(categories[i], i);
    }
    chart->addAxis(axisX, Qt::AlignBottom);
    series->attachAxis(axisX);
    // Whole cards: the axis ends on a whole step and every grid line is a whole number;
    // at most five steps, and no more than the plot's height shows labels of.
    const int plotHeight = FChartView->height() - 100;
    // One step for each two text lines of height, from 1 to 5. Example: a 300-pixel view leaves
    // 200, and 200 / 32 with 16-pixel text is 6, so 5 steps.
    const std::int64_t steps =
        std::clamp<std::int64_t>(plotHeight / (2 * FChartView->fontMetrics().height()), 1, 5);
    const std::int64_t step = CountStep(std::max<std::int64_t>(most, 1), steps);
    // Rounds up to a whole step; the minimum of 1 gives an empty chart an axis from 0 to the first
    // step. Example: most 37, step 10, top 40.
    const std::int64_t top = (std::max<std::int64_t>(most, 1) + step - 1) / step * step;
    auto* axisY = new QValueAxis();
    axisY->setRange(0, static_cast<qreal>(top));
    // One tick per step plus the zero line: 40 / 10 + 1 = 5.
    axisY->setTickCount(static_cast<int>(top / step) + 1);
    axisY->setLabelFormat(QStringLiteral("%d"));
    chart->addAxis(axisY, Qt::AlignLeft);
    series->attachAxis(axisY);
    chart->legend()->hide();
    chart->setMargins(QMargins(4, 0, 4, 0));
    chart->setTitle(FBars.empty() ? Text("每日发卡数")
                                  : Text("每日发卡数 %1 至 %2")
                                        .arg(QString::fromStdString(FBars.front().first),
                                             QString::fromStdString(FBars.back().first)));
    // The day and its count while the pointer is over a bar.
    connect(set, &QBarSet::hovered, this, [this](bool over, int index) {
        const QString tip = over ? BarToolTip(index) : QString();
        FChartView->setToolTip(tip);
        if (over && FChartView->isVisible()) {
            // Shown only when the chart is on screen.
            QToolTip::showText(QCursor::pos(), tip, FChartView);
        } else {
            QToolTip::hideText();
        }
    });
    QChart* old = FChartView->chart();
    // QChartView takes the new chart and gives up ownership of the previous one, which is why the
    // old one is deleted by hand next.
    FChartView->setChart(chart); // the view owns the new chart
    delete old;
}

bool TCardRecordsForm::eventFilter(QObject* watched, QEvent* event) {
    // Only Return presses on the filter widgets count; the chart view is watched for its size
    // alone.
    if (event->type() == QEvent::KeyPress && watched != FChartView) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            GoToPage(0);
            // Consumed, so the dialog never sees the key as a reason to close.
            return true;
        }
    }
    // Labels and ticks depend on the view's size, so every resize builds the chart again; a hidden
    // chart is skipped.
    if (watched == FChartView && event->type() == QEvent::Resize && !FChartView->isHidden()) {
        ShowChart();
    }
    // All other events go on as normal.
    return QDialog::eventFilter(watched, event);
}

QString TCardRecordsForm::BarToolTip(int index) const {
    // A hover can come from a bar index that FBars no longer has; it shows no text.
    if (index < 0 || index >= static_cast<int>(FBars.size())) {
        return {};
    }
    const auto& [day, count] = FBars[static_cast<std::size_t>(index)];
    return Text("%1: %2 张卡").arg(QString::fromStdString(day)).arg(count);
}

void TCardRecordsForm::ExportCsv(const QString& path) {
    // Counted like a load; lowered in the answer, and only while the dialog still exists.
    ++FPending;
    const TCardRecordFilter filter = CurrentFilter();
    const TCardRecordSort sort = FSort;
    const TCardRecordSource source = FSource;
    QPointer<TCardRecordsForm> self(this);
    QThreadPool::globalInstance()->start([=] {
        QString error;
        std::int64_t rows = 0;
        try {
            // Reads all matching rows with its own reader, off the main thread, with the filter
            // and order the table shows.
            TCardRecordReader reader(source);
            const std::string csv = reader.ExportCsv(filter, sort);
            // Line ends less the header's. Example: a header and three rows end in four line
            // feeds, giving 3.
            rows = std::count(csv.begin(), csv.end(), '\n') - 1;
            // Written whole or not at all: an existing file is replaced only on success.
            QSaveFile file(path);
            if (!file.open(QIODevice::WriteOnly) ||
                file.write(csv.data(), static_cast<qint64>(csv.size())) != static_cast<qint64>(csv.size()) ||
                !file.commit()) {
                // Any failed step, opening, a short write or the final commit, leaves the old file
                // in place and reports QSaveFile's text.
                error = file.errorString();
            }
        } catch (const std::exception& e) {
            error = QString::fromStdString(e.what());
        }
        // Only copies go to the main thread: the message text, the row count and the path.
        QMetaObject::invokeMethod(qApp, [self, error, rows, path] {
            if (self == nullptr) {
                return;
            }
            --self->FPending;
            if (error.isEmpty()) {
                ShowMessageDlg(self, Text("已导出 %1 条记录到 %2").arg(rows).arg(path),
                               TMsgIcon::Information);
            } else {
                ShowMessageDlg(self, Text("导出失败: ") + error, TMsgIcon::Error);
            }
            // Emitted after the message box closes, on success and on failure alike.
            emit self->Exported();
        });
    });
}

void ShowCardRecordsForm(QWidget* parent, const TCardRecordSource& source, bool recordsSaved) {
    // Modal: the form lives on the stack until exec returns, and any background job that answers
    // later finds its QPointer empty.
    TCardRecordsForm form(parent, source, recordsSaved);
    form.exec();
}
