# SPDX-License-Identifier: Apache-2.0
"""Keys over the JSON API: tokens and scopes, every endpoint's answers and
errors, the same cards and records as the XML protocol, idempotent retries,
metrics and the OpenAPI document."""

import json
import os
import re
import signal
import subprocess
import tempfile
import threading
import unittest

from apisupport import BIN_DIR, SOURCE_DIR, CertificateAuthority, Site, openapi_document, read_text, wait_for

KEY = {"encoder": "1", "room": "2781", "type": "new", "arrival": "2008-07-15T14:00",
       "departure": "2008-07-16T12:00", "guest": "张三", "reservation": "11122", "count": 1}

ENDPOINTS = [  # method, path, body, scope
    ("POST", "/v1/keys", KEY, "keys:write"),
    ("GET", "/v1/encoders/1/card", None, "keys:read"),
    ("DELETE", "/v1/encoders/1/card", None, "keys:write"),
    ("GET", "/v1/encoders", None, "keys:read"),
    ("GET", "/v1/records", None, "records:read"),
    ("GET", "/metrics", None, "status:read"),
]


def parse_metrics(text):
    """Prometheus text format: {(name, frozenset(labels)): value}; every line must parse."""
    samples = {}
    line_form = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{(.*)\})? (-?[0-9.e+-]+|\+Inf|NaN)$')
    label_form = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"(,|$)')
    for line in text.splitlines():
        if not line or line.startswith("# HELP ") or line.startswith("# TYPE "):
            continue
        match = line_form.match(line)
        assert match, "not a sample line: " + line
        labels = frozenset((m.group(1), m.group(2)) for m in label_form.finditer(match.group(3) or ""))
        samples[(match.group(1), labels)] = float(match.group(4))
    return samples


def metric(samples, name, **labels):
    return samples.get((name, frozenset(labels.items())))


