# SPDX-License-Identifier: Apache-2.0
"""One key request, three doors: the same good and bad key requests sent through the
XML listener, a FIAS link and the JSON API of one Korvane (korvaned) with encoder-sim.
Every door must refuse the same requests for the same field and failure kind, each in
its own protocol's words, and a refused request never reaches the encoder or the store.

The table has one row per request and door; a new door's case is one more row."""

import socket
import unittest

from apisupport import Site

STX, ETX = b"\x02", b"\x03"

# A new key for room 2781 from today (the fixed clock's 2008-07-15) to tomorrow at 12:00.
GOOD = {"room": "2781", "type": "new", "arrival": "2008-07-15", "departure": "2008-07-16T12:00",
        "guest": "Zhang San", "reservation": "11122", "count": 1}

OK = "ok"
ANY_FIELD = "*"  # a door that names no field: any expected field matches
ALL = ("xml", "fias", "api")
# Rooms only FIAS and the API name through the room map; the XML IssueCard takes its
# texts as sent and its dates in any order, as documented: those cases are theirs.
MAPPED = ("fias", "api")


def key(**changes):
    return dict(GOOD, **changes)


CASES = [  # name, the key request, what every door of doors must answer (OK or (field, kind))
    ("good", key(), OK, ALL),
    ("a copy of four keys", key(type="duplicate", count=4), OK, MAPPED),
    ("beyond what a card holds", key(departure="2064-01-02T12:00"), ("departure", "beyond_card"), ALL),
    ("the last day a card holds", key(departure="2063-12-30T12:00"), OK, ALL),
    ("a stay that is over", key(arrival="2008-07-13", departure="2008-07-14T12:00"),
     ("departure", "stay_over"), ALL),
    ("unreadable departure", key(departure="2008-13-40T12:00"), ("departure", "unreadable"), ALL),
    ("unreadable arrival", key(arrival="2008-02-30"), ("arrival", "unreadable"), ALL),
    ("departure before arrival", key(arrival="2008-07-20", departure="2008-07-18T12:00"),
     ("departure", "not_after_arrival"), MAPPED),
    ("unknown room", key(room="Suite"), ("room", "unknown_room"), MAPPED),
    ("unknown key type", key(type="master"), ("type", "unsupported"), MAPPED),
    ("too many keys", key(count=21), ("count", "unsupported"), MAPPED),
    ("guest with a control character", key(guest="a\x01b"), ("guest", "control_character"), MAPPED),
    ("guest with a line feed", key(guest="a\nb"), ("guest", "control_character"), MAPPED),
    ("guest too long", key(guest="G" * 256), ("guest", "too_long"), MAPPED),
    ("reservation with a control character", key(reservation="1\x1f2"), ("reservation", "control_character"),
     MAPPED),
    ("guest with a NUL", key(guest="a\x00b"), ("guest", "control_character"), ("api",)),
    ("reservation with a NUL", key(reservation="1\x002"), ("reservation", "control_character"), ("api",)),
    ("guest null", key(guest=None), ("guest", "not_a_string"), ("api",)),
]
ROWS = [(name, door, request, expected) for name, request, expected, doors in CASES for door in doors]

# The failure kinds as each door words them: (pattern in the answer or log, kind), first match.
KINDS = [
    ("beyond what a card can hold", "beyond_card"), ("超出卡能保存的范围", "beyond_card"),
    ("is past", "stay_over"), ("is already past", "stay_over"), ("退房时间已过", "stay_over"),
    ("unreadable", "unreadable"), ("is not yyyy-mm-ddThh:mm", "unreadable"),
    ("before arrival", "not_after_arrival"), ("is not after arrival", "not_after_arrival"),
    ("unknown room", "unknown_room"), ("not supported", "unsupported"), ("is new or duplicate", "unsupported"),
    ("not 1 to", "unsupported"), ("whole number from 1 to", "unsupported"),
    ("control character", "control_character"), ("longer than", "too_long"), ("is not a string", "not_a_string"),
]
FIAS_FIELDS = {"RN": "room", "KT": "type", "GA": "arrival", "GD": "departure", "DT": "departure", "K#": "count",
               "GN": "guest", "G#": "reservation"}


def kind_of(text):
    for pattern, kind in KINDS:
        if pattern in text:
            return kind
    return "unknown: " + text


