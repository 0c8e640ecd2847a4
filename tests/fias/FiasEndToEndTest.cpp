// SPDX-License-Identifier: Apache-2.0
// The FIAS key interface as a PMS sees it: the real Korvane, headless, with
// [FiasOption] Enabled=1, connecting to fias-pms, which runs a script, with
// encoder-sim as the encoder(s) and a Client.mdb made from the schema. The
// clock of Korvane is fixed with libfaketime (frozen, or running from a fixed
// start) so that dates, card numbers and stored times are exact.

#include "tests/support/KorvaneProcess.h"
#include "tests/support/TestSupport.h"

#include <algorithm>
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

const std::string StoreIni = "UseNativeDoorlockDb=1\r\nSaveDoorlockRecord=1\r\n";

using TRows = std::vector<std::vector<std::string>>;

// The lines that start with prefix, without it.
std::vector<std::string> LinesAfter(const std::string& text, const std::string& prefix) {
    std::vector<std::string> found;
    for (const std::string& line : Lines(text)) {
        if (line.rfind(prefix, 0) == 0) {
            found.push_back(line.substr(prefix.size()));
        }
    }
    return found;
}

struct TSiteOptions {
    std::string Ini;          // added to Option.ini after the FIAS link's own keys; {SECOND}: SecondPort()
    std::string Script;       // fias-pms script
    int LatencyMs = 0;        // of the door lock kind's encoder (COM1)
    int SecondLatencyMs = -1; // a second encoder-sim (at SecondPort()) when 0 or more
    std::string FakeTime = FrozenNow;
    bool BlankCard = true; // a blank card lies on each encoder from the start
};

// fias-pms (started first, so that Korvane finds it listening), encoder-sim and Korvane.
class TFiasSite {
public:
    explicit TFiasSite(const TSiteOptions& options) : FXmlPort(FreeTcpPort()), FFiasPort(FreeTcpPort()) {
        // {SECOND} in the settings names the second encoder's port.
        std::string ini = options.Ini;
        if (const auto at = ini.find("{SECOND}"); at != std::string::npos) {
            ini.replace(at, 8, SecondPort());
        }
        WriteFileText(FFolder.File("Option.ini"),
                      "[SysOption]\r\nDoorlockPortNo=" + std::to_string(FXmlPort) +
                          "\r\n[FiasOption]\r\nEnabled=1\r\nPort=" + std::to_string(FFiasPort) + "\r\n" +
                          ini);
        CreateClientDb(FFolder.File("Client.mdb"));
        FSim = std::make_unique<TEncoderSim>(
            FFolder.Path(), "COM1",
            TEncoderSimOptions{.LatencyMs = options.LatencyMs, .BlankCard = options.BlankCard});
        if (options.SecondLatencyMs >= 0) {
            FSecondSim = std::make_unique<TEncoderSim>(
                FFolder.Path() + "second", "COM2",
                TEncoderSimOptions{.LatencyMs = options.SecondLatencyMs, .BlankCard = options.BlankCard});
        }

        WriteFileText(FFolder.File("script.txt"), options.Script);
        FPms.Start(
            BinDir() + "/fias-pms",
            {"--port", std::to_string(FFiasPort), "--script", FFolder.File("script.txt"), "--timeout", "30"},
            {}, FFolder.File("pms.out"));
        if (!WaitFor(
                [this] { return PmsOutput().find("listening") != std::string::npos || !FPms.Running(); }) ||
            !FPms.Running()) {
            throw std::runtime_error("fias-pms did not start: " + PmsOutput());
        }

        StartKorvaneProcess(FKorvane, FFolder, FSim->PortFolder(), options.FakeTime);
    }

    // Every Korvane of a test ends with an orderly shutdown.
    ~TFiasSite() { StopKorvaneProcess(FKorvane, FFolder); }
    TFiasSite(const TFiasSite&) = delete;
    TFiasSite& operator=(const TFiasSite&) = delete;