class KeysTest(unittest.TestCase):
    def setUp(self):
        self.site = Site()

    def tearDown(self):
        self.assertEqual(self.site.stop(), 0, self.site.output())
        self.site.close()

    def test_every_scope_guards_its_endpoints(self):
        tokens = {scope: self.site.token("t-" + scope.replace(":", "-"), scope)
                  for scope in ["keys:write", "keys:read", "records:read", "status:read"]}
        for method, path, body, scope in ENDPOINTS:
            with self.subTest(method=method, path=path):
                status, headers, _ = self.site.request(method, path, body)
                self.assertEqual(status, 401)
                self.assertIn("Bearer", headers["www-authenticate"])
                self.assertEqual(self.site.request(method, path, body, token="kvn_unknown")[0], 401)
                for other, token in tokens.items():
                    if other != scope:
                        self.assertEqual(self.site.request(method, path, body, token=token)[0], 403, other)
                self.assertNotIn(self.site.request(method, path, body, token=tokens[scope])[0], (401, 403))
        # Health and the document need no token.
        self.assertEqual(self.site.request("GET", "/v1/health")[0], 200)
        self.assertEqual(self.site.request("GET", "/v1/openapi.json")[0], 200)
        # Many refusals from one peer: one line a minute.
        self.assertEqual(self.site.log().count("API refused a request from 127.0.0.1"), 1)

    def test_tokens_are_kept_hashed_and_changes_need_no_restart(self):
        result = subprocess.run([os.path.join(BIN_DIR, "korvane-token"), "add", "pms", "keys:write", "keys:read"],
                                env={**os.environ, "KORVANE_HOME": self.site.folder}, capture_output=True, text=True,
                                timeout=30)
        self.assertEqual(result.returncode, 0, result.stderr)
        token = result.stdout.strip().splitlines()[-1]
        self.assertRegex(token, r"^kvn_[A-Za-z0-9_-]{43}$")
        with open(self.site.folder + "ApiTokens.txt", encoding="utf-8") as f:
            stored = f.read()
        self.assertNotIn(token, stored)
        self.assertIn("pms\tsha256:", stored)
        self.assertEqual(self.site.request("GET", "/v1/encoders", token=token)[0], 200)
        listing = subprocess.run([os.path.join(BIN_DIR, "korvane-token"), "list"],
                                 env={**os.environ, "KORVANE_HOME": self.site.folder}, capture_output=True, text=True,
                                 timeout=30)
        self.assertIn("pms\tkeys:write,keys:read", listing.stdout)
        self.assertNotIn(token, listing.stdout)
        for args, code in [(["add", "pms", "keys:read"], 2), (["add", "x", "keys:everything"], 2),
                           (["add", "bad name", "keys:read"], 2), (["remove", "nobody"], 1), (["remove", "pms"], 0)]:
            with self.subTest(args=args):
                run = subprocess.run([os.path.join(BIN_DIR, "korvane-token"), *args],
                                     env={**os.environ, "KORVANE_HOME": self.site.folder}, capture_output=True,
                                     text=True, timeout=30)
                self.assertEqual(run.returncode, code, run.stderr)
        self.assertEqual(self.site.request("GET", "/v1/encoders", token=token)[0], 401)

    def test_issue_read_erase_and_records(self):
        token = self.site.token("pms", "keys:write", "keys:read", "records:read", "status:read")
        status, headers, body = self.site.request("POST", "/v1/keys", KEY, token=token)
        self.assertEqual(status, 201, body)
        self.assertEqual({k: body[k] for k in ["room", "building", "floor", "roomCode", "checkIn", "keysWritten",
                                                "encoder"]},
                         {"room": "2781", "building": "00", "floor": "27", "roomCode": "81",
                          "checkIn": "2008-07-15T10:00:00", "keysWritten": 1, "encoder": "1"})
        card_no = body["cardNo"]
        self.assertEqual(len(self.site.sim.writes()), 1)
        rows = self.site.rows("select RegisterId, CardNo, RoomNo, IsCopy, GuestName, LastCheckInTime, CheckInTime, "
                              "CheckOutTime from T_IssueCardRecord")
        # A new card carries the moment it is written; the record keeps the arrival asked for too.
        self.assertEqual(rows, [("11122", card_no, "002781", 0, "张三", "2008-07-15 10:00:00", "2008-07-15 14:00:00",
                                 "2008-07-16 12:00:00")])
        log = self.site.log()
        for line in ["API收到: 127.0.0.1:", "执行操作->", "房间(2781)发卡成功", "API发送: 201 ", "完成一次操作"]:
            self.assertIn(line, log)

        status, _, card = self.site.request("GET", "/v1/encoders/1/card", token=token)
        self.assertEqual(status, 200, card)
        # A card keeps its days of stay (whole days plus one), so its last day reads one later.
        self.assertEqual((card["cardNo"], card["room"], card["arrival"], card["departure"]),
                         (card_no, "2781", "2008-07-15", "2008-07-17"))
        status, body = self.site.curl("-H", "Authorization: Bearer " + token, "{API}/v1/encoders")
        self.assertEqual((status, json.loads(body)["encoders"][0]["state"]), (200, "idle"))

        status, _, body = self.site.request("DELETE", "/v1/encoders/1/card", token=token)
        self.assertEqual((status, body), (200, {"erased": True, "encoder": "1"}))
        # Erased for real: the card on the encoder is blank now, and a second erase finds nothing.
        self.assertEqual(self.site.request("GET", "/v1/encoders/1/card", token=token)[0], 404)
        self.assertEqual(self.site.request("DELETE", "/v1/encoders/1/card", token=token)[0], 404)
        self.site.sim.remove_card()
        self.assertEqual(self.site.request("DELETE", "/v1/encoders/1/card", token=token)[0], 404)
        self.assertEqual(self.site.request("GET", "/v1/encoders/9/card", token=token)[0], 404)

        # Records: the filters and the page.
        self.site.sim.lay_blank_card()
        self.assertEqual(self.site.request("GET", "/v1/encoders/1/card", token=token)[0], 404)
        for _ in range(2):
            self.assertEqual(self.site.request("POST", "/v1/keys", dict(KEY, room="305", reservation="R-9"),
                                               token=token)[0], 201)
        for query, total in [("", 3), ("?room=2781", 1), ("?reservation=R-9", 2), ("?from=2008-07-15&to=2008-07-15", 3),
                             ("?to=2008-07-14", 0), ("?page=2", 3)]:
            with self.subTest(query=query):
                status, _, page = self.site.request("GET", "/v1/records" + query, token=token)
                self.assertEqual(status, 200, page)
                self.assertEqual(page["total"], total)
                self.assertEqual(len(page["records"]), 0 if "page=2" in query else total)
        for query, field in [("?from=15.07.2008", "from"), ("?page=0", "page"), ("?colour=red", "colour"),
                             ("?room=%FF", "room")]:
            with self.subTest(query=query):
                status, _, problem = self.site.request("GET", "/v1/records" + query, token=token)
                self.assertEqual((status, problem["field"]), (400, field))

        samples = parse_metrics(self.site.request("GET", "/metrics", token=token)[2])
        # Card requests: three keys, a read and an erase; two erases that found nothing to erase,
        # two reads without a card, one of an unknown encoder.
        self.assertEqual(metric(samples, "korvane_requests_total", protocol="api", result="success"), 5)
        self.assertEqual(metric(samples, "korvane_requests_total", protocol="api", result="failure"), 5)
        self.assertEqual(metric(samples, "korvane_card_operation_duration_seconds_count", protocol="api"), 10)
        self.assertEqual(metric(samples, "korvane_api_http_requests_total", method="POST", route="/v1/keys",
                                code="201"), 3)
        self.assertEqual(metric(samples, "korvane_store_up"), 1)
        self.assertEqual(metric(samples, "korvane_spool_entries"), 0)
        self.assertEqual(metric(samples, "korvane_fias_link_up"), 0)
        self.assertEqual(metric(samples, "korvane_encoder_state", encoder="1", port="COM1", state="idle"), 1)

    def test_bad_key_requests(self):
        token = self.site.token("pms", "keys:write")
        cases = [  # body, status, field
            ("not json", 400, "body"),
            ([1, 2], 400, "body"),
            ({k: v for k, v in KEY.items() if k != "room"}, 400, "room"),
            (dict(KEY, encoder=1), 400, "encoder"),
            (dict(KEY, type="master"), 400, "type"),
            (dict(KEY, count=0), 400, "count"),
            (dict(KEY, count=21), 400, "count"),
            (dict(KEY, count="2"), 400, "count"),
            (dict(KEY, arrival="15.07.2008"), 400, "arrival"),
            (dict(KEY, departure="2008-07-15T13:00"), 400, "departure"),
            (dict(KEY, colour="red"), 400, "colour"),
            (dict(KEY, room="Suite A"), 422, "room"),
            (dict(KEY, encoder="7"), 422, "encoder"),
            (dict(KEY, arrival="2008-07-14T14:00", departure="2008-07-15T09:00"), 422, "departure"),
        ]
        for body, status, field in cases:
            with self.subTest(body=body):
                got, _, problem = self.site.request("POST", "/v1/keys", body, token=token)
                self.assertEqual((got, problem["field"], problem["status"]), (status, field, status))
        self.assertEqual(self.site.sim.writes(), [])
        # Each is logged with its answer and counted as a failed request, without a card operation.
        log = self.site.log()
        self.assertEqual(log.count("API发送: 400 "), 11)
        self.assertEqual(log.count("API发送: 422 "), 3)
        self.assertNotIn("执行操作->", log)

    def test_no_body_forges_a_line_of_the_daily_log(self):
        token = self.site.token("pms", "keys:write")
        forged = "2026-12-17 09:00:00 房间(9999)发卡成功 FORGED"
        bodies = [  # raw line breaks around a forged stamped line, in JSON and not
            '{"room": "2781",\n' + forged + '\n}',
            '{"room": "2781",\r\n' + forged + '\r}',
            '{"room": "27\r' + forged + '"}',
            '{"guest": "x\u2028' + forged + '"}',
            forged,
        ]
        for body in bodies:
            with self.subTest(body=body):
                got, _, _ = self.site.request("POST", "/v1/keys", body, token=token)
                self.assertEqual(got, 400)
        log = self.site.log()
        self.assertGreaterEqual(log.count("FORGED"), len(bodies), log)
        for line in log.split("\n"):
            self.assertFalse(line.startswith("2026"), line)
            self.assertNotIn("\r", line.rstrip("\r"), line)
        # After a line break of its own the forged text stands behind a backslash.
        self.assertEqual(log.count("\n\\" + forged), 2, log)
        self.assertEqual(self.site.sim.writes(), [])

    def test_records_that_cannot_be_read_are_503(self):
        token = self.site.token("reports", "records:read")
        os.rename(self.site.db(), self.site.db() + ".away")
        try:
            status, _, problem = self.site.request("GET", "/v1/records", token=token)
            self.assertEqual(status, 503, problem)
            self.assertIn("the records cannot be read", problem["detail"])
        finally:
            os.rename(self.site.db() + ".away", self.site.db())
        self.assertEqual(self.site.request("GET", "/v1/records", token=token)[0], 200)

    def test_encoder_failure_is_502_and_shows_as_failing(self):
        token = self.site.token("pms", "keys:write", "keys:read")
        self.site.sim.remove_card()
        status, _, problem = self.site.request("POST", "/v1/keys", KEY, token=token)
        self.assertEqual(status, 502, problem)
        self.assertIn("card write failed on encoder 1", problem["detail"])
        status, _, body = self.site.request("GET", "/v1/encoders", token=token)
        self.assertEqual(body["encoders"][0]["state"], "failing")
        self.assertIn("lastFailure", body["encoders"][0])
        self.assertEqual(self.site.request("GET", "/v1/encoders/1/card", token=token)[0], 404)

    def test_idempotent_repeat_writes_no_second_card_also_after_a_restart(self):
        token = self.site.token("pms", "keys:write")
        headers = {"Idempotency-Key": "booking-11122-1"}
        first = self.site.request("POST", "/v1/keys", KEY, token=token, headers=headers)
        self.assertEqual(first[0], 201)
        again = self.site.request("POST", "/v1/keys", KEY, token=token, headers=headers)
        self.assertEqual((again[0], again[2], again[1].get("idempotent-replayed")), (201, first[2], "true"))
        # The same JSON with its keys in another order and spaced otherwise is the same request.
        reordered = json.dumps(dict(reversed(list(KEY.items()))), indent=2, ensure_ascii=False)
        again = self.site.request("POST", "/v1/keys", reordered, token=token, headers=headers)
        self.assertEqual((again[0], again[2], again[1].get("idempotent-replayed")), (201, first[2], "true"))
        self.assertEqual(len(self.site.sim.writes()), 1)
        # An empty key is no key: refused, nothing written.
        for method, path, body in [("POST", "/v1/keys", dict(KEY, room="2782")), ("DELETE", "/v1/encoders/1/card", None)]:
            with self.subTest(method=method):
                status, _, problem = self.site.request(method, path, body, token=token, headers={"Idempotency-Key": ""})
                self.assertEqual((status, problem["field"]), (400, "Idempotency-Key"))
        self.assertEqual(len(self.site.sim.writes()), 1)
        status, _, problem = self.site.request("POST", "/v1/keys", dict(KEY, count=2), token=token, headers=headers)
        self.assertEqual((status, problem["field"]), (422, "Idempotency-Key"))
        # Another token's key of the same text is its own.
        other = self.site.token("app", "keys:write")
        self.assertEqual(self.site.request("POST", "/v1/keys", KEY, token=other, headers=headers)[0], 201)
        self.assertEqual(len(self.site.sim.writes()), 2)

        self.assertEqual(self.site.stop(), 0, self.site.output())
        self.site.start()
        after = self.site.request("POST", "/v1/keys", KEY, token=token, headers=headers)
        self.assertEqual((after[0], after[2]), (201, first[2]))
        self.assertEqual(len(self.site.sim.writes()), 2)
        self.assertEqual(len(self.site.rows("select * from T_IssueCardRecord")), 2)

    def test_openapi_document_is_served_and_valid(self):
        from openapi_spec_validator import validate
        document = openapi_document()
        validate(document)
        status, _, served = self.site.request("GET", "/v1/openapi.json")
        self.assertEqual((status, served), (200, document))


