#include "shell/MainFormUnit.h"

#include "base/DataFolderUnit.h"
#include "base/FileWriteUnit.h"
#include "base/JournalUnit.h"
#include "base/MessageDlgUnit.h"
#include "base/OperatorAlarmUnit.h"
#include "base/OperatorDialogUnit.h"
#include "base/ScreenFitUnit.h"
#include "base/ServiceNotifyUnit.h"
#include "devices/BaseDoorlockUnit.h"
#include "devices/BaseMemberUnit.h"
#include "devices/BasePoliceUnit.h"
#include "devices/InterfaceKindUnit.h"
#include "doorlock/DoorlockMessageHandlerUnit.h"
#include "encoder/DoorlockTestFormUnit.h"
#include "log/LogFileUnit.h"
#include "member/MemberMessageHandlerUnit.h"
#include "member/MemberTestFormUnit.h"
#include "net/ListenerOptionsUnit.h"
#include "net/ListenerUnit.h"
#include "net/SideServiceUnit.h"
#include "police/PoliceMessageHandlerUnit.h"
#include "records/CardOperationUnit.h"
#include "records/CardRecordReaderUnit.h"
#include "records/CardRecordsFormUnit.h"
#include "settings/ChangePasswordFormUnit.h"
#include "settings/CheckPasswordFormUnit.h"
#include "settings/IniFileUnit.h"
#include "settings/OptionFormUnit.h"
#include "settings/OptionUnit.h"
#include "settings/SysOptionUnit.h"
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
#include <QStatusBar>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>

// Resources of a static library are registered by hand, outside any namespace.
static void InitShellResources() {
    Q_INIT_RESOURCE(ShellImages);
}

TMainForm* MainForm = nullptr;

namespace {

// What differs between the interface kinds.
struct TKindEntry {
    std::int32_t Kind;
    const char* Title;
    std::int32_t TSysOptionValues::*PortNo;
    const char* StartLine;
    std::unique_ptr<TMessageHandler> (*CreateHandler)(TInfoView* infoMemo);
    const char* OpenAccessRisk; // what any host can do while AllowedPeers is empty
    // The encoder port shown in the status bar; nullptr for a kind without an encoder.
    std::string (*DevicePort)();
    bool CardRecords; // the kind keeps card records (the 发卡记录 dialog)
    // 工具 > 选项: the running device's ShowOptions, and the settings dialog that a
    // device reaches through the options hook (nullptr: the device shows its own text).
    void (*ShowOptions)();
    void (*OptionsDialog)();
    // 工具 > 测试: the kind's test of its device.
    void (*Test)(QWidget* form, TInfoView* infoView);
    bool AboutCaption; // the About box's caption names the kind (else the dialog's own)
};

std::string DoorlockPort() {
    return DoorlockSettings != nullptr ? DoorlockSettings->Values().PortName : std::string();
}

template <class THandler> std::unique_ptr<TMessageHandler> CreateHandlerOf(TInfoView* infoMemo) {
    return std::make_unique<THandler>(infoMemo);
}

// The options of whichever device the start routine stored in Device.
template <class TDevice, TDevice** Device> void ShowOptionsOf() {
    if (*Device != nullptr) {
        (*Device)->ShowOptions();
    }
}

QString Text(const char* utf8) {
    return QString::fromUtf8(utf8);
}

void TestDoorlock(QWidget* /*form*/, TInfoView* infoView) {
    if (DoorlockDevice != nullptr) {
        ShowDoorlockTestForm(infoView);
    }
}

void TestPolice(QWidget* form, TInfoView* /*infoView*/) {
    if (PoliceDevice == nullptr) {
        return;
    }
    const std::shared_ptr<const GuestRecord> guest = PoliceDevice->GetGuest();
    if (guest == nullptr) {
        ShowMessageDlg(form, Text("公安设备当前没有客人记录。"), TMsgIcon::Information);
    } else {
        ShowMessageDlg(form, QString::fromStdString(GuestToXml(*guest)), TMsgIcon::None);
    }
}

void TestMember(QWidget* /*form*/, TInfoView* /*infoView*/) {
    if (MemberDevice != nullptr) {
        ShowMemberTestForm();
    }
}

const TKindEntry KindTable[] = {
    {DoorlockKind, "星桥Vumo门锁接口", &TSysOptionValues::DoorlockPortNo, "门锁接口监听服务器已经启动...",
     &CreateHandlerOf<TDoorlockMessageHandler>, "issue room cards and erase cards", &DoorlockPort, true,
     &ShowOptionsOf<TBaseDoorlock, &DoorlockDevice>, &ShowOptionForm, &TestDoorlock, true},
    {PoliceKind, "星桥Vumo公安接口", &TSysOptionValues::PolicePortNo, "公安接口监听服务器已经启动...",
     &CreateHandlerOf<TPoliceMessageHandler>, "read the current guest's identity, ID number included",
     nullptr, false, &ShowOptionsOf<TBasePolice, &PoliceDevice>, nullptr, &TestPolice, true},
    {MemberKind, "星桥Vumo会员卡接口", &TSysOptionValues::MemberPortNo, "会员卡接口监听服务器已经启动...",
     &CreateHandlerOf<TMemberMessageHandler>, "write and read member cards", nullptr, false,
     &ShowOptionsOf<TBaseMember, &MemberDevice>, nullptr, &TestMember, false},
};

const TKindEntry* FindKind(std::int32_t kind) {
    for (const TKindEntry& entry : KindTable) {
        if (entry.Kind == kind) {
            return &entry;
        }
    }
    return nullptr;
}

const char* const StopLine = "接口监听服务器已经停止。";

std::atomic<bool> Terminating{false};

// One step of a termination: the innermost modal widget first, since each
// nested exec() must return before the one around it can; the main window last.
void TerminationTick() {
    if (QWidget* modal = QApplication::activeModalWidget()) {
        if (auto* dialog = qobject_cast<QDialog*>(modal)) {
            dialog->reject();
        } else {
            modal->close();
        }
        return;
    }
    if (MainForm != nullptr && MainForm->isVisible()) {
        MainForm->close();
    }
}

} // namespace

