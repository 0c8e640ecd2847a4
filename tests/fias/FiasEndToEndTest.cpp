// The FIAS key interface as a PMS sees it: the real Korvane, headless, with
// [FiasOption] Enabled=1, connecting to fias-pms, which runs a script, with
// encoder-sim as the encoder(s) and a Client.mdb made from the schema. The
// clock of Korvane is fixed with libfaketime (frozen, or running from a fixed
// start) so that dates, card numbers and stored times are exact.

#include "tests/support/TestSupport.h"

#include <csignal>
#include <cstdlib>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace testsupport;

const char* const FakeTimeLibrary = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
const char* const FrozenNow = "2008-07-15 10:00:00";
const char* const StartLine = "门锁接口监听服务器已经启动...";

// Agent and hotel numbers are needed by the driver to compose a card.
const std::string EncoderIni = "[DoorlockOption]\r\nAgentNum=1\r\nHotelNum=1\r\n";
const std::string StoreIni = "UseNativeDoorlockDb=1\r\nSaveDoorlockRecord=1\r\n";

using TRows = std::vector<std::vector<std::string>>;

int CountOf(const std::string& text, const std::string& part) {
    int count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// The lines that start with prefix, without it.
std::vector<std::string> LinesAfter(const std::string& text, const std::string& prefix) {
    std::vector<std::string> found;
    for (const std::string& line : Lines(text))
        if (line.rfind(prefix, 0) == 0)
            found.push_back(line.substr(prefix.size()));
    return found;
}

// The daily log's texts, without their time stamps.
std::vector<std::string> LogTexts(const std::string& log) {
    std::vector<std::string> texts;
    for (const std::string& line : Lines(log))
        texts.push_back(line.size() > 20 ? line.substr(20) : line);
    return texts;
}

struct TSiteOptions {
    std::string Ini;           // added to Option.ini after the FIAS link's own keys
    std::string Script;        // fias-pms script
    int LatencyMs = 0;         // of the door lock kind's encoder (COM1)
    int SecondLatencyMs = -1;  // a second encoder-sim (at SecondPort()) when 0 or more
    std::string FakeTime = FrozenNow;
};

// fias-pms (started first, so that Korvane finds it listening), encoder-sim and Korvane.
class TFiasSite {
public:
    explicit TFiasSite(const TSiteOptions& options) : FXmlPort(FreeTcpPort()), FFiasPort(FreeTcpPort()) {
        if (!FileExists(FakeTimeLibrary))
            throw std::runtime_error(std::string("libfaketime is missing: ") + FakeTimeLibrary);
        WriteFileText(FFolder.File("Option.ini"), "[SysOption]\r\nDoorlockPortNo=" + std::to_string(FXmlPort) +
                                                      "\r\n[FiasOption]\r\nEnabled=1\r\nPort=" +
                                                      std::to_string(FFiasPort) + "\r\n" + options.Ini);
        CreateClientDb(FFolder.File("Client.mdb"));
        FSim = std::make_unique<TEncoderSim>(FFolder.Path(), "COM1", TEncoderSimOptions{options.LatencyMs, false});
        if (options.SecondLatencyMs >= 0)
            FSecondSim = std::make_unique<TEncoderSim>(FFolder.Path() + "second", "COM2",
                                                       TEncoderSimOptions{options.SecondLatencyMs, false});

        WriteFileText(FFolder.File("script.txt"), options.Script);
        FPms.Start(BinDir() + "/fias-pms",
                   {"--port", std::to_string(FFiasPort), "--script", FFolder.File("script.txt"), "--timeout", "30"},
                   {}, FFolder.File("pms.out"));
        if (!WaitFor([this] { return PmsOutput().find("listening") != std::string::npos || !FPms.Running(); }) ||
            !FPms.Running())
            throw std::runtime_error("fias-pms did not start: " + PmsOutput());

        std::string asanOptions = std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "";
        if (!asanOptions.empty())
            asanOptions += ':';
        asanOptions += "verify_asan_link_order=0"; // libfaketime is preloaded ahead of the sanitizer
        FKorvane.Start(BinDir() + "/Korvane", {},
                       {{"KORVANE_HOME", FFolder.Path()},
                        {"ICREADER_PORT_DIR", FSim->PortFolder()},
                        {"QT_QPA_PLATFORM", "offscreen"},
                        {"LD_PRELOAD", FakeTimeLibrary},
                        {"FAKETIME", options.FakeTime},
                        {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
                        {"ASAN_OPTIONS", asanOptions}},
                       FFolder.File("korvane.out"));
        if (!WaitFor([this] { return Output().find(StartLine) != std::string::npos || !FKorvane.Running(); },
                     20000ms) ||
            !FKorvane.Running())
            throw std::runtime_error("Korvane did not start: " + Output());
    }

    // Every Korvane of a test ends with an orderly shutdown.
    ~TFiasSite() {
        if (!FKorvane.Running())
            return;
        const int exitCode = FKorvane.Stop(SIGTERM);
        if (exitCode != 0)
            ADD_FAILURE() << "Korvane ended with " << exitCode << ": " << Output();
    }
    TFiasSite(const TFiasSite&) = delete;
    TFiasSite& operator=(const TFiasSite&) = delete;

    // fias-pms's exit code once its script has run (-1: still running after the limit).
    int PmsExit(std::chrono::milliseconds limit = 40000ms) { return FPms.Wait(limit); }
    std::string PmsOutput() const { return ReadFileText(FFolder.File("pms.out")); }
    // Records received by fias-pms, in order.
    std::vector<std::string> Received() const { return LinesAfter(PmsOutput(), "< "); }
    std::vector<std::string> Answers() const {
        std::vector<std::string> answers;
        for (const std::string& record : Received())
            if (record.rfind("KA|", 0) == 0)
                answers.push_back(record);
        return answers;
    }
    bool WaitForPms(const std::string& text, int count = 1) const {
        return WaitFor([&] { return CountOf(PmsOutput(), text) >= count; }, 30000ms);
    }

    int XmlPort() const { return FXmlPort; }
    TEncoderSim& Sim() { return *FSim; }
    TEncoderSim& SecondSim() { return *FSecondSim; }
    std::string SecondPort() const { return FFolder.Path() + "second/encoder/COM2"; }
    std::string Output() const { return ReadFileText(FFolder.File("korvane.out")); }
    std::string Log() const { return ReadFileText(FFolder.File(LogName())); }
    std::string Db() const { return FFolder.File("Client.mdb"); }
    TChildProcess& Korvane() { return FKorvane; }

private:
    // The daily log of the start day: the fixed date, or the one day it runs from.
    static std::string LogName() { return "20080715.LOG"; }

    TTempDataFolder FFolder;
    int FXmlPort;
    int FFiasPort;
    std::unique_ptr<TEncoderSim> FSim;
    std::unique_ptr<TEncoderSim> FSecondSim;
    TChildProcess FPms;
    TChildProcess FKorvane;
};

std::vector<std::string> Writes(const TEncoderSim& sim) {
    std::vector<std::string> writes;
    for (const std::string& event : sim.Events())
        if (event.rfind("write ", 0) == 0)
            writes.push_back(event);
    return writes;
}

const char* const IssueRecordQuery = "select RegisterId, CardNo, RoomNo, LastCheckInTime, CheckInTime, CheckOutTime, "
                                     "IsCopy, GuestName from T_IssueCardRecord order by Id";

// Link start, new key and copy under the check-in time rule, two keys in one
// request, read and erase: the answers, the stored records and the daily log.
TEST(FiasEndToEnd, IssuesCopiesReadsAndErasesKeysOverTheLink) {
    TSiteOptions options;
    options.Ini = EncoderIni + "DelayMinutes=30\r\nDelayMinutes2=60\r\n" + StoreIni;
    options.Script = "KR|WS3|KC1|RN2781|KTN|GA080715|GD080716|G#11122|GNZhang San|\n"
                     // The copy: fields in another order, a departure time, a guest name in Chinese.
                     "KR|KTD|RN2781|GD080716|GA080715|DT1000|G#11122|GN张三|WS4|KC1|\n"
                     // Arrival in five days: the request's check-in is that day at 00:00. Two keys.
                     "KR|RN2781|KTN|GA080720|GD080722|G#11123|GNLi Si|K#2|\n"
                     "KZ|KC1|WS3|\n"
                     "KD|RN2781|KC1|WS3|G#11122|\n";
    TFiasSite site(options);
    ASSERT_EQ(site.PmsExit(), 0) << site.PmsOutput();

    // The link description: LD, one LR per record type, LA, dated by Korvane's clock.
    const std::vector<std::string> received = site.Received();
    ASSERT_GE(received.size(), 6u) << site.PmsOutput();
    EXPECT_EQ(std::vector<std::string>(received.begin(), received.begin() + 6),
              (std::vector<std::string>{"LD|DA080715|TI100000|V#1.0.0|IFDL|", "LR|RIKR|FLKTRNKCWSGAGDDTG#GNK#|",
                                        "LR|RIKA|FLASCTKCWSRNG#GAGD|", "LR|RIKD|FLRNKCWSG#|", "LR|RIKZ|FLKCWS|",
                                        "LA|DA080715|TI100000|"}));
    // Card numbers: building 00, floor 27, room 81 and the check-in date as issued; read
    // back without leading zeros. The card on the encoder runs eight days (check-in
    // 09:30 on the 15th to 13:00 on the 22nd).
    EXPECT_EQ(site.Answers(), (std::vector<std::string>{
                                  "KA|ASOK|CTkey written, card no 2781080715|KC1|WS3|RN2781|G#11122|",
                                  "KA|ASOK|CTkey written, card no 2781080715|KC1|WS4|RN2781|G#11122|",
                                  "KA|ASOK|CT2 keys written, card no 2781080715|RN2781|G#11123|",
                                  "KA|ASOK|CTcard no 2781080715|KC1|WS3|RN2781|GA080715|GD080723|",
                                  "KA|ASOK|CTkey erased|KC1|WS3|RN2781|G#11122|",
                              }));

    // New key: the clock less DelayMinutes; the copies carry the same time. The request's
    // check-in (the moment of the request, or the arrival day) and check-out (DT, or 12:00)
    // are shifted by both delays.
    EXPECT_EQ(QueryDb(site.Db(), "select RoomNo, LastCheckInTime from T_Room"),
              (TRows{{"002781", "2008-07-15 09:30:00"}}));
    EXPECT_EQ(QueryDb(site.Db(), IssueRecordQuery),
              (TRows{{"11122", "2781080715", "002781", "2008-07-15 09:30:00", "2008-07-15 09:30:00",
                      "2008-07-16 13:00:00", "0", "Zhang San"},
                     {"11122", "2781080715", "002781", "2008-07-15 09:30:00", "2008-07-15 09:30:00",
                      "2008-07-16 11:00:00", "1", "张三"},
                     {"11123", "2781080715", "002781", "2008-07-15 09:30:00", "2008-07-19 23:30:00",
                      "2008-07-22 13:00:00", "0", "Li Si"},
                     {"11123", "2781080715", "002781", "2008-07-15 09:30:00", "2008-07-19 23:30:00",
                      "2008-07-22 13:00:00", "1", "Li Si"}}));
    EXPECT_EQ(Writes(site.Sim()).size(), 4u);

    // The daily log: every record received and sent, and for each key request the lines an
    // XML request of the same kind writes. Received lines come from the link's thread and may
    // stand between the lines of a running request, so they are compared apart. The log ends
    // where the PMS, its script done, closed the link (Korvane then tries to connect again).
    ASSERT_TRUE(WaitFor([&] { return site.Log().find("FIAS链路断开") != std::string::npos; })) << site.Log();
    std::vector<std::string> texts, receivedTexts;
    for (const std::string& text : LogTexts(site.Log())) {
        if (text.rfind("FIAS收到: ", 0) == 0)
            receivedTexts.push_back(text.substr(std::string("FIAS收到: ").size()));
        else
            texts.push_back(text);
        if (text.rfind("FIAS链路断开", 0) == 0)
            break;
    }
    ASSERT_EQ(texts.size(), 35u) << site.Log();
    EXPECT_EQ(texts[0].rfind("FIAS已连接 127.0.0.1:", 0), 0u);
    EXPECT_EQ(texts[7].rfind("FIAS链路已建立 127.0.0.1:", 0), 0u);
    EXPECT_EQ(texts[34].rfind("FIAS链路断开 127.0.0.1:", 0), 0u);
    EXPECT_EQ(std::vector<std::string>(texts.begin() + 1, texts.end() - 1),
              (std::vector<std::string>{
                  "FIAS发送: LD|DA080715|TI100000|V#1.0.0|IFDL|",
                  "FIAS发送: LR|RIKR|FLKTRNKCWSGAGDDTG#GNK#|",
                  "FIAS发送: LR|RIKA|FLASCTKCWSRNG#GAGD|",
                  "FIAS发送: LR|RIKD|FLRNKCWSG#|",
                  "FIAS发送: LR|RIKZ|FLKCWS|",
                  "FIAS发送: LA|DA080715|TI100000|",
                  texts[7],
                  "执行操作->",
                  "写卡成功,卡号为:2781080715",
                  "新建房间002781",
                  "房间(2781)发卡成功",
                  "FIAS发送: KA|ASOK|CTkey written, card no 2781080715|KC1|WS3|RN2781|G#11122|",
                  "完成一次操作",
                  "执行操作->",
                  "写卡成功,卡号为:2781080715",
                  "房间(2781)发卡成功",
                  "FIAS发送: KA|ASOK|CTkey written, card no 2781080715|KC1|WS4|RN2781|G#11122|",
                  "完成一次操作",
                  "执行操作->",
                  "写卡成功,卡号为:2781080715",
                  "写卡成功,卡号为:2781080715",
                  "房间(2781)发卡成功",
                  "FIAS发送: KA|ASOK|CT2 keys written, card no 2781080715|RN2781|G#11123|",
                  "完成一次操作",
                  "执行操作->",
                  "读卡成功,卡号为:2781080715",
                  "读卡成功，卡号为：2781080715",
                  "FIAS发送: KA|ASOK|CTcard no 2781080715|KC1|WS3|RN2781|GA080715|GD080723|",
                  "完成一次操作",
                  "执行操作->",
                  "注销卡成功",
                  "FIAS发送: KA|ASOK|CTkey erased|KC1|WS3|RN2781|G#11122|",
                  "完成一次操作",
              }))
        << site.Log();
    ASSERT_EQ(receivedTexts.size(), 6u) << site.Log();
    EXPECT_EQ(receivedTexts[0].rfind("LS|DA", 0), 0u);
    EXPECT_EQ(receivedTexts[2], "KR|KTD|RN2781|GD080716|GA080715|DT1000|G#11122|GN张三|WS4|KC1|");

    // The window's log view shows the link coming up and going.
    EXPECT_NE(site.Output().find("FIAS链路已建立"), std::string::npos) << site.Output();
    EXPECT_TRUE(WaitFor([&] { return site.Output().find("FIAS链路断开") != std::string::npos; }));
}

} // namespace
