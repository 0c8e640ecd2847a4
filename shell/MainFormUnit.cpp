// SPDX-License-Identifier: Apache-2.0
#include "shell/MainFormUnit.h"

#include "base/ElidedLabelUnit.h"
#include "base/MessageDlgUnit.h"
#include "base/OperatorAlarmUnit.h"
#include "base/OperatorDialogUnit.h"
#include "base/ScreenFitUnit.h"
#include "encoder/DoorlockTestFormUnit.h"
#include "member/MemberTestFormUnit.h"
#include "police/PoliceMessageHandlerUnit.h"
#include "records/CardRecordReaderUnit.h"
#include "records/CardRecordsFormUnit.h"
#include "settings/ChangePasswordFormUnit.h"
#include "settings/CheckPasswordFormUnit.h"
#include "settings/OptionFormUnit.h"
#include "shell/AboutFormUnit.h"
#include "shell/ActivityViewUnit.h"
#include "ui_MainFormUnit.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QSettings>
#include <QStatusBar>
#include <QThreadPool>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <stdexcept>

// Resources of a static library are registered by hand, outside any namespace.
static void InitShellResources() {
    Q_INIT_RESOURCE(ShellImages);
}

namespace {

QString Text(const char* utf8) {
    return QString::fromUtf8(utf8);
}

std::atomic<bool> Terminating{false};

// One step of a termination: the innermost modal widget first, since each
// nested exec() must return before the one around it can; the main window last.
void TerminationTick(const QPointer<TMainForm>& form) {
    if (QWidget* modal = QApplication::activeModalWidget()) {
        if (auto* dialog = qobject_cast<QDialog*>(modal)) {
            dialog->reject();
        } else {
            modal->close();
        }
        return;
    }
    if (form != nullptr && form->isVisible()) {
        form->close();
    }
}

} // namespace

// What the window hears of its core, from any thread; each reaches its widget on
// the window's thread (a widget gone meanwhile drops it).
class TMainForm::TObserver : public TServiceObserver {
public:
    explicit TObserver(TMainForm& form) : FForm(form), FMemo(form.FUi->InfoMemo) {}

    void Line(const std::string& line) override {
        QMetaObject::invokeMethod(
            FMemo, [memo = FMemo, text = QString::fromStdString(line)] { memo->appendPlainText(text); },
            Qt::QueuedConnection);
    }
    void LinkState(const std::string& state) override {
        // Queued also on the main thread, so that states keep their order.
        QMetaObject::invokeMethod(
            &FForm, [form = &FForm, state] { form->ShowLinkState(state); }, Qt::QueuedConnection);
    }
    void Activity(const TActivityRecord& record) override { FForm.FActivityModel->Post(record); }
    void ListenerState(const std::string& address) override { FForm.ShowListenerState(address); }

private:
    TMainForm& FForm;
    QPlainTextEdit* FMemo;
};

void TerminateInterface(TMainForm* form) {
    if (Terminating.exchange(true)) {
        return;
    }
    // Keeps going until the process ends, so that a box shown during shutdown
    // is closed as well.
    auto* timer = new QTimer(qApp);
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, qApp,
                     [target = QPointer<TMainForm>(form)] { TerminationTick(target); });
    timer->start();
    TerminationTick(form);
}

namespace {
const QString GeometryKey = QStringLiteral("MainWindow/Geometry");

// The window's size and place, per program and user (the user's configuration
// folder, not the data folder a service may own).
std::unique_ptr<QSettings> WindowPlaces(const TServiceKind& kind) {
    return std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Korvane"),
                                       QString::fromUtf8(kind.WindowProgram));
}
} // namespace

bool TerminationRequested() {
    return Terminating;
}

