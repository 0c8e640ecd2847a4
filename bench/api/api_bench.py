#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""JSON API benchmark (run by hand; figures in docs/PERFORMANCE.md).

1. A new key through HTTPS (one kept-alive TLS connection, POST /v1/keys) against
   the same key through the XML protocol (one TCP connection per request, as a PMS
   does), with encoder-sim answering at once and after 300 ms per command.
2. A fresh TLS 1.3 connection per request (its handshake, POST /v1/keys or
   GET /v1/health, the whole answer read), encoder answering at once.
3. 1,000 idle kept-alive TLS connections: Korvane's resident memory before, with
   them and after they closed, and the time of a fresh request (a new TLS
   connection and one GET /v1/health) while they are held.

    bench/api/api_bench.py [BIN_DIR] [REQUESTS_AT_0_MS] [REQUESTS_AT_300_MS] [IDLE] [tls]

With "tls" last, only parts 2 and 3 run.

BIN_DIR defaults to build/bin (the Release build). Both store switches are on.
"""

import datetime
import json
import os
import resource
import socket
import ssl
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "api"))
os.environ.setdefault("KORVANE_SOURCE_DIR", ROOT)
os.environ["KORVANE_BIN_DIR"] = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "bin"))

import apisupport  # noqa: E402  (after the paths)
from apisupport import CertificateAuthority, Site  # noqa: E402

apisupport.BIN_DIR = os.environ["KORVANE_BIN_DIR"]
FAST = int(sys.argv[2]) if len(sys.argv) > 2 else 300
SLOW = int(sys.argv[3]) if len(sys.argv) > 3 else 15
IDLE = int(sys.argv[4]) if len(sys.argv) > 4 else 1000
TLS_ONLY = len(sys.argv) > 5 and sys.argv[5] == "tls"
OPEN_ACCESS = "MaxConnections=0\r\nMaxConnectionsPerPeer=0\r\n"


def percentile(values, p):
    """The nearest rank, as bench/BenchSupport.h."""
    ordered = sorted(values)
    rank = max(1, -(-len(ordered) * p // 100))
    return ordered[int(rank) - 1]


def key_body(room):
    today = datetime.date.today()
    return {"encoder": "1", "room": room, "type": "new", "arrival": today.isoformat() + "T00:00",
            "departure": (today + datetime.timedelta(days=1)).isoformat() + "T12:00", "guest": "张三",
            "reservation": "B-1", "count": 1}


def xml_request(room):
    today = datetime.date.today()
    return ('<IssueCardRequest type="IssueCard"><RequestID/><RegisterId>B-1</RegisterId>'
            '<BuildingCode>00</BuildingCode><FloorCode>%s</FloorCode><RoomNo>%s</RoomNo><GuestName>张三</GuestName>'
            '<CheckInDate>%s</CheckInDate><CheckInTime>00:00</CheckInTime><CheckOutDate>%s</CheckOutDate>'
            '<CheckOutTime>12:00</CheckOutTime><IsCopy>0</IsCopy></IssueCardRequest>'
            % (room[:-2].zfill(2), room[-2:], today.isoformat(), (today + datetime.timedelta(days=1)).isoformat()))


def row(label, times):
    ms = [t * 1000 for t in times]
    return "| %s | %d | %.1f ms | %.1f ms | %.1f ms |" % (label, len(ms), percentile(ms, 50), percentile(ms, 90),
                                                         percentile(ms, 99))


def keys(ca, latency, requests):
    site = Site(tls=ca, fake_time=None, latency_ms=latency, ini="")
    try:
        token = site.token("bench", "keys:write")
        connection = site.connection(timeout=120)
        https, xml = [], []
        for i in range(requests + 3):
            started = time.perf_counter()
            status, _, body = site.request("POST", "/v1/keys", key_body(str(1001 + i)), token=token,
                                           connection=connection)
            if status != 201:
                raise RuntimeError("key request failed: %s" % body)
            if i >= 3:  # the first requests warm the connection and the store
                https.append(time.perf_counter() - started)
        connection.close()
        for i in range(requests + 3):
            started = time.perf_counter()
            answer = site.xml(xml_request(str(2001 + i)), timeout=120)
            if "发卡成功" not in answer:
                raise RuntimeError("XML request failed: " + answer)
            if i >= 3:
                xml.append(time.perf_counter() - started)
        site.stop()
        return https, xml
    finally:
        site.close()


def tls13_context(ca):
    context = ssl.create_default_context(cafile=ca.ca_cert)
    context.minimum_version = ssl.TLSVersion.TLSv1_3
    return context


def fresh_exchange(site, context, request):
    """A new TLS connection, one request, its whole answer (up to Content-Length): the time taken."""
    started = time.perf_counter()
    with socket.create_connection(("127.0.0.1", site.api_port), timeout=30) as raw:
        with context.wrap_socket(raw, server_hostname="127.0.0.1") as tls:
            tls.sendall(request)
            answer = b""
            while b"\r\n\r\n" not in answer:
                chunk = tls.recv(65536)
                if not chunk:
                    raise RuntimeError("closed without an answer")
                answer += chunk
            head, _, body = answer.partition(b"\r\n\r\n")
            length = next(int(line.split(b":", 1)[1]) for line in head.split(b"\r\n")
                          if line.lower().startswith(b"content-length:"))
            while len(body) < length:
                chunk = tls.recv(65536)
                if not chunk:
                    raise RuntimeError("the answer was cut")
                body += chunk
            if not head.startswith((b"HTTP/1.1 200", b"HTTP/1.1 201")):
                raise RuntimeError("request failed: %r" % answer[:300])
    return time.perf_counter() - started


def fresh_tls13(ca, requests):
    site = Site(tls=ca, fake_time=None, ini="", sys_ini=OPEN_ACCESS)
    try:
        token = site.token("bench", "keys:write")
        context = tls13_context(ca)
        health = b"GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
        posts, gets = [], []
        for i in range(requests + 3):
            body = json.dumps(key_body(str(1001 + i))).encode()
            post = (b"POST /v1/keys HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token.encode() +
                    b"\r\nContent-Type: application/json\r\nContent-Length: " + str(len(body)).encode() +
                    b"\r\n\r\n" + body)
            post_time = fresh_exchange(site, context, post)
            get_time = fresh_exchange(site, context, health)
            if i >= 3:
                posts.append(post_time)
                gets.append(get_time)
        site.stop()
        return posts, gets
    finally:
        site.close()


def idle_connections(ca, count):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    site = Site(tls=ca, fake_time=None, sys_ini=OPEN_ACCESS)
    try:
        context = ssl.create_default_context(cafile=ca.ca_cert)
        request = b"GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"

        def fresh():
            return fresh_exchange(site, context, request)

        for _ in range(5):
            fresh()
        before_times = [fresh() for _ in range(200)]
        rss_before = site.rss_kib()
        held = []
        for _ in range(count):
            raw = socket.create_connection(("127.0.0.1", site.api_port), timeout=30)
            tls = context.wrap_socket(raw, server_hostname="127.0.0.1")
            tls.sendall(request)
            if not tls.recv(4096).startswith(b"HTTP/1.1 200"):
                raise RuntimeError("health failed on an idle connection")
            held.append(tls)
        time.sleep(1)
        rss_with = site.rss_kib()
        with_times = [fresh() for _ in range(200)]
        alive = 0
        for tls in held:
            tls.sendall(request)
            alive += tls.recv(4096).startswith(b"HTTP/1.1 200")
            tls.close()
        time.sleep(2)
        rss_after = site.rss_kib()
        site.stop()
        return before_times, with_times, rss_before, rss_with, rss_after, alive
    finally:
        site.close()
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def main():
    ca = CertificateAuthority(tempfile.mkdtemp(prefix="korvane-api-bench-ca-"))
    print("| Request | n | p50 | p90 | p99 |\n|---|---|---|---|---|")
    for latency, requests in [] if TLS_ONLY else [(0, FAST), (300, SLOW)]:
        https, xml = keys(ca, latency, requests)
        print(row("HTTPS keep-alive, encoder %d ms" % latency, https))
        print(row("XML, encoder %d ms" % latency, xml))
        print("| difference at p99, encoder %d ms | | | | %.1f ms |"
              % (latency, (percentile(https, 99) - percentile(xml, 99)) * 1000))
    posts, gets = fresh_tls13(ca, FAST)
    print(row("fresh TLS 1.3 connection + `POST /v1/keys`, encoder 0 ms", posts))
    print(row("fresh TLS 1.3 connection + `GET /v1/health`", gets))
    before, with_idle, rss_before, rss_with, rss_after, alive = idle_connections(ca, IDLE)
    print(row("fresh TLS connection + GET /v1/health", before))
    print(row("the same with %d idle TLS connections held" % IDLE, with_idle))
    print("\nKorvane's resident memory: %d KiB before, %d KiB with %d idle TLS connections (%.1f KiB each), "
          "%d KiB 2 s after they closed; %d of them still answered afterwards."
          % (rss_before, rss_with, IDLE, (rss_with - rss_before) / IDLE, rss_after, alive))


if __name__ == "__main__":
    main()