class FiasPms:
    """The PMS end of a FIAS link: listens, starts the link when Korvane connects, then
    sends one record at a time and waits for its answer."""

    def __init__(self):
        self.server = socket.socket()
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(1)
        self.server.settimeout(30)
        self.port = self.server.getsockname()[1]
        self.link = None
        self.pending = b""

    def start(self):
        self.link, _ = self.server.accept()
        self.link.settimeout(30)
        self.send("LS|DA080715|TI100000|")
        while not self.receive().startswith("LA|"):
            pass

    def send(self, text):
        self.link.sendall(STX + text.encode("utf-8") + ETX)

    def receive(self):
        while ETX not in self.pending:
            chunk = self.link.recv(4096)
            if not chunk:
                raise RuntimeError("the FIAS link closed")
            self.pending += chunk
        frame, _, self.pending = self.pending.partition(ETX)
        return frame.lstrip(STX).decode("utf-8")

    def exchange(self, text):
        """Sends a record; the fields of its KA."""
        self.send(text)
        while True:
            answer = self.receive()
            if answer.startswith("KA|"):
                return {field[:2]: field[2:] for field in answer.split("|")[1:] if field}

    def close(self):
        for s in (self.link, self.server):
            if s is not None:
                s.close()


def fias_date(text):
    return text[2:4] + text[5:7] + text[8:10]


class KeyDoorsTest(unittest.TestCase):
    def setUp(self):
        self.pms = FiasPms()
        self.site = Site(ini="[FiasOption]\r\nEnabled=1\r\nPort=%d\r\n" % self.pms.port)
        self.pms.start()
        self.token = self.site.token("pms", "keys:write")

    def tearDown(self):
        self.pms.close()
        self.assertEqual(self.site.stop(), 0, self.site.output())
        self.site.close()

    # Each door sends the key request and words its answer as OK or (field, kind).

    def xml(self, request):
        departure_date, _, departure_time = request["departure"].partition("T")
        children = ["", request["reservation"], "00", "27", "81", request["guest"], request["arrival"], "00:00",
                    departure_date, departure_time or "12:00", "1" if request["type"] == "duplicate" else "0"]
        text = "<IssueCardRequest type=\"IssueCard\">%s</IssueCardRequest>" % "".join(
            "<C%d>%s</C%d>" % (i, value, i) for i, value in enumerate(children))
        before = len(self.site.log())
        answer = self.site.xml(text)
        if answer == "":
            # The documented answer to a date that cannot be read: the connection closes,
            # naming no field (ANY_FIELD).
            return ANY_FIELD, "unreadable"
        if "<ResultCode>200</ResultCode>" in answer:
            return OK
        self.assertIn("<ResultCode>500</ResultCode><ResultMessage>发卡失败</ResultMessage><CardNo>0</CardNo>", answer)
        # XML words no field: the daily log's reason says which rule refused it.
        return "departure", kind_of(self.site.log()[before:])

    def fias(self, request):
        departure_date, _, departure_time = request["departure"].partition("T")
        fields = ["WS1", "KC1", "RN" + request["room"], "KT" + {"new": "N", "duplicate": "D"}.get(request["type"], "X"),
                  "GA" + fias_date(request["arrival"]), "GD" + fias_date(departure_date),
                  "DT" + departure_time.replace(":", ""), "G#" + request["reservation"], "GN" + request["guest"],
                  "K#%d" % request["count"]]
        answer = self.pms.exchange("KR|" + "|".join(fields) + "|")
        if answer["AS"] == "OK":
            return OK
        self.assertEqual(answer["AS"], "UR", answer)
        return FIAS_FIELDS[answer["CT"][:2]], kind_of(answer["CT"])

    def api(self, request):
        body = dict(request, encoder="1")
        if "T" not in body["arrival"]:
            body["arrival"] += "T00:00"
        status, _, problem = self.site.request("POST", "/v1/keys", body, token=self.token)
        if status == 201:
            return OK
        self.assertIn(status, (400, 422), problem)
        return problem["field"], kind_of(problem["detail"])

    def test_the_same_requests_get_the_same_answers_on_every_door(self):
        for name, door, request, expected in ROWS:
            with self.subTest(case=name, door=door):
                events = len(self.site.sim.events())
                records = self.site.rows("select count(*) from T_IssueCardRecord")[0][0]
                got = getattr(self, door)(request)
                if got != OK and got[0] == ANY_FIELD and expected != OK:
                    got = (expected[0], got[1])
                self.assertEqual(got, expected)
                if expected == OK:
                    self.assertGreater(len(self.site.sim.events()), events)
                    self.assertGreater(self.site.rows("select count(*) from T_IssueCardRecord")[0][0], records)
                else:
                    # Refused by the check: no encoder command, no record.
                    self.assertEqual(len(self.site.sim.events()), events)
                    self.assertEqual(self.site.rows("select count(*) from T_IssueCardRecord")[0][0], records)
        # A refused request never marks the encoder failing.
        status, _, encoders = self.site.request("GET", "/v1/encoders", token=self.site.token("ops", "keys:read"))
        self.assertEqual((status, [e["state"] for e in encoders["encoders"]]), (200, ["idle"]))


if __name__ == "__main__":
    unittest.main()