    // fias-pms's exit code once its script has run (-1: still running after the limit).
    int PmsExit(std::chrono::milliseconds limit = 40000ms) { return FPms.Wait(limit); }
    std::string PmsOutput() const { return ReadFileText(FFolder.File("pms.out")); }
    // Records received by fias-pms, in order.
    std::vector<std::string> Received() const { return LinesAfter(PmsOutput(), "< "); }
    std::vector<std::string> Answers() const {
        std::vector<std::string> answers;
        for (const std::string& record : Received()) {
            if (record.rfind("KA|", 0) == 0) {
                answers.push_back(record);
            }
        }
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
    std::string IniFile() const { return FFolder.File("Option.ini"); }
    TChildProcess& Korvane() { return FKorvane; }
    // The orderly shutdown, before the end of the test.
    void StopKorvane() { StopKorvaneProcess(FKorvane, FFolder); }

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

const char* const IssueRecordQuery =
    "select RegisterId, CardNo, RoomNo, LastCheckInTime, CheckInTime, CheckOutTime, "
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
              (std::vector<std::string>{"LD|DA080715|TI100000|V#1.0.0|IFDL|",
                                        "LR|RIKR|FLKTRNKCWSGAGDDTG#GNK#|", "LR|RIKA|FLASCTKCWSRNG#GAGD|",
                                        "LR|RIKD|FLRNKCWSG#|", "LR|RIKZ|FLKCWS|", "LA|DA080715|TI100000|"}));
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
    EXPECT_EQ(Writes(site.Sim()).size(), 5u) << "four keys and the blank card of the erase";
    EXPECT_EQ(site.Sim().Card(), std::string(64, '0'));

    // The daily log: every record received and sent, and for each key request the lines an
    // XML request of the same kind writes. The link's thread writes its lines (records received,
    // the link closed by the PMS once its script is done, the tries to connect again) while a
    // request may be running, so those are compared apart.
    ASSERT_TRUE(WaitFor([&] {
        return CountOf(site.Log(), "完成一次操作") == 5 &&
               site.Log().find("FIAS链路断开") != std::string::npos;
    })) << site.Log();
    std::vector<std::string> texts, receivedTexts;
    for (const std::string& text : LogTexts(site.Log())) {
        if (text.rfind("FIAS收到: ", 0) == 0) {
            receivedTexts.push_back(text.substr(std::string("FIAS收到: ").size()));
        } else if (text.rfind("FIAS链路断开 127.0.0.1:", 0) != 0 &&
                   text.rfind("FIAS无法连接 127.0.0.1:", 0) != 0) {
            texts.push_back(text);
        }
    }
    ASSERT_EQ(texts.size(), 35u) << site.Log();
    EXPECT_EQ(texts[0].rfind("FIAS已连接 127.0.0.1:", 0), 0u);
    EXPECT_EQ(texts[7].rfind("FIAS链路已建立 127.0.0.1:", 0), 0u);
    EXPECT_EQ(std::vector<std::string>(texts.begin() + 1, texts.end()),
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
                  // The erase reads the card first: it is the room's, so a blank card is written.
                  "读卡成功,卡号为:2781080715",
                  "注销卡成功",
                  "FIAS发送: KA|ASOK|CTkey erased|KC1|WS3|RN2781|G#11122|",
                  "完成一次操作",
              }))
        << site.Log();
    ASSERT_EQ(receivedTexts.size(), 6u) << site.Log();
    EXPECT_EQ(receivedTexts[0].rfind("LS|DA", 0), 0u);
    EXPECT_EQ(receivedTexts[2], "KR|KTD|RN2781|GD080716|GA080715|DT1000|G#11122|GN张三|WS4|KC1|");

    // The window's log view shows the link coming up and going.
    // Lines reach the view (and its mirror on standard output) through the window's event loop.
    EXPECT_TRUE(WaitFor([&] { return site.Output().find("FIAS链路已建立") != std::string::npos; }))
        << site.Output();
    EXPECT_TRUE(WaitFor([&] { return site.Output().find("FIAS链路断开") != std::string::npos; }));

    // With the PMS gone, Korvane tries again after 1 s, then after 2 s, and so on.
    EXPECT_TRUE(WaitFor([&] { return site.Log().find("Connection refused, 4秒后重试") != std::string::npos; },
                        10000ms))
        << site.Log();
    EXPECT_LT(site.Log().find("Connection refused, 2秒后重试"),
              site.Log().find("Connection refused, 4秒后重试"));
}