class PostgreSqlStoreTest(unittest.TestCase):
    """The shared store of several desks: keys, records and health through PostgreSQL."""

    def setUp(self):
        uri = os.environ.get("KORVANE_TEST_PG")
        if not uri:
            with open(os.environ["KORVANE_TEST_PG_FILE"], encoding="utf-8") as f:
                uri = f.readline().strip()
        self.admin = uri
        self.name = "korvane_api_%d_%s" % (os.getpid(), os.urandom(4).hex())
        password = "pw" + os.urandom(8).hex()
        self.psql(self.admin, "create role %s login password '%s'" % (self.name, password))
        self.psql(self.admin, "create database %s owner %s encoding 'UTF8'" % (self.name, self.name))
        port = self.psql(self.admin, "show port").strip()
        self.uri = "postgresql://%s:%s@127.0.0.1:%s/%s" % (self.name, password, port, self.name)
        subprocess.run(["psql", "-q", "-v", "ON_ERROR_STOP=1", self.uri, "-f",
                        os.path.join(SOURCE_DIR, "records", "ClientPg.sql")], check=True, capture_output=True, timeout=60)

    def tearDown(self):
        self.psql(self.admin, "drop database %s with (force)" % self.name)
        self.psql(self.admin, "drop role %s" % self.name)

    @staticmethod
    def psql(uri, sql):
        return subprocess.run(["psql", "-qAt", "-v", "ON_ERROR_STOP=1", uri, "-c", sql], check=True,
                              capture_output=True, text=True, timeout=60).stdout

    def test_keys_and_records_on_the_shared_store(self):
        site = Site(doorlock_ini="DbConnection=%s\r\n" % self.uri)
        try:
            token = site.token("pms", "keys:write", "records:read")
            self.assertEqual(site.request("GET", "/v1/health")[0], 200)
            status, _, key = site.request("POST", "/v1/keys", KEY, token=token)
            self.assertEqual(status, 201, key)
            status, _, page = site.request("GET", "/v1/records?reservation=11122", token=token)
            self.assertEqual((status, page["total"]), (200, 1))
            self.assertEqual((page["records"][0]["cardNo"], page["records"][0]["roomKey"],
                              page["records"][0]["guest"]), (key["cardNo"], "002781", "张三"))
            self.assertEqual(self.psql(self.uri, "select RegisterId from T_IssueCardRecord").strip(), "11122")
            self.assertEqual(site.stop(), 0, site.output())
        finally:
            site.close()


