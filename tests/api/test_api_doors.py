# SPDX-License-Identifier: Apache-2.0
"""One encoder registry and one end of a card operation for every door: the real
Korvane with the XML listener, the FIAS link (fias-pms as the PMS) and the API over
HTTPS on encoder-sim. The card number a key's issue gave is the number a read gives
on FIAS and the API; each door's failure shows in the one state of its encoder; a
failed write over HTTPS ends as every door's does; a write whose outcome is unknown
says so on every door."""

import re
import shutil
import tempfile
import unittest

from apisupport import CertificateAuthority, FiasPms, Site

KEY = {"encoder": "1", "type": "new", "arrival": "2008-07-15T14:00", "departure": "2008-07-16T12:00"}
ROOMS = {  # room: the card number its key carries (codes as the room map forms them, then yymmdd)
    "105": "105080715",       # 00 01 05
    "501": "10105080715",     # [FiasRoomMap] 501=010105
    "2700": "2700080715",     # 00 27 00
}
ENCODERS_INI = "[FiasRoomMap]\r\n501=010105\r\n[FiasEncoders]\r\n1=COM1\r\n2=COM9\r\n"


def xml_issue(room_code):
    return ('<IssueCardRequest type="IssueCard"><RequestID/><RegisterId>R1</RegisterId>'
            '<BuildingCode>00</BuildingCode><FloorCode>27</FloorCode><RoomNo>%s</RoomNo>'
            '<GuestName>G</GuestName><CheckInDate>2008-07-15</CheckInDate><CheckInTime>14:00</CheckInTime>'
            '<CheckOutDate>2008-07-16</CheckOutDate><CheckOutTime>12:00</CheckOutTime><IsCopy>0</IsCopy>'
            '</IssueCardRequest>' % room_code)


def log_texts(log):
    """The daily log's texts, without their time."""
    return [line[20:] for line in log.splitlines()]