// Requests that cannot be processed are answered UR naming the field; malformed
// records and unknown record types are logged and skipped, and the link carries
// on. A room of [FiasRoomMap] is written with its codes and read back as itself.
TEST(FiasEndToEnd, RefusesWhatCannotBeProcessedAndSkipsMalformedRecords) {
    TSiteOptions options;
    options.Ini = "[FiasRoomMap]\r\n501=010105\r\n" + EncoderIni;
    const std::string tail = "|GA080715|GD080716|";
    options.Script = "KZ|KC1|WS1|\n"
                     "raw \\x02KR||RN1|\\x03\n"
                     "raw \\x02|RN1|\\x03\n"
                     "raw junk\n"
                     "raw \\x02" +
                     std::string(9000, 'A') +
                     "\n"
                     "raw \\x02KR|RN1\\x02LA|\\x03\n"
                     "XY|AB1|\n"
                     "KR|KTN|WS2|RN99" +
                     tail +
                     "\n"
                     "KR|KTN|WS3|RN12801" +
                     tail +
                     "\n"
                     "KR|KTN|WS4" +
                     tail +
                     "\n"
                     "KR|KTO|WS5|RN2781" +
                     tail +
                     "\n"
                     "KR|WS6|RN2781" +
                     tail +
                     "\n"
                     "KR|KTN|WS7|RN2781|GA080732|GD080716|\n"
                     "KR|KTN|WS8|RN2781|GA080715|\n"
                     "KR|KTN|WS9|RN2781|GA080716|GD080715|\n"
                     "KR|KTN|WS10|RN2781|DT2500" +
                     tail +
                     "\n"
                     "KR|KTN|WS11|RN2781|K#0" +
                     tail +
                     "\n"
                     "KR|KTN|WS12|RN501" +
                     tail +
                     "\n"
                     "KZ|KC1|WS13|\n"
                     // Optional fields sent empty count as absent.
                     "KR|KTN|WS14|RN2782|DT|K#" +
                     tail + "\n";
    TFiasSite site(options);
    ASSERT_EQ(site.PmsExit(), 0) << site.PmsOutput();

    std::vector<std::string> answers = site.Answers();
    std::sort(answers.begin(), answers.end());
    std::vector<std::string> expected = {
        "KA|ASNG|CTblank card|KC1|WS1|", // no room, no dates
        // Malformed, but a key request all the same: answered, with what could be read.
        "KA|ASUR|CTfield id is not two characters: \"\"|RN1|",
        "KA|ASUR|CTRN: unknown room 99|WS2|RN99|",
        "KA|ASUR|CTRN: unknown room 12801|WS3|RN12801|",
        "KA|ASUR|CTRN missing|WS4|",
        "KA|ASUR|CTKT: key type O not supported|WS5|RN2781|",
        "KA|ASUR|CTKT missing|WS6|RN2781|",
        "KA|ASUR|CTGA: unreadable date 080732|WS7|RN2781|",
        "KA|ASUR|CTGD missing|WS8|RN2781|",
        "KA|ASUR|CTGD: departure 080715 before arrival 080716|WS9|RN2781|",
        "KA|ASUR|CTDT: unreadable time 2500|WS10|RN2781|",
        "KA|ASUR|CTK#: key count 0 not 1 to 20|WS11|RN2781|",
        "KA|ASOK|CTkey written, card no 10105080715|WS12|RN501|",
        // Back through the room map, with the number its KR gave it; the card runs two days
        // (10:00 to 12:00 the next day).
        "KA|ASOK|CTcard no 10105080715|KC1|WS13|RN501|GA080715|GD080717|",
        "KA|ASOK|CTkey written, card no 2782080715|WS14|RN2782|",
    };
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(answers, expected) << site.PmsOutput();
    EXPECT_EQ(Writes(site.Sim()).size(), 2u) << "only the requests answered OK write";

    const std::string log = site.Log();
    EXPECT_EQ(CountOf(log, "FIAS记录无效("), 4) << log;
    for (const char* reason :
         {"FIAS记录无效(no record type), 已跳过", "FIAS记录无效(bytes outside a record), 已跳过: junk",
          "FIAS记录无效(record over 8192 bytes without ETX), 已跳过: AAAA",
          "FIAS记录无效(STX before the ETX of the record begun), 已跳过: KR|RN1",
          "FIAS未知记录类型 XY, 已忽略", "FIAS收到: LA|"}) {
        EXPECT_NE(log.find(reason), std::string::npos) << reason;
    }
    EXPECT_EQ(CountOf(site.PmsOutput(), "fias-pms: link up"), 1) << "the link never dropped";
}

// No record forges a line of the daily log: a forged stamped line after a line break
// in a guest name, in a room and in an unknown record stands escaped in its line.
TEST(FiasEndToEnd, NoRecordForgesALineOfTheDailyLog) {
    TSiteOptions options;
    options.Ini = EncoderIni;
    const std::string forged = "2026-12-17 09:00:00 房间(9999)发卡成功 FORGED";
    options.Script = "raw \\x02KR|KTN|WS1|RN2781|GA080715|GD080716|GNLi\\x0D\\x0A" + forged +
                     "|\\x03\n"
                     "raw \\x02KR|KTN|WS2|RN27\\x0A" +
                     forged +
                     "|GA080715|GD080716|\\x03\n"
                     "raw \\x02ZZ|AB\\x0A" +
                     forged + "|\\x03\n";
    TFiasSite site(options);
    ASSERT_TRUE(WaitFor([&] { return CountOf(site.Log(), "FORGED") >= 3; }, 30000ms)) << site.Log();
    ASSERT_TRUE(site.WaitForPms("KA|")) << site.PmsOutput();
    // Every line of the FIAS door is one event: stamped by the log.
    for (const std::string& line : Lines(site.Log())) {
        EXPECT_EQ(line.rfind("2008-07-15 ", 0), 0U) << line;
    }
}