TMainForm::TMainForm(TServiceCore& core, QWidget* parent)
    : QMainWindow(parent), FCore(core), FUi(std::make_unique<Ui::TMainForm>()) {
    InitShellResources();
    FUi->setupUi(this);
    FActivityModel = new TActivityModel(this);
    FActivityModel->SetOnAdded(
        [this](const std::vector<TActivityRecord>& records) { ActivityAdded(records); });
    // Today's rows of the last run come back (the core keeps them for the next).
    FActivityModel->ShowRows(FCore.Activity().Rows());
    FUi->ActivityView->setModel(FActivityModel);
    FUi->ActivityView->verticalHeader()->hide();
    FUi->ActivityView->horizontalHeader()->setStretchLastSection(true);
    FUi->ActivityView->verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 6);
    // Fixed widths that fit their usual texts (resizing to the contents would measure
    // every row at each batch), so that the reason, last, keeps the rest of the
    // window's width; a longer text is elided and shown whole in its tip.
    QHeaderView* header = FUi->ActivityView->horizontalHeader();
    auto widthOf = [this](const char* sample) { return fontMetrics().horizontalAdvance(Text(sample)) + 16; };
    header->resizeSection(TActivityModel::TimeColumn, widthOf("0000-00-00 00:00:00"));
    header->resizeSection(TActivityModel::PeerColumn, widthOf("000.000.000.000:00000"));
    header->resizeSection(TActivityModel::TypeColumn, widthOf("IssueCard"));
    header->resizeSection(TActivityModel::RoomColumn, widthOf("00-00-000"));
    header->resizeSection(TActivityModel::ResultColumn, widthOf("500 注销卡失败"));
    header->resizeSection(TActivityModel::CardNoColumn, widthOf("0000000000000"));
    header->resizeSection(TActivityModel::DurationColumn, widthOf("耗时(毫秒)"));
    FUi->ActivityView->setTextElideMode(Qt::ElideRight);
    FUi->ActivityView->setWordWrap(false);
    FUi->ViewSplitter->setStretchFactor(0, 3);
    FUi->ViewSplitter->setStretchFactor(1, 1);
    // A service runs for months: the view keeps the newest lines, the daily log all of them.
    FUi->InfoMemo->setMaximumBlockCount(InfoMemoLineLimit);
    CreateStatusBar();
    FEncoderStateTimer = new QTimer(this);
    connect(FEncoderStateTimer, &QTimer::timeout, this, [this] { ShowEncoderStates(); });
    FDayTimer = new QTimer(this);
    FDayTimer->setSingleShot(true);
    connect(FDayTimer, &QTimer::timeout, this, [this] {
        if (static_cast<int>(std::floor(Now())) != FIssuedDay) {
            StartDay();
        } else {
            ArmDayTimer();
        }
    });
    // Operator alarms already went to standard error: here they reach the log view only.
    FOperatorNotices = SubscribeOperatorNotices([memo = FUi->InfoMemo](const std::string& line) {
        QMetaObject::invokeMethod(
            memo, [memo, text = QString::fromStdString(line)] { memo->appendPlainText(text); },
            Qt::QueuedConnection);
    });

    // What device and INI code tell the operator, in the shell's message box.
    SetOperatorMessageHook([](const std::string& text) {
        ShowMessageDlg(nullptr, QString::fromStdString(text), TMsgIcon::Information);
    });

    connect(FUi->ExitAction, &QAction::triggered, this, &TMainForm::ExitActionExecute);
    connect(FUi->OptionAction, &QAction::triggered, this, &TMainForm::OptionActionExecute);
    connect(FUi->ChangePasswordAction, &QAction::triggered, this, &TMainForm::ChangePasswordActionExecute);
    connect(FUi->TestAction, &QAction::triggered, this, &TMainForm::TestActionExecute);
    connect(FUi->AboutAction, &QAction::triggered, this, &TMainForm::AboutActionExecute);
    connect(FUi->RecordsAction, &QAction::triggered, this, &TMainForm::RecordsActionExecute);

    // Where the operator left the window, else centred; Qt and the fit bring a place
    // of another screen back onto this one.
    KeepOnScreen(*this, !restoreGeometry(WindowPlaces(FCore.Kind())->value(GeometryKey).toByteArray()));

    UpdatePainting();
    RunEventHandler(this, [this] { FormCreate(); });
}