class DoorsTest(unittest.TestCase):
    def setUp(self):
        self.folders = [tempfile.mkdtemp(prefix="korvane-doors-")]
        script = ""
        for room in ROOMS:
            script += "KR|KC1|WS1|RN%s|KTN|GA080715|GD080716|\nanswers\nKZ|KC1|WS1|\nanswers\n" % room
        # Encoder 2's port does not exist: the FIAS door's failure.
        script += "KR|KC2|WS1|RN2781|KTN|GA080715|GD080716|\nanswers\n"
        self.pms = FiasPms(self.folders[0], script)
        self.site = Site(tls=CertificateAuthority(self.folders[0]), ini=self.pms.ini() + ENCODERS_INI)
        self.token = self.site.token("pms", "keys:write", "keys:read", "status:read")

    def tearDown(self):
        self.pms.wait(30)
        self.assertEqual(self.site.stop(), 0, self.site.output())
        self.site.close()
        for folder in self.folders:
            shutil.rmtree(folder, ignore_errors=True)

    def encoders(self):
        status, _, body = self.site.request("GET", "/v1/encoders", token=self.token)
        self.assertEqual(status, 200, body)
        return {encoder["id"]: (encoder["state"], encoder.get("lastFailure")) for encoder in body["encoders"]}

    def test_one_card_number_and_one_encoder_state_for_every_door(self):
        self.assertEqual(self.pms.wait(60), 0, self.pms.output())
        answers = self.pms.answers()
        self.assertEqual(len(answers), 2 * len(ROOMS) + 1, answers)
        for i, (room, number) in enumerate(ROOMS.items()):
            with self.subTest(door="fias", room=room):
                self.assertIn("|ASOK|CTkey written, card no %s|" % number, answers[2 * i])
                self.assertIn("|ASOK|CTcard no %s|" % number, answers[2 * i + 1])
                self.assertIn("|RN%s|" % room, answers[2 * i + 1])
            with self.subTest(door="api", room=room):
                status, _, issued = self.site.request("POST", "/v1/keys", dict(KEY, room=room), token=self.token)
                self.assertEqual((status, issued["cardNo"]), (201, number), issued)
                status, _, card = self.site.request("GET", "/v1/encoders/1/card", token=self.token)
                self.assertEqual((status, card["cardNo"], card["room"]), (200, number, room), card)
        # The read's log line gives that number too, whichever door read.
        self.assertEqual(self.site.log().count("读卡成功，卡号为：2700080715"), 2)

        # FIAS failed on encoder 2: its one state says so to the API, and to /metrics.
        self.assertIn("|ASNG|CTcard write failed on encoder 2|", answers[-1])
        states = self.encoders()
        self.assertEqual(states["1"], ("idle", None))
        self.assertEqual(states["2"][0], "failing")
        self.assertIn("编码器端口不存在", states["2"][1])
        status, _, metrics = self.site.request("GET", "/metrics", token=self.token)
        self.assertIn('korvane_encoder_state{encoder="2",port="COM9",state="failing"} 1', metrics)

        # XML fails on encoder 1, the API succeeds on it, then fails over HTTPS.
        self.site.sim.remove_card()
        self.assertIn("发卡失败", self.site.xml(xml_issue("81")))
        self.assertEqual(self.encoders()["1"], ("failing", "编码器上没有卡或卡无法读取"))
        self.site.sim.lay_blank_card()
        self.assertEqual(self.site.request("POST", "/v1/keys", dict(KEY, room="2781"), token=self.token)[0], 201)
        self.assertEqual(self.encoders()["1"], ("idle", None))
        self.site.sim.remove_card()
        status, _, problem = self.site.request("POST", "/v1/keys", dict(KEY, room="2782"), token=self.token)
        self.assertEqual((status, problem["type"]), (502, "about:blank"), problem)
        self.assertEqual(self.encoders()["1"], ("failing", "编码器上没有卡或卡无法读取"))

        # The failed write over HTTPS ends as every door's: the room line, its reason, then the answer.
        texts = log_texts(self.site.log())
        at = texts.index("房间(2782)发卡失败")
        self.assertEqual(texts[at + 1], "失败原因: 编码器上没有卡或卡无法读取")
        self.assertTrue(texts[at + 2].startswith("API发送: 502 "), texts[at:at + 3])
        self.assertEqual(texts[at + 3], "完成一次操作")
        # Every failed write has its reason, whatever door started it.
        failed = [i for i, text in enumerate(texts) if re.match(r"房间\(\d+\)发卡失败$", text)]
        self.assertEqual(len(failed), 3)  # FIAS, XML, API
        for i in failed:
            self.assertTrue(texts[i + 1].startswith("失败原因: "), texts[i:i + 2])


class UnknownOutcomeTest(unittest.TestCase):
    def test_a_write_without_an_answer_says_a_card_may_have_been_written(self):
        folder = tempfile.mkdtemp(prefix="korvane-doors-")
        pms = FiasPms(folder, "KR|KC1|WS1|RN2781|KTN|GA080715|GD080716|\nanswers\n")
        # Slower than the driver waits: every exchange goes unanswered.
        site = Site(latency_ms=1500, driver_timeout_ms=600, ini=pms.ini())
        try:
            self.assertEqual(pms.wait(60), 0, pms.output())
            text = "card write outcome unknown on encoder 1: no answer after the write was sent, " \
                   "a card may have been written"
            self.assertIn("|ASNG|CT%s|" % text, pms.answers()[0])
            token = site.token("pms", "keys:write")
            status, _, problem = site.request("POST", "/v1/keys", dict(KEY, room="2781"), token=token)
            self.assertEqual((status, problem["type"], problem["detail"]),
                             (504, "urn:korvane:problem:card-write-outcome-unknown", text), problem)
            # Logged as before: the unknown outcome, then the reason after the room line.
            texts = log_texts(site.log())
            self.assertEqual(texts.count("写卡结果未知: 编码器未及时应答，无法确认卡是否已写入"), 2)
            self.assertEqual(sum(t.startswith("失败原因: 编码器没有应答") for t in texts), 2)
            self.assertEqual(site.stop(), 0, site.output())
        finally:
            pms.wait(30)
            site.close()
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