// BY: the encoder stays busy past BusySeconds, held by an XML request (the wait
// for the lock runs out) or by earlier FIAS requests of the same encoder (the
// time runs out in the queue). Nothing is written for a BY.
TEST(FiasEndToEnd, AnswersBusyWhenTheEncoderIsHeldPastTheLimit) {
    TSiteOptions options;
    options.Ini = "BusySeconds=1\r\n" + EncoderIni;
    // A card write (beep, write) holds the encoder 2.4 s: the XML card sent at once once the
    // link is up still holds it when WS1 comes (1 s later) and when WS1's 1 s is over.
    options.LatencyMs = 1200;
    const std::string tail = "|KTN|GA080715|GD080716|";
    options.Script = "wait 1\n"
                     "KR|WS1|RN2781" +
                     tail +
                     "\n"
                     "wait 2\n"
                     "KR|WS2|RN2782" +
                     tail +
                     "\n"
                     "KR|WS3|RN2783" +
                     tail +
                     "\n"
                     "KD|KC1|WS4|RN2781|\n";
    TFiasSite site(options);
    ASSERT_TRUE(site.WaitForPms("fias-pms: link up")) << site.PmsOutput();
    const std::string xml = "<R type=\"IssueCard\"><a/><a>R1</a><a>00</a><a>01</a><a>01</a><a>G</a>"
                            "<a>2008-07-15</a><a>14:00</a><a>2008-07-16</a><a>12:00</a><a>0</a></R>";
    auto xmlAnswer = std::async(std::launch::async, [&] { return Exchange(site.XmlPort(), xml + '\0'); });
    EXPECT_EQ(xmlAnswer.get(),
              "<DoorResponse><RequestID></RequestID><ResultCode>200</ResultCode><ResultMessage>发卡成功"
              "</ResultMessage><CardNo>101080715</CardNo></DoorResponse>");
    ASSERT_EQ(site.PmsExit(), 0) << site.PmsOutput();

    EXPECT_EQ(site.Answers(), (std::vector<std::string>{
                                  "KA|ASBY|CTthe encoder is busy longer than 1 s|WS1|RN2781|",
                                  "KA|ASOK|CTkey written, card no 2782080715|WS2|RN2782|",
                                  "KA|ASBY|CTthe encoder is busy longer than 1 s|WS3|RN2783|",
                                  "KA|ASBY|CTencoder 1 is busy longer than 1 s|KC1|WS4|RN2781|",
                              }))
        << site.PmsOutput();
    EXPECT_EQ(Writes(site.Sim()).size(), 2u) << "the XML card and WS2 only";
}

// Two encoders: the door lock kind's own (COM1, slow) and one of its own (fast).
// The request for the fast one is answered first although it came second.
TEST(FiasEndToEnd, TwoEncodersWriteAtTheSameTime) {
    TSiteOptions options;
    options.Ini = EncoderIni + "[FiasEncoders]\r\n1=COM1\r\n2={SECOND}\r\n";
    options.LatencyMs = 800;
    options.SecondLatencyMs = 0;
    options.Script = "KR|KC1|WS1|RN2781|KTN|GA080715|GD080716|\n"
                     "KR|KC2|WS2|RN2782|KTN|GA080715|GD080716|\n"
                     "KR|KC3|WS3|RN2783|KTN|GA080715|GD080716|\n"
                     "KZ|WS4|\n";
    TFiasSite site(options);
    ASSERT_EQ(site.PmsExit(), 0) << site.PmsOutput();

    const std::vector<std::string> answers = site.Answers();
    const std::string first = "KA|ASOK|CTkey written, card no 2781080715|KC1|WS1|RN2781|";
    const std::string second = "KA|ASOK|CTkey written, card no 2782080715|KC2|WS2|RN2782|";
    ASSERT_EQ(answers.size(), 4u) << site.PmsOutput();
    EXPECT_EQ(answers.back(), first) << site.PmsOutput();
    EXPECT_NE(std::find(answers.begin(), answers.end(), second), answers.end()) << site.PmsOutput();
    EXPECT_NE(std::find(answers.begin(), answers.end(), "KA|ASUR|CTKC: unknown encoder 3|KC3|WS3|RN2783|"),
              answers.end());
    EXPECT_NE(std::find(answers.begin(), answers.end(), "KA|ASUR|CTKC missing|WS4|"), answers.end());
    ASSERT_EQ(Writes(site.Sim()).size(), 1u);
    ASSERT_EQ(Writes(site.SecondSim()).size(), 1u);
}