TMainForm::~TMainForm() {
    FCore.SetObserver(nullptr);
    UnsubscribeOperatorNotices(FOperatorNotices);
    SetDeviceOptionsHook({});
    SetOperatorMessageHook({});
}

void TMainForm::FormCreate() {
    // The date and time texts of the whole system (DateTimeUnit) have fixed
    // formats that no regional setting changes, so there is nothing to apply here.
    const TServiceKind& kind = FCore.Kind();
    const QString title = Text(kind.Title);
    // The application's name, not a display name: Qt appends a display name to the
    // caption of every other window ("提示 — 星桥Vumo门锁接口"). The name still serves
    // as the display name, e.g. as the caption of the error box.
    QCoreApplication::setApplicationName(title);
    setWindowTitle(title);
    FUi->RecordsAction->setVisible(kind.CardRecords);
    // The door lock device asks for the settings dialog through the options hook; the
    // status bar shows the port the dialog leaves, which the next card operation uses.
    SetDeviceOptionsHook(FCore.Doorlock() != nullptr ? TDeviceOptionsHook([this] {
        ShowOptionForm(FCore.DoorlockSettings(), [this] { RestartListener(); });
        UpdateDeviceState();
    })
                                                     : TDeviceOptionsHook());
    UpdateDeviceState();
    // Before the listener starts, so the store's count holds no card of this run yet.
    StartDay();
    FObserver = std::make_unique<TObserver>(*this);
    FCore.SetObserver(FObserver.get());
}

void TMainForm::RestartListener() {
    const std::string error = FCore.RestartListener();
    if (error.empty()) {
        return;
    }
    const std::runtime_error failure(error);
    if (HeadlessDisplay()) {
        EchoErrorDlg(failure);
    } else {
        ShowErrorDlg(this, failure);
    }
}

void TMainForm::ShowListenerState(const std::string& address) {
    FListenerLabel->setText(address.empty() ? Text("监听: 未启动")
                                            : Text("监听: ") + QString::fromStdString(address));
}

bool TMainForm::FormCloseQuery() {
    // Whoever may signal the process may also stop it.
    if (TerminationRequested()) {
        return true;
    }
    return CheckAdminPassword(FCore.SystemSettings(), this);
}

void TMainForm::closeEvent(QCloseEvent* event) {
    bool canClose = false;
    RunEventHandler(this, [&] { canClose = FormCloseQuery(); });
    if (!canClose) {
        event->ignore();
        return;
    }
    event->accept();
    WindowPlaces(FCore.Kind())->setValue(GeometryKey, saveGeometry());
    emit Closed();
}

void TMainForm::changeEvent(QEvent* event) {
    if (event->type() == QEvent::WindowStateChange) {
        UpdatePainting();
    }
    QMainWindow::changeEvent(event);
}

// Nobody sees a headless or minimised window: its rows and status still change,
// but nothing is painted until it can be seen again.
void TMainForm::UpdatePainting() {
    setUpdatesEnabled(!HeadlessDisplay() && !isMinimized());
}

void TMainForm::ExitActionExecute() {
    close();
}

void TMainForm::OptionActionExecute() {
    RunEventHandler(this, [this] {
        if (!CheckAdminPassword(FCore.SystemSettings(), this)) {
            return;
        }
        // The running device's own options (the door lock device's is the settings dialog).
        if (TBaseDoorlock* doorlock = FCore.Doorlock()) {
            doorlock->ShowOptions();
        } else if (TBasePolice* police = FCore.Police()) {
            police->ShowOptions();
        } else if (TBaseMember* member = FCore.Member()) {
            member->ShowOptions();
        }
    });
}

void TMainForm::ChangePasswordActionExecute() {
    RunEventHandler(this, [this] {
        if (CheckAdminPassword(FCore.SystemSettings(), this)) {
            ShowChangePasswordForm(FCore.SystemSettings(), this);
        }
    });
}