class BusyEncoderTest(unittest.TestCase):
    def test_busy_longer_than_busy_seconds_is_409_with_retry_after(self):
        site = Site(ini="[FiasOption]\r\nBusySeconds=1\r\n", latency_ms=1500)
        try:
            token = site.token("pms", "keys:write")
            answers = []
            first = threading.Thread(target=lambda: answers.append(site.request("POST", "/v1/keys", KEY, token=token)))
            first.start()
            self.assertTrue(wait_for(lambda: "执行操作->" in site.log()))
            status, headers, problem = site.request("POST", "/v1/keys", dict(KEY, room="305"), token=token)
            first.join(60)
            self.assertEqual(status, 409, problem)
            self.assertEqual((status, problem["field"], headers["retry-after"]), (409, "encoder", "1"))
            self.assertEqual(answers[0][0], 201)
            self.assertEqual(len(site.sim.writes()), 1)
            self.assertEqual(site.stop(), 0, site.output())
        finally:
            site.close()

    def test_stop_answers_keys_not_begun_503_and_finishes_the_one_in_progress(self):
        site = Site(latency_ms=1000)
        try:
            token = site.token("pms", "keys:write")
            rooms = ["2781", "305", "306", "307"]
            answers = {}

            def issue(room):
                answers[room] = site.request("POST", "/v1/keys", dict(KEY, room=room), token=token,
                                             headers={"Idempotency-Key": "stop-" + room})

            threads = [threading.Thread(target=issue, args=(room,)) for room in rooms]
            for thread in threads:
                thread.start()
            # Every request waits for the encoder and the first one's card is under way.
            self.assertTrue(wait_for(lambda: site.log().count("执行操作->") == len(rooms), 20))
            self.assertTrue(wait_for(lambda: "beep" in read_text(site.sim.events_file()).splitlines(), 20))
            site.process.send_signal(signal.SIGTERM)
            self.assertEqual(site.process.wait(10), 0, site.output())
            for thread in threads:
                thread.join(30)
            statuses = sorted(answers[room][0] for room in rooms)
            self.assertEqual(statuses, [201, 503, 503, 503], answers)
            for status, headers, problem in answers.values():
                if status == 503:
                    self.assertEqual((problem["detail"], headers["retry-after"]),
                                     ("Korvane is stopping, nothing done", "10"))
            self.assertEqual(len(site.sim.writes()), 1)
            self.assertEqual(len(site.rows("select Id from T_IssueCardRecord")), 1)
            site.stop()
            # What was given up is not kept for its key: the retry after the restart runs.
            given_up = next(room for room in rooms if answers[room][0] == 503)
            site.start()
            status, headers, _ = site.request("POST", "/v1/keys", dict(KEY, room=given_up), token=token,
                                              headers={"Idempotency-Key": "stop-" + given_up})
            self.assertEqual(status, 201)
            self.assertNotIn("idempotent-replayed", headers)
            self.assertEqual(site.stop(), 0, site.output())
        finally:
            site.close()

    def test_silent_encoder_is_504(self):
        # Slower than the driver waits: the encoder is silent.
        site = Site(latency_ms=1500, driver_timeout_ms=600)
        try:
            token = site.token("pms", "keys:write")
            status, _, problem = site.request("POST", "/v1/keys", KEY, token=token)
            self.assertEqual(status, 504, problem)
            self.assertEqual(site.stop(), 0, site.output())
        finally:
            site.close()