void TInfoMemoView::AddLine(const std::string& line) {
    AddLineMirrored(line, false);
}

void TInfoMemoView::AddWarning(const std::string& line) {
    AddLineMirrored(line, true);
}

void TInfoMemoView::AddLineMirrored(const std::string& line, bool warning) {
    QPlainTextEdit* memo = FMemo;
    auto append = [memo, line, warning] {
        memo->appendPlainText(QString::fromStdString(line));
        if (warning) {
            WriteStderrLine(TLinePriority::Warning, line);
        } else {
            std::fprintf(stdout, "%s\n", line.c_str());
            std::fflush(stdout);
        }
    };
    if (QThread::currentThread() == memo->thread()) {
        append();
    } else {
        QMetaObject::invokeMethod(memo, append, Qt::QueuedConnection);
    }
}

void TInfoMemoView::AddActivity(const TActivityRecord& record) {
    FActivity->Post(record);
}

void TInfoMemoView::ShowLinkState(const std::string& state) {
    if (!FShowLinkState) {
        return;
    }
    // Queued also on the main thread, so that states keep their order.
    QMetaObject::invokeMethod(
        FMemo, [show = FShowLinkState, state] { show(state); }, Qt::QueuedConnection);
}

std::string InterfaceTitle(std::int32_t kind) {
    const TKindEntry* entry = FindKind(kind);
    return entry != nullptr ? entry->Title : std::string();
}

void TerminateInterface() {
    if (Terminating.exchange(true)) {
        return;
    }
    // Keeps going until the process ends, so that a box shown during shutdown
    // is closed as well.
    auto* timer = new QTimer(qApp);
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, qApp, &TerminationTick);
    timer->start();
    TerminationTick();
}

bool TerminationRequested() {
    return Terminating;
}

TMainForm::TMainForm(QWidget* parent, std::vector<TSideService*> services)
    : QMainWindow(parent), FUi(std::make_unique<Ui::TMainForm>()), FServices(std::move(services)) {
    InitShellResources();
    FUi->setupUi(this);
    FActivityModel = new TActivityModel(this);
    FActivityModel->SetOnAdded(
        [this](const std::vector<TActivityRecord>& records) { ActivityAdded(records); });
    // Today's rows of the last run come back; this run's are kept for the next.
    FActivityModel->KeepInFile(JoinPath(DataFolder(), ActivityFileName));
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
    FInfoView = std::make_unique<TInfoMemoView>(FUi->InfoMemo, FActivityModel,
                                                [this](const std::string& state) { ShowLinkState(state); });
    CreateStatusBar();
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

    KeepOnScreen(*this, true);

    UpdatePainting();
    RunEventHandler(this, [this] { FormCreate(); });
}

TMainForm::~TMainForm() {
    UnsubscribeOperatorNotices(FOperatorNotices);
    FormDestroy();
    SetDeviceOptionsHook({});
    SetListenerRestartHook({});
    SetOperatorMessageHook({});
}

bool TMainForm::ListenerActive() const {
    return FTCPServer != nullptr && FTCPServer->Active();
}