// The link survives: the PMS drops it, ends it with LE, and falls silent; each
// time Korvane connects again (after 1 s) and the link starts anew. Silent for
// AliveSeconds, Korvane sends LA; silent for twice as long, it gives the link up.
TEST(FiasEndToEnd, TheLinkSurvivesDropsLinkEndAndSilence) {
    TSiteOptions options;
    options.Ini = "AliveSeconds=1\r\n" + EncoderIni;
    options.BlankCard = false;
    options.Script = "drop\n"
                     "KZ|KC1|WS1|\n"
                     "answers\n"
                     "LE|\n"
                     "KZ|KC1|WS2|\n"
                     "wait 3.5\n"
                     "KZ|KC1|WS3|\n";
    TFiasSite site(options);
    ASSERT_EQ(site.PmsExit(), 0) << site.PmsOutput();

    const std::string no = "KA|ASNG|CTno card read on encoder 1|KC1|";
    EXPECT_EQ(site.Answers(), (std::vector<std::string>{no + "WS1|", no + "WS2|", no + "WS3|"}));
    // fias-pms's events, in order: each loss is followed by a new link.
    std::vector<std::string> events = LinesAfter(site.PmsOutput(), "fias-pms: ");
    events.erase(std::remove_if(events.begin(), events.end(),
                                [](const std::string& event) { return event.rfind("listening", 0) == 0; }),
                 events.end());
    EXPECT_EQ(events,
              (std::vector<std::string>{"connected", "link up", "link dropped", "connected", "link up",
                                        "link closed after LE", "connected", "link up",
                                        "link closed by the lock system", "connected", "link up", "done"}))
        << site.PmsOutput();
    // In the silence: one LA from Korvane, then the close.
    const std::string output = site.PmsOutput();
    const auto thirdUp = output.find("fias-pms: link up", output.find("link closed after LE"));
    const auto silentLa = output.find("< LA|", thirdUp);
    EXPECT_LT(silentLa, output.find("fias-pms: link closed by the lock system")) << output;

    const std::string log = site.Log();
    EXPECT_NE(log.find(": closed by the PMS"), std::string::npos) << log;
    EXPECT_NE(log.find(": LE from the PMS"), std::string::npos) << log;
    EXPECT_NE(log.find(": nothing received for 2 s"), std::string::npos) << log;
    EXPECT_GE(CountOf(site.Output(), "FIAS链路断开"), 3) << site.Output();
    EXPECT_GE(CountOf(site.Output(), "FIAS链路已建立"), 4) << site.Output();
}