void TMainForm::TestActionExecute() {
    RunEventHandler(this, [this] {
        // The test of the running device; its rows go where every request's go.
        if (FCore.Doorlock() != nullptr) {
            ShowDoorlockTestForm(FCore.CardOperations(), FCore.Encoders().Doorlock(), &FCore.Output());
        } else if (TBasePolice* police = FCore.Police()) {
            const std::shared_ptr<const GuestRecord> guest = police->GetGuest();
            if (guest == nullptr) {
                ShowMessageDlg(this, Text("公安设备当前没有客人记录。"), TMsgIcon::Information);
            } else {
                ShowMessageDlg(this, QString::fromStdString(GuestToXml(*guest)), TMsgIcon::None);
            }
        } else if (TBaseMember* member = FCore.Member()) {
            ShowMemberTestForm(*member);
        }
    });
}

void TMainForm::RecordsActionExecute() {
    RunEventHandler(this, [this] {
        if (!CheckAdminPassword(FCore.SystemSettings(), this)) {
            return;
        }
        const TSysOptionValues settings = FCore.SystemSettings().Values();
        ShowCardRecordsForm(this, CardRecordSourceOf(settings, FCore.Store()), settings.SaveDoorlockRecord);
    });
}

void TMainForm::CreateStatusBar() {
    auto add = [this](QLabel*& label, const char* name, const QString& text) {
        label = new TElidedLabel(text, this);
        label->setObjectName(name);
        statusBar()->addWidget(label);
    };
    add(FPortLabel, "PortLabel", QString());
    add(FEncoderStateLabel, "EncoderStateLabel", QString());
    add(FLastOperationLabel, "LastOperationLabel", Text("最近操作: 无"));
    add(FIssuedTodayLabel, "IssuedTodayLabel", Text("今日发卡: 0"));
    add(FListenerLabel, "ListenerLabel", Text("监听: 未启动"));
    add(FLinkLabel, "LinkLabel", QString());
    FLinkLabel->hide();
}

void TMainForm::ShowLinkState(const std::string& state) {
    FLinkLabel->setText(QString::fromStdString(state));
    FLinkLabel->setVisible(!state.empty());
}

void TMainForm::UpdateDeviceState() {
    const bool hasPort = FCore.Kind().EncoderPort;
    FPortLabel->setVisible(hasPort);
    FEncoderStateLabel->setVisible(hasPort);
    FIssuedTodayLabel->setVisible(hasPort);
    if (hasPort) {
        const std::string port = FCore.DoorlockSettings().Values().PortName;
        FPortLabel->setText(Text("编码器端口: ") +
                            (port.empty() ? Text("未设置") : QString::fromStdString(port)));
        ShowEncoderStates();
        if (!FEncoderStateTimer->isActive()) {
            FEncoderStateTimer->start(1000);
        }
    }
}

void TMainForm::ShowEncoderStates() {
    std::string text = "编码器";
    std::string tip;
    for (const TNamedEncoder& encoder : FCore.Encoders().Table()->Encoders) {
        const TEncoderStatus status = TEncoderRegistry::Status(encoder);
        const char* state = status.Condition == TEncoderCondition::Busy      ? "忙"
                            : status.Condition == TEncoderCondition::Failing ? "故障"
                                                                             : "空闲";
        text += " " + encoder.Id + ": " + state;
        tip += (tip.empty() ? "" : "\n") + encoder.Id + " (" + encoder.Port + "): " + state +
               (status.LastFailure.empty() ? "" : ", 最近失败: " + status.LastFailure);
    }
    FEncoderStateLabel->setText(QString::fromStdString(text));
    FEncoderStateLabel->setToolTip(QString::fromStdString(tip));
}

void TMainForm::ActivityAdded(const std::vector<TActivityRecord>& records) {
    const int today = static_cast<int>(std::floor(Now()));
    if (today != FIssuedDay) {
        StartDay();
    }
    int issued = 0;
    for (const TActivityRecord& record : records) {
        if (static_cast<int>(std::floor(record.Time)) == today) {
            issued += record.CardsIssued;
        }
    }
    FIssuedToday += issued;
    if (issued > 0) {
        CountIssuedToday();
    }
    const TActivityRecord& last = records.back();
    std::string text = "最近操作: ";
    text += last.RequestType;
    text += ' ';
    text += last.Result;
    if (!last.Reason.empty()) {
        text += " (";
        text += ActivityReasonText(last.Reason).toStdString();
        text += ')';
    }
    text += ' ';
    text += FormatDateTime("hh:nn:ss", last.Time);
    FLastOperationLabel->setText(QString::fromStdString(text));
    ShowIssuedToday();
    UpdateDeviceState(); // the port may have changed in the settings meanwhile
}