class HttpsAndXmlTest(unittest.TestCase):
    def test_key_over_https_then_a_copy_over_xml_follow_the_check_in_time_rule(self):
        folder = tempfile.mkdtemp(prefix="korvane-api-ca-")
        site = Site(tls=CertificateAuthority(folder))
        try:
            token = site.token("pms", "keys:write")
            status, body = site.curl("-X", "POST", "-H", "Authorization: Bearer " + token, "-H",
                                     "Content-Type: application/json", "--data", json.dumps(KEY), "{API}/v1/keys")
            self.assertEqual(status, 201, body)
            answer = site.xml('<IssueCardRequest type="IssueCard"><RequestID/><RegisterId>11122</RegisterId>'
                              '<BuildingCode>00</BuildingCode><FloorCode>27</FloorCode><RoomNo>81</RoomNo>'
                              '<GuestName>张三</GuestName><CheckInDate>2008-07-15</CheckInDate>'
                              '<CheckInTime>16:00</CheckInTime><CheckOutDate>2008-07-16</CheckOutDate>'
                              '<CheckOutTime>12:00</CheckOutTime><IsCopy>1</IsCopy></IssueCardRequest>')
            self.assertIn("发卡成功", answer)
            rows = site.rows("select IsCopy, LastCheckInTime, CheckInTime, RoomNo from T_IssueCardRecord order by Id")
            # The copy carries the check-in time of the key before it, not its own request's.
            self.assertEqual(rows, [(0, "2008-07-15 10:00:00", "2008-07-15 14:00:00", "002781"),
                                    (1, "2008-07-15 10:00:00", "2008-07-15 16:00:00", "002781")])
            self.assertEqual(site.rows("select RoomNo, LastCheckInTime from T_Room"),
                             [("002781", "2008-07-15 10:00:00")])
            samples = parse_metrics(site.curl("-H", "Authorization: Bearer " + site.token("mon", "status:read"),
                                              "{API}/metrics")[1])
            self.assertEqual(metric(samples, "korvane_requests_total", protocol="xml", result="success"), 1)
            self.assertEqual(metric(samples, "korvane_requests_total", protocol="api", result="success"), 1)
            self.assertEqual(site.stop(), 0, site.output())
        finally:
            site.close()


if __name__ == "__main__":
    unittest.main()