// An XML copy and a FIAS new key for the same room at the same time, on two
// encoders: they run one after the other, so that every copy carries the check-in
// time the room had when it was written. The clock runs (from a fixed start), so
// each new key has a time of its own.
TEST(FiasEndToEnd, XmlAndFiasRequestsForOneRoomRunOneAfterTheOther) {
    TSiteOptions options;
    options.Ini = EncoderIni + StoreIni + "[FiasEncoders]\r\n1={SECOND}\r\n";
    options.LatencyMs = 300;
    options.SecondLatencyMs = 300;
    options.FakeTime = std::string("@") + FrozenNow;
    const std::string newKey = "KR|KC1|RN101|KTN|GA080715|GD080716|G#F";
    options.Script = newKey + "1|\nwait 1.5\n" + newKey + "2|\nwait 1.5\n" + newKey + "3|\n";
    TFiasSite site(options);

    const std::string copy = "<R type=\"IssueCard\"><a/><a>X</a><a>00</a><a>01</a><a>01</a><a>G</a>"
                             "<a>2008-07-15</a><a>14:00</a><a>2008-07-16</a><a>12:00</a><a>1</a></R>";
    std::vector<std::future<std::optional<std::string>>> copies;
    for (int round = 1; round <= 3; ++round) {
        ASSERT_TRUE(site.WaitForPms("> " + newKey, round)) << site.PmsOutput();
        // While the new key is being written (its encoder takes 600 ms).
        std::this_thread::sleep_for(150ms);
        copies.push_back(
            std::async(std::launch::async, [&] { return Exchange(site.XmlPort(), copy + '\0'); }));
    }
    for (auto& answer : copies) {
        const std::optional<std::string> text = answer.get();
        ASSERT_TRUE(text);
        EXPECT_NE(text->find("<ResultCode>200</ResultCode>"), std::string::npos) << *text;
    }
    ASSERT_EQ(site.PmsExit(), 0) << site.PmsOutput();
    EXPECT_EQ(CountOf(site.PmsOutput(), "< KA|ASOK|"), 3) << site.PmsOutput();

    // In the order they were stored: a copy carries the time of the latest new key before it.
    const TRows rows =
        QueryDb(site.Db(), "select RegisterId, LastCheckInTime, IsCopy from T_IssueCardRecord order by Id");
    ASSERT_EQ(rows.size(), 6u);
    std::string roomTime;
    std::vector<std::string> newKeyTimes;
    for (const auto& row : rows) {
        if (row[2] == "0") {
            roomTime = row[1];
            newKeyTimes.push_back(row[1]);
        } else if (!roomTime.empty()) {
            EXPECT_EQ(row[1], roomTime) << "a copy of " << row[0];
        } else {
            roomTime = row[1]; // a copy before any new key sets the room's first time
        }
    }
    ASSERT_EQ(newKeyTimes.size(), 3u);
    EXPECT_NE(newKeyTimes[0], newKeyTimes[1]);
    EXPECT_NE(newKeyTimes[1], newKeyTimes[2]);
    EXPECT_EQ(QueryDb(site.Db(), "select LastCheckInTime from T_Room where RoomNo = '000101'"),
              (TRows{{newKeyTimes.back()}}));
}

// KD erases the room's card only: another room's card, a blank card and no card
// are left alone and the PMS is told that nothing was erased.
TEST(FiasEndToEnd, KdErasesTheRoomsCardAndNothingElse) {
    TSiteOptions options;
    options.Ini = EncoderIni;
    options.Script = "KR|KC1|WS1|RN2781|KTN|GA080715|GD080716|\nanswers\n"
                     "KD|KC1|WS2|RN2782|\nanswers\n"
                     "KD|KC1|WS3|RN2781|\nanswers\n"
                     "KD|KC1|WS4|RN2781|\n";
    TFiasSite site(options);
    ASSERT_EQ(site.PmsExit(), 0) << site.PmsOutput();
    EXPECT_EQ(
        site.Answers(),
        (std::vector<std::string>{
            "KA|ASOK|CTkey written, card no 2781080715|KC1|WS1|RN2781|",
            "KA|ASOK|CTno key of room 2782 on encoder 1 (the card of room 2781), nothing erased|KC1|WS2|"
            "RN2782|",
            "KA|ASOK|CTkey erased|KC1|WS3|RN2781|",
            "KA|ASOK|CTno key of room 2781 on encoder 1 (a blank card), nothing erased|KC1|WS4|RN2781|",
        }))
        << site.PmsOutput();
    const std::vector<std::string> writes = Writes(site.Sim());
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[1], "write " + std::string(64, '0'));
    EXPECT_EQ(site.Sim().Card(), std::string(64, '0'));
    const std::string log = site.Log();
    EXPECT_NE(log.find("编码器上是其他房间的卡(room 2781), 未注销房间(2782)的卡"), std::string::npos) << log;
    EXPECT_NE(log.find("编码器上是空白卡, 未注销房间(2781)的卡"), std::string::npos) << log;
}