void TMainForm::StartDay() {
    FIssuedDay = static_cast<int>(std::floor(Now()));
    FIssuedToday = 0;
    FStoreIssued.reset();
    FStoreError.clear();
    ShowIssuedToday();
    CountIssuedToday();
    ArmDayTimer();
}

void TMainForm::ArmDayTimer() {
    const TDateTime now = Now();
    const double untilMidnightMs = (std::floor(now) + 1 - now) * 86400000.0;
    FDayTimer->start(static_cast<int>(std::clamp(untilMidnightMs, 0.0, 86400000.0)) + 1000);
}

void TMainForm::CountIssuedToday() {
    const TSysOptionValues settings = FCore.SystemSettings().Values();
    if (!FCore.Kind().CardRecords || !settings.SaveDoorlockRecord) {
        FStoreIssued.reset();
        FStoreError = "保存发卡记录已关闭";
        ShowIssuedToday();
        return;
    }
    if (FCounting) {
        FCountAgain = true;
        return;
    }
    FCounting = true;
    const int day = FIssuedDay;
    const std::int64_t runIssued = FIssuedToday;
    const TCardRecordSource source = CardRecordSourceOf(settings, FCore.Store());
    QPointer<TMainForm> self(this);
    // The store may be a server far away, or a file another program holds.
    QThreadPool::globalInstance()->start([self, source, day, runIssued] {
        std::int64_t issued = 0;
        std::string error;
        try {
            TCardRecordReader reader(source);
            TCardRecordFilter filter;
            filter.FromDay = day;
            filter.ToDay = day;
            for (const auto& [date, count] : reader.IssuedPerDay(filter)) {
                issued += count;
            }
        } catch (const std::exception& failure) {
            error = failure.what();
        }
        QMetaObject::invokeMethod(qApp, [self, day, issued, runIssued, error] {
            if (self != nullptr) {
                self->IssuedTodayCounted(day, issued, runIssued, error);
            }
        });
    });
}

void TMainForm::IssuedTodayCounted(int day, std::int64_t issued, std::int64_t runIssued,
                                   const std::string& error) {
    FCounting = false;
    if (day == FIssuedDay) {
        if (error.empty()) {
            FStoreIssued = issued;
            FStoreRunIssued = runIssued;
            FStoreError.clear();
        } else {
            FStoreIssued.reset();
            FStoreError = error;
        }
        ShowIssuedToday();
    }
    if (FCountAgain) {
        FCountAgain = false;
        CountIssuedToday();
    }
}

void TMainForm::ShowIssuedToday() {
    // The store's count, plus what this run issued since it was read (until the next
    // count, which a new card asks for); else what this run issued today.
    const std::int64_t shown = FStoreIssued ? *FStoreIssued + (FIssuedToday - FStoreRunIssued) : FIssuedToday;
    FIssuedTodayLabel->setText(Text("今日发卡: ") + QString::number(shown));
    if (FStoreIssued) {
        FIssuedTodayLabel->setToolTip(Text("发卡记录中今日发的卡"));
    } else {
        FIssuedTodayLabel->setToolTip(
            Text("本次运行今日发的卡") +
            (FStoreError.empty() ? QString()
                                 : Text("（发卡记录: ") + QString::fromStdString(FStoreError) + Text("）")));
    }
}

void TMainForm::AboutActionExecute() {
    RunEventHandler(this, [this] {
        const TServiceKind& kind = FCore.Kind();
        TAboutForm aboutForm(this, Text(kind.Title), kind.AboutCaption);
        aboutForm.exec();
    });
}