void TMainForm::FormCreate() {
    // The date and time texts of the whole system (DateTimeUnit) have fixed
    // formats that no regional setting changes, so there is nothing to apply here.
    const TKindEntry* kind = FindKind(InterfaceKind);
    if (kind == nullptr) {
        return;
    }
    const QString title = Text(kind->Title);
    // The application's name, not a display name: Qt appends a display name to the
    // caption of every other window ("提示 — 星桥Vumo门锁接口"). The name still serves
    // as the display name, e.g. as the caption of the error box.
    QCoreApplication::setApplicationName(title);
    setWindowTitle(title);
    FUi->RecordsAction->setVisible(kind->CardRecords);
    // The status bar shows the port the dialog leaves, which the next card operation uses.
    SetDeviceOptionsHook(kind->OptionsDialog != nullptr
                             ? TDeviceOptionsHook([this, dialog = kind->OptionsDialog] {
                                   dialog();
                                   UpdateDeviceState();
                               })
                             : TDeviceOptionsHook());
    UpdateDeviceState();
    // Before the listener starts, so the store's count holds no card of this run yet.
    StartDay();

    SetListenerRestartHook([this] { RestartListener(); });
    FInfoView->AddLine(kind->StartLine);
    // The services run whether or not the listener can start.
    FServicesStarted = true;
    for (TSideService* service : FServices) {
        service->Start(FInfoView.get());
    }
    StartListener();
}

void TMainForm::RestartListener() {
    const TKindEntry* kind = FindKind(InterfaceKind);
    if (kind == nullptr) {
        return;
    }
    // The side services keep running: they read their own settings at start.
    if (FTCPServer != nullptr) {
        FTCPServer->Stop();
        FTCPServer.reset();
        FInfoView->AddLine(StopLine);
    }
    FListenerError.clear();
    FListenerLabel->setText(Text("监听: 未启动"));
    FInfoView->AddLine(kind->StartLine);
    StartListener();
}

void TMainForm::StartListener() {
    const TKindEntry* kind = FindKind(InterfaceKind);
    if (kind == nullptr) {
        return;
    }
    const TSysOptionValues settings =
        SystemSettings != nullptr ? SystemSettings->Values() : TSysOptionValues{};
    const std::int32_t port = settings.*(kind->PortNo);
    FTCPServer = std::make_unique<TTcpServer>(
        [infoView = FInfoView.get(), create = kind->CreateHandler] { return create(infoView); });
    bool openToAnyone = false;
    try {
        if (port <= 0 || port > 65535) {
            throw std::out_of_range("Invalid listening port " + std::to_string(port));
        }
        TListenerOptions options = ListenerOptionsOf(settings);
        openToAnyone = options.AllowedPeers.Empty();
        FTCPServer->Start(static_cast<std::uint16_t>(port), std::move(options));
    } catch (const std::exception& error) {
        NotifyServiceStatus(error.what());
        if (!HeadlessDisplay()) {
            throw;
        }
        // Nobody could click the box away: the text goes to standard error and the
        // start routine ends the run.
        EchoErrorDlg(error);
        FListenerError = error.what();
        return;
    }
    NotifyServiceReady(FTCPServer->Port());
    std::string address = settings.ListenAddress.empty() ? "0.0.0.0" : settings.ListenAddress;
    if (address.find(':') != std::string::npos) {
        address = "[" + address + "]";
    }
    FListenerLabel->setText(Text("监听: ") + QString::fromStdString(address + ":") +
                            QString::number(FTCPServer->Port()));
    if (openToAnyone) {
        FInfoView->AddWarning(
            "Warning: AllowedPeers in [SysOption] of Option.ini is empty, so any host on the "
            "network can " +
            std::string(kind->OpenAccessRisk) + " through port " + std::to_string(port) +
            ". Add the PMS's address there.");
    }
}

void TMainForm::FormDestroy() {
    // Nothing new begins: requests that have not begun their card operation are
    // answered as failed at once, the running ones finish and answer.
    CloseCardOperations();
    struct TReopen {
        ~TReopen() { OpenCardOperations(); } // the next window in this process serves again
    } reopen;
    if (FServicesStarted) {
        for (TSideService* service : FServices) {
            service->Stop();
        }
        FServicesStarted = false;
    }
    if (FTCPServer == nullptr) {
        return;
    }
    FTCPServer->Stop();
    FTCPServer.reset();
    FInfoView->AddLine(StopLine);
}