// Every key request gets one answer that says what happened: a stay that is over
// or a date no card holds is refused, and so is a record that cannot be read (bytes
// not valid in the link's encoding, a field given twice, a NUL inside a value).
// Nothing is written for any of them; a name in the link's encoding is stored right.
TEST(FiasEndToEnd, EveryKeyRequestGetsOneTrueAnswer) {
    struct TCase {
        const char* Name;
        std::string Encoding; // the [FiasOption] line, if any
        std::string Script;
        std::vector<std::string> Answers;
        std::size_t Writes;
        TRows Guests;
    };
    const std::string stay = "|KTN|GA080715|GD080716|";
    const TCase cases[] = {
        {"UTF-8 link",
         "",
         "KR|WS1|RN2781|KTN|GA080710|GD080712|\n"
         "KR|WS2|RN2781|KTN|GA080715|GD080715|DT0959|\n"
         "KR|WS3|RN2781|KTN|GA080715|GD640101|\n"
         "raw \\x02KR|WS4|RN2792|RN2793" +
             stay +
             "\\x03\n"
             "raw \\x02KR|WS5|RN2781|G#7" +
             stay +
             "GN\\xD5\\xC5\\xC8\\xFD|\\x03\n"
             "raw \\x02KR|WS6|RN2781" +
             stay +
             "GNM\\xFCller|\\x03\n"
             "raw \\x02KR|WS7|RN2781\\xFF" +
             stay +
             "\\x03\n"
             "raw \\x02KR|WS8|RN2781" +
             stay + "GNAb\\x00c|\\x03\n",
         {"KA|ASUR|CTGD: departure 080712 1200 is past|WS1|RN2781|",
          "KA|ASUR|CTGD: departure 080715 0959 is past|WS2|RN2781|",
          "KA|ASUR|CTGD: departure 640101 is beyond what a card can hold|WS3|RN2781|",
          "KA|ASUR|CTfield RN given twice|WS4|", "KA|ASUR|CTbytes not valid UTF-8|WS5|RN2781|G#7|",
          "KA|ASUR|CTbytes not valid UTF-8|WS6|RN2781|", "KA|ASUR|CTbytes not valid UTF-8|WS7|",
          "KA|ASUR|CTNUL inside field GN|WS8|RN2781|"},
         0,
         {}},
        {"GB18030 link",
         "Encoding=GB18030\r\n",
         "raw \\x02KR|WS1|RN2781" + stay + "GN\\xD5\\xC5\\xC8\\xFD|\\x03\n",
         {"KA|ASOK|CTkey written, card no 2781080715|WS1|RN2781|"},
         1,
         {{"张三"}}},
        {"Windows-1252 link",
         "Encoding=Windows-1252\r\n",
         "raw \\x02KR|WS1|RN2781" + stay + "GNM\\xFCller|\\x03\n",
         {"KA|ASOK|CTkey written, card no 2781080715|WS1|RN2781|"},
         1,
         {{"Müller"}}},
        {"an encoding Korvane does not know: UTF-8",
         "Encoding=Latin-1\r\n",
         "KR|WS1|RN2781" + stay + "GN张三|\n",
         {"KA|ASOK|CTkey written, card no 2781080715|WS1|RN2781|"},
         1,
         {{"张三"}}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TSiteOptions options;
        options.Ini = c.Encoding + EncoderIni + StoreIni;
        options.Script = c.Script;
        TFiasSite site(options);
        ASSERT_EQ(site.PmsExit(), 0) << site.PmsOutput() << site.Log();
        EXPECT_EQ(site.Answers(), c.Answers) << site.PmsOutput();
        EXPECT_EQ(Writes(site.Sim()).size(), c.Writes);
        EXPECT_EQ(QueryDb(site.Db(), "select GuestName from T_IssueCardRecord order by Id"), c.Guests);
        EXPECT_EQ(site.Log().find("已跳过"), std::string::npos) << site.Log();
        EXPECT_EQ(CountOf(site.Log(),
                          "FIAS设置: [FiasOption] Encoding=Latin-1: not UTF-8, GB18030 or Windows-1252; "
                          "UTF-8 taken"),
                  c.Encoding == "Encoding=Latin-1\r\n" ? 1 : 0);
    }
}

// The link drops while a key is written (the encoder is slow): the answer goes out
// on the next link, and the PMS's repeat of the request (sent anew with another TI)
// is answered by that one KA, without a second card.
TEST(FiasEndToEnd, AnAnswerSurvivesALinkDropWithoutASecondCard) {
    TSiteOptions options;
    options.Ini = EncoderIni + StoreIni;
    options.LatencyMs = 1500; // beep and write: 3 s
    const std::string request = "KR|KC1|WS1|RN2781|KTN|GA080715|GD080716|G#5|";
    options.Script =
        request + "DA080715|TI100000|\nwait 0.5\ndrop\n" + request + "DA080715|TI100005|\nanswers\n";
    TFiasSite site(options);
    ASSERT_EQ(site.PmsExit(), 0) << site.PmsOutput();

    const std::string answer = "KA|ASOK|CTkey written, card no 2781080715|KC1|WS1|RN2781|G#5|";
    EXPECT_EQ(site.Answers(), (std::vector<std::string>{answer})) << site.PmsOutput();
    EXPECT_EQ(CountOf(site.PmsOutput(), "fias-pms: repeat of a request of an earlier link"), 1)
        << site.PmsOutput();
    EXPECT_EQ(Writes(site.Sim()).size(), 1u);
    EXPECT_EQ(QueryDb(site.Db(), "select RegisterId from T_IssueCardRecord"), (TRows{{"5"}}));
    EXPECT_EQ(CountOf(site.Log(), "FIAS重复请求(链路断开前已收到), 不再执行: "), 1) << site.Log();
}

// Every key request gets its KA, also one too long to read or with its record type
// in lower case (UR); records of a type no one serves are logged once a minute per
// type, not once each.
TEST(FiasEndToEnd, EveryKeyRequestIsAnsweredAndUnknownRecordsAreLoggedOncePerMinute) {
    TSiteOptions options;
    options.Ini = EncoderIni;
    options.Script = "raw \\x02KR|WS1|RN2781|GN" + std::string(9000, 'A') + "|\\x03\n" +
                     "raw \\x02kr|WS2|RN2781|KTN|GA080715|GD080716|\\x03\n";
    for (int i = 0; i < 50; ++i) {
        options.Script += "XY|AB" + std::to_string(i) + "|\nXZ|AB1|\n";
    }
    options.Script += "answers\n";
    TFiasSite site(options);
    ASSERT_EQ(site.PmsExit(), 0) << site.PmsOutput();

    std::vector<std::string> answers = site.Answers();
    std::sort(answers.begin(), answers.end());
    EXPECT_EQ(answers, (std::vector<std::string>{"KA|ASUR|CTrecord over 8192 bytes without ETX|WS1|RN2781|",
                                                 "KA|ASUR|CTrecord type in lower case: kr|WS2|RN2781|"}))
        << site.PmsOutput();
    EXPECT_TRUE(Writes(site.Sim()).empty());
    const std::string log = site.Log();
    EXPECT_EQ(CountOf(log, "FIAS未知记录类型 XY, 已忽略"), 1) << log;
    EXPECT_EQ(CountOf(log, "FIAS未知记录类型 XZ, 已忽略"), 1) << log;
    EXPECT_EQ(CountOf(log, "FIAS收到: XY|"), 1) << log;
    EXPECT_EQ(CountOf(log, "FIAS收到: XZ|"), 1) << log;
}

// A key request before LS is not acted on (one log line per connection); the link
// started, requests are served; at shutdown Korvane ends the link with LE.
TEST(FiasEndToEnd, NothingBeforeLinkStartAndLinkEndAtStop) {
    TSiteOptions options;
    options.Ini = EncoderIni;
    options.Script = "drop unstarted\n"
                     "raw \\x02KR|WS1|RN2781|KTN|GA080715|GD080716|\\x03\n"
                     "raw \\x02KZ|WS2|\\x03\n"
                     "wait 1\n"
                     "start\n"
                     "KR|WS3|RN2782|KTN|GA080715|GD080716|\n"
                     "answers\n"
                     "wait 30\n";
    TFiasSite site(options);
    ASSERT_TRUE(site.WaitForPms("< KA|")) << site.PmsOutput();
    EXPECT_EQ(site.Answers(),
              (std::vector<std::string>{"KA|ASOK|CTkey written, card no 2782080715|WS3|RN2782|"}));
    EXPECT_EQ(Writes(site.Sim()).size(), 1u);
    EXPECT_EQ(CountOf(site.Log(), "FIAS链路未启动(未收到LS), 记录未处理"), 1) << site.Log();

    site.StopKorvane();
    EXPECT_TRUE(site.WaitForPms("fias-pms: LE received")) << site.PmsOutput();
    EXPECT_NE(site.PmsOutput().find("< LE|DA080715|TI100000|"), std::string::npos) << site.PmsOutput();
}

// SIGHUP reads the FIAS settings again: with the interface turned off, the link
// ends in order with LE while Korvane keeps running.
TEST(FiasEndToEnd, HangupWithTheInterfaceTurnedOffEndsTheLinkInOrder) {
    TSiteOptions options;
    options.Ini = EncoderIni;
    options.Script = "start\nwait 30\n";
    TFiasSite site(options);
    ASSERT_TRUE(WaitFor([&] { return site.Log().find("FIAS链路已建立") != std::string::npos; }, 20000ms))
        << site.Log();

    std::string ini = ReadFileText(site.IniFile());
    ini.replace(ini.find("Enabled=1"), 9, "Enabled=0");
    WriteFileText(site.IniFile(), ini);
    ASSERT_EQ(::kill(site.Korvane().Pid(), SIGHUP), 0);

    EXPECT_TRUE(site.WaitForPms("fias-pms: LE received")) << site.PmsOutput();
    EXPECT_TRUE(site.Korvane().Running());
    EXPECT_NE(site.Log().find("重新读取设置: [FiasOption] Enabled=0, FIAS接口已停止"), std::string::npos)
        << site.Log();
}

} // namespace
