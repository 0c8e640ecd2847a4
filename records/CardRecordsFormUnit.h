// SPDX-License-Identifier: Apache-2.0
#pragma once
// 发卡记录: the issue records for the operator, filtered by room, register id,
// guest name and date range, sorted by any column, 100 rows a page, with a chart
// of cards issued per day and a CSV export of the filtered rows. Every read runs
// on a pool thread with its own read-only connection (TCardRecordReader); the
// window only shows results, so it never waits on the store.

#include "records/CardRecordReaderUnit.h"

#include <QAbstractTableModel>
#include <QDialog>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class QChartView;
class QCheckBox;
class QDateEdit;
class QFileDialog;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableView;

class TCardRecordsModel : public QAbstractTableModel {
    Q_OBJECT

public:
    using QAbstractTableModel::QAbstractTableModel;
    void SetRows(std::vector<TCardRecordRow> rows);
    const std::vector<TCardRecordRow>& Rows() const { return FRows; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    // Sorting asks the dialog for a fresh query over all rows, not just this page.
    void sort(int column, Qt::SortOrder order) override;

signals:
    void SortRequested(int column, bool ascending);

private:
    std::vector<TCardRecordRow> FRows;
};

class TCardRecordsForm : public QDialog {
    Q_OBJECT

public:
    static constexpr std::int64_t PageSize = 100;

    // source: the store (Client.mdb or the shared database); recordsSaved: whether new
    // cards are recorded.
    TCardRecordsForm(QWidget* parent, TCardRecordSource source, bool recordsSaved);
    TCardRecordsForm(QWidget* parent, std::string dbFileName, bool recordsSaved);

    // Runs the query of the current filter, sort and page in the background.
    void Refresh();
    // Writes the filtered rows to path in the background; the outcome is a message box.
    void ExportCsv(const QString& path);
    // The save dialog the export button opens, fitted to the screen like every form.
    std::unique_ptr<QFileDialog> CreateExportDialog();

    TCardRecordsModel* Model() const { return FModel; }
    bool Busy() const { return FPending > 0; }
    std::int64_t TotalRows() const { return FTotal; }
    int Page() const { return FPage; }
    // The chart's data: (day, cards) of the shown range.
    const std::vector<std::pair<std::string, std::int64_t>>& Days() const { return FDays; }
    // The chart's bars: (yyyy-MM-dd, cards), oldest first, and the tip of one.
    const std::vector<std::pair<std::string, std::int64_t>>& Bars() const { return FBars; }
    QString BarToolTip(int index) const;
    // Every how many bars a day's label stands (1: under every bar).
    int LabelStep() const { return FLabelStep; }
    // At most this many days stand in the chart; its title names the days it shows.
    static constexpr int ChartDays = 366;

signals:
    void Loaded();   // a query's result is shown
    void Exported(); // an export ended (its message box was shown)

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct TResult;
    TCardRecordFilter CurrentFilter() const;
    void Show(const TResult& result);
    void ShowChart();
    // Pages of the last result (at least one).
    int PageCount() const;
    void GoToPage(int page);

    TCardRecordSource FSource;
    TCardRecordsModel* FModel;
    QLineEdit* FRoomEdit;
    QLineEdit* FRegisterIdEdit;
    QLineEdit* FGuestNameEdit;
    QCheckBox* FDateRangeCheck;
    QDateEdit* FFromDate;
    QDateEdit* FToDate;
    QLabel* FMessageLabel;
    QTableView* FView;
    QLabel* FPageLabel;
    QPushButton* FFirstButton;
    QPushButton* FPrevButton;
    QPushButton* FNextButton;
    QPushButton* FLastButton;
    QPushButton* FExportButton;
    QChartView* FChartView;

    TCardRecordSort FSort;
    int FPage = 0;
    std::int64_t FTotal = 0;
    std::vector<std::pair<std::string, std::int64_t>> FDays;
    std::vector<std::pair<std::string, std::int64_t>> FBars;
    int FLabelStep = 1;
    int FGeneration = 0; // results of an older query are dropped
    int FPending = 0;
};

// Opens the dialog on a server's store (CardRecordSourceOf), modal; recordsSaved:
// whether SaveDoorlockRecord is on (the dialog says so when it is not).
void ShowCardRecordsForm(QWidget* parent, const TCardRecordSource& source, bool recordsSaved);