void TMainForm::ReloadSettings() {
    const TKindEntry* kind = FindKind(InterfaceKind);
    if (kind == nullptr || SystemSettings == nullptr) {
        return;
    }
    const auto tell = [this](const std::string& line, bool warning) {
        WriteLog(line);
        if (warning) {
            FInfoView->AddWarning(line);
        } else {
            FInfoView->AddLine(line);
        }
    };
    const TSysOptionValues before = SystemSettings->Values();
    try {
        SystemSettings->Load();
        if (DoorlockSettings != nullptr) {
            DoorlockSettings->Load();
        }
    } catch (const std::exception& error) {
        tell(std::string("重新读取设置失败, 当前设置不变: ") + error.what(), true);
        return;
    }
    const TSysOptionValues after = SystemSettings->Values();
    std::string restart;
    const auto needsRestart = [&](bool changed, const char* key) {
        if (changed) {
            restart += restart.empty() ? key : std::string(", ") + key;
        }
    };
    needsRestart(after.*(kind->PortNo) != before.*(kind->PortNo), "the listening port");
    needsRestart(after.ListenAddress != before.ListenAddress, "ListenAddress");
    needsRestart(after.DbConnection != before.DbConnection, "DbConnection");
    if (FTCPServer != nullptr && FTCPServer->Active()) {
        try {
            const TListenerOptions options = ListenerOptionsOf(after);
            FTCPServer->SetAccess(options);
            if (options.AllowedPeers.Empty() && !before.AllowedPeers.empty()) {
                tell("Warning: AllowedPeers in [SysOption] of Option.ini is empty now, so any host on the "
                     "network can " +
                         std::string(kind->OpenAccessRisk) + ".",
                     true);
            }
        } catch (const std::exception& error) {
            tell(std::string("重新读取设置: 访问设置无法使用, 原访问设置不变: ") + error.what(), true);
        }
    }
    for (TSideService* service : FServices) {
        service->Reload(FInfoView.get(), after);
    }
    tell("重新读取设置: Option.ini已重新读取", false);
    if (!restart.empty()) {
        tell("重新读取设置: " + restart + " 已改变, 需要重新启动Korvane才生效", true);
    }
}

bool TMainForm::FormCloseQuery() {
    // Whoever may signal the process may also stop it.
    if (TerminationRequested()) {
        return true;
    }
    return CheckAdminPassword(this);
}

void TMainForm::closeEvent(QCloseEvent* event) {
    bool canClose = false;
    RunEventHandler(this, [&] { canClose = FormCloseQuery(); });
    if (!canClose) {
        event->ignore();
        return;
    }
    event->accept();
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
        if (!CheckAdminPassword(this)) {
            return;
        }
        if (const TKindEntry* kind = FindKind(InterfaceKind)) {
            kind->ShowOptions();
        }
    });
}

void TMainForm::ChangePasswordActionExecute() {
    RunEventHandler(this, [this] {
        if (CheckAdminPassword(this)) {
            ShowChangePasswordForm(this);
        }
    });
}

void TMainForm::TestActionExecute() {
    RunEventHandler(this, [this] {
        if (const TKindEntry* kind = FindKind(InterfaceKind)) {
            kind->Test(this, FInfoView.get());
        }
    });
}

void TMainForm::RecordsActionExecute() {
    RunEventHandler(this, [this] {
        if (!CheckAdminPassword(this)) {
            return;
        }
        ShowCardRecordsForm(this);
    });
}

void TMainForm::CreateStatusBar() {
    auto add = [this](QLabel*& label, const char* name, const QString& text) {
        label = new QLabel(text, this);
        label->setObjectName(name);
        statusBar()->addWidget(label);
    };
    add(FPortLabel, "PortLabel", QString());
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
    const TKindEntry* kind = FindKind(InterfaceKind);
    const bool hasPort = kind != nullptr && kind->DevicePort != nullptr;
    FPortLabel->setVisible(hasPort);
    FIssuedTodayLabel->setVisible(hasPort);
    if (hasPort) {
        const std::string port = kind->DevicePort();
        FPortLabel->setText(Text("编码器端口: ") +
                            (port.empty() ? Text("未设置") : QString::fromStdString(port)));
    }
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
    const TKindEntry* kind = FindKind(InterfaceKind);
    const bool saved = SystemSettings != nullptr && SystemSettings->Values().SaveDoorlockRecord;
    if (kind == nullptr || !kind->CardRecords || !saved) {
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
    const TCardRecordSource source = CurrentCardRecordSource();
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
        const TKindEntry* kind = FindKind(InterfaceKind);
        TAboutForm aboutForm(this, kind != nullptr ? Text(kind->Title) : QString(),
                             kind != nullptr && kind->AboutCaption);
        aboutForm.exec();
    });
}
