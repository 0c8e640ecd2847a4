# SPDX-License-Identifier: Apache-2.0
"""The API's server: health, TLS, who may connect, the request limits."""

import json
import os
import signal
import socket
import sqlite3
import ssl
import subprocess
import tempfile
import unittest

from apisupport import CertificateAuthority, Site, wait_for


def closed_without_answer(port, source=None):
    """A request on a new connection is closed (or reset) without a byte of answer."""
    with socket.create_connection(("127.0.0.1", port), timeout=10,
                                  source_address=(source, 0) if source else None) as s:
        try:
            s.sendall(b"GET /v1/health HTTP/1.1\r\nHost: x\r\n\r\n")
            return s.recv(100) == b""
        except (ConnectionResetError, BrokenPipeError):
            return True


class HealthTest(unittest.TestCase):
    def setUp(self):
        self.site = Site()

    def tearDown(self):
        self.assertEqual(self.site.stop(), 0, self.site.output())
        self.site.close()

    def test_health_up_then_down_while_the_store_is_locked_then_up(self):
        status, headers, body = self.site.request("GET", "/v1/health")
        self.assertEqual((status, body["status"], body["store"]["state"], body["spool"]["entries"]),
                         (200, "up", "up", 0))
        self.assertEqual(headers["content-type"], "application/json")
        # Another program holds the write lock of Client.mdb.
        holder = sqlite3.connect(self.site.db(), isolation_level=None)
        holder.execute("begin exclusive")
        try:
            status, _, body = self.site.request("GET", "/v1/health")
            self.assertEqual((status, body["status"], body["store"]["state"]), (503, "down", "down"))
            # Why goes to the daily log; the answer (no token needed) shows no SQL text and no path.
            self.assertIn("the daily log says why", body["store"]["detail"])
            self.assertNotIn("locked", body["store"]["detail"])
            self.assertNotIn(self.site.folder, json.dumps(body))
            self.assertIn("locked", self.site.log())
        finally:
            holder.execute("rollback")
            holder.close()
        status, _, body = self.site.request("GET", "/v1/health")
        self.assertEqual((status, body["status"]), (200, "up"))

    def test_tokens_that_cannot_be_read_are_logged_once_and_shown_by_health(self):
        token = self.site.token("pms", "keys:read")
        tokens = self.site.folder + "ApiTokens.txt"
        os.rename(tokens, tokens + ".kept")
        os.mkdir(tokens)  # opened, but reading it fails
        for _ in range(2):
            status, _, body = self.site.request("GET", "/v1/health")
            self.assertEqual((status, body["status"], body["tokens"]["state"]), (503, "down", "down"))
            self.assertIn("ApiTokens.txt cannot be read: Is a directory", body["tokens"]["detail"])
            self.assertEqual(self.site.request("GET", "/v1/encoders", token=token)[0], 401)
        self.assertEqual(self.site.log().count("API tokens cannot be used, every request with a token is refused: "
                                               + tokens + " cannot be read: Is a directory"), 1, self.site.log())
        os.rmdir(tokens)
        os.rename(tokens + ".kept", tokens)
        self.assertEqual(self.site.request("GET", "/v1/encoders", token=token)[0], 200)
        status, _, body = self.site.request("GET", "/v1/health")
        self.assertEqual((status, body["tokens"]), (200, {"state": "up"}))

    def test_curl_health_and_unknown_paths(self):
        for method, path, expected in [("GET", "/v1/health", 200), ("GET", "/v1/nothing", 404),
                                       ("POST", "/v1/health", 405)]:
            with self.subTest(method=method, path=path):
                status, body = self.site.curl("-X", method, "{API}" + path)
                self.assertEqual(status, expected, body)

    def test_keep_alive_serves_several_requests_on_one_connection(self):
        connection = self.site.connection()
        try:
            for _ in range(3):
                status, headers, _ = self.site.request("GET", "/v1/health", connection=connection)
                self.assertEqual(status, 200)
                self.assertNotEqual(headers.get("connection", ""), "close")
        finally:
            connection.close()

    def test_requests_that_are_not_http_1_1_as_the_openapi_document_says(self):
        cases = [  # request, status, Allow
            (b"GET /v1/health HTTP/1.0\r\nHost: x\r\n\r\n", 400, None),
            (b"GET /v1/health HTTP/1.1\r\n\r\n", 400, None),
            (b"GET /v1/health HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400, None),
            (b"POST /v1/health HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 405, "GET"),
            (b"PUT /v1/encoders/1/card HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 405, "GET, DELETE"),
            (b"GET /v1/health HTTP/1.1\r\nHost:\r\n\r\n", 200, None),  # an empty Host is one (RFC 9112)
        ]
        for request, status, allow in cases:
            with self.subTest(request=request):
                with socket.create_connection(("127.0.0.1", self.site.api_port), timeout=10) as s:
                    s.sendall(request)
                    answer = b""
                    while b"\r\n\r\n" not in answer:
                        chunk = s.recv(4096)
                        self.assertTrue(chunk, answer)
                        answer += chunk
                head = answer.split(b"\r\n\r\n")[0].decode().split("\r\n")
                self.assertEqual(head[0].split(" ")[:2], ["HTTP/1.1", str(status)], answer)
                headers = {line.split(":")[0].lower(): line.split(":", 1)[1].strip() for line in head[1:]}
                self.assertEqual(headers.get("allow"), allow, answer)
        # curl as an HTTP/1.0 client.
        status, body = self.site.curl("--http1.0", "{API}/v1/health")
        self.assertEqual(status, 400, body)
        self.assertIn("not HTTP/1.1", body)

    def test_request_limits(self):
        status, _, body = self.site.request("POST", "/v1/keys", body="x" * 70000)
        self.assertEqual(status, 413, body)
        status, _, body = self.site.request("GET", "/v1/health", headers={"X-Big": "y" * 9000})
        self.assertEqual(status, 431, body)
        with socket.create_connection(("127.0.0.1", self.site.api_port), timeout=10) as s:
            s.sendall(b"NOT HTTP\r\n\r\n")
            self.assertTrue(s.recv(100).startswith(b"HTTP/1.1 400"))


class AccessTest(unittest.TestCase):
    def test_peer_not_allowed_is_refused_and_logged_once(self):
        site = Site(ini="")
        try:
            with open(site.folder + "Option.ini", encoding="utf-8", newline="") as f:
                site.write_ini(f.read().replace("AllowedPeers=127.0.0.1,::1", "AllowedPeers=127.0.0.2"))
            site.stop()
            site.start()
            for _ in range(3):
                self.assertTrue(closed_without_answer(site.api_port))
            # From an allowed address the same request is answered.
            with socket.create_connection(("127.0.0.1", site.api_port), timeout=10,
                                          source_address=("127.0.0.2", 0)) as s:
                s.sendall(b"GET /v1/health HTTP/1.1\r\nHost: x\r\n\r\n")
                self.assertTrue(s.recv(100).startswith(b"HTTP/1.1 200"))
            self.assertEqual(site.log().count("API refused a connection from 127.0.0.1: not in AllowedPeers"), 1)
            self.assertEqual(site.stop(), 0, site.output())
        finally:
            site.close()

    def test_hangup_applies_the_new_access_list_and_names_what_needs_a_restart(self):
        site = Site(ini="")
        try:
            self.assertTrue(closed_without_answer(site.api_port, "127.0.0.2"))
            with open(site.folder + "Option.ini", encoding="utf-8", newline="") as f:
                text = f.read()
            text = text.replace("AllowedPeers=127.0.0.1,::1", "AllowedPeers=127.0.0.1,::1,127.0.0.2")
            text = text.replace("[ApiOption]\r\n", "[ApiOption]\r\nMaxBodyBytes=4096\r\n")
            site.write_ini(text)
            site.process.send_signal(signal.SIGHUP)
            self.assertTrue(wait_for(lambda: "Option.ini已重新读取" in site.log()), site.output())
            self.assertIn("[ApiOption] 已改变, 需要重新启动Korvane才生效", site.log())

            def answered_from_second_address():
                with socket.create_connection(("127.0.0.1", site.api_port), timeout=10,
                                              source_address=("127.0.0.2", 0)) as s:
                    try:
                        s.sendall(b"GET /v1/health HTTP/1.1\r\nHost: x\r\n\r\n")
                        return s.recv(100).startswith(b"HTTP/1.1 200")
                    except (ConnectionResetError, BrokenPipeError):
                        return False

            self.assertTrue(wait_for(answered_from_second_address))
            self.assertIsNone(site.process.poll(), "a HUP never ends the run")
            self.assertEqual(site.stop(), 0, site.output())
        finally:
            site.close()

    def test_max_connections_is_honoured(self):
        site = Site(sys_ini="MaxConnections=2\r\n")
        try:
            held = [site.connection() for _ in range(2)]
            try:
                # Answered, so accepted and counted; kept alive.
                for connection in held:
                    self.assertEqual(site.request("GET", "/v1/health", connection=connection)[0], 200)
                self.assertTrue(closed_without_answer(site.api_port))
            finally:
                for s in held:
                    s.close()
            def answered():
                # Until the server has seen the held ones close, a new connection is still refused.
                try:
                    return site.request("GET", "/v1/health")[0] == 200
                except ConnectionError:
                    return False

            self.assertTrue(wait_for(answered))
            self.assertIn("MaxConnections (2) reached", site.log())
            self.assertEqual(site.stop(), 0, site.output())
        finally:
            site.close()


class PlainLoopbackTest(unittest.TestCase):
    def test_ipv6_loopback_serves_plain_http_and_a_slow_request_is_cut_at_the_read_deadline(self):
        site = Site(api_ini="ListenAddress=::1\r\nReadTimeoutSeconds=1\r\n")
        try:
            status, body = site.curl("-g", "http://[::1]:%d/v1/health" % site.api_port)
            self.assertEqual(status, 200, body)
            self.assertIn("API接口已经启动: http://[::1]:%d" % site.api_port, site.log())
            with socket.create_connection(("::1", site.api_port), timeout=20) as s:
                s.sendall(b"GET /v1/health HTTP/1.1\r\nHost: x\r\n")  # the header never ends
                try:
                    self.assertEqual(s.recv(100), b"")
                except ConnectionResetError:
                    pass
            self.assertEqual(site.stop(), 0, site.output())
        finally:
            site.close()


class TlsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ca_folder = tempfile.mkdtemp(prefix="korvane-api-ca-")
        cls.ca = CertificateAuthority(cls.ca_folder)

    def test_https_on_any_address_with_a_certificate(self):
        site = Site(tls=self.ca, api_ini="ListenAddress=0.0.0.0\r\n")
        try:
            status, body = site.curl("{API}/v1/health")
            self.assertEqual(status, 200, body)
            status, _, body = site.request("GET", "/v1/health")
            self.assertEqual(status, 200, body)
            # Plain HTTP on the TLS port gets no answer.
            with socket.create_connection(("127.0.0.1", site.api_port), timeout=10) as s:
                s.sendall(b"GET /v1/health HTTP/1.1\r\nHost: x\r\n\r\n")
                self.assertFalse(s.recv(100).startswith(b"HTTP/1.1 200"))
            # TLS 1.1 is refused.
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            context.load_verify_locations(self.ca.ca_cert)
            context.minimum_version = ssl.TLSVersion.TLSv1
            context.maximum_version = ssl.TLSVersion.TLSv1_1
            try:
                context.set_ciphers("ALL:@SECLEVEL=0")
            except ssl.SSLError:
                pass
            with socket.create_connection(("127.0.0.1", site.api_port), timeout=10) as raw:
                with self.assertRaises((ssl.SSLError, ConnectionResetError)):
                    with context.wrap_socket(raw, server_hostname="127.0.0.1"):
                        pass
            self.assertEqual(site.stop(), 0, site.output())
        finally:
            site.close()

    def test_tls_1_2_takes_forward_secret_aead_suites_only(self):
        site = Site(tls=self.ca)
        try:
            cases = [("AES128-SHA", False), ("AES256-GCM-SHA384", False), ("ECDHE-RSA-AES128-SHA", False),
                     ("ECDHE-RSA-AES128-GCM-SHA256", True), ("ECDHE-RSA-CHACHA20-POLY1305", True)]
            for cipher, accepted in cases:
                with self.subTest(cipher=cipher):
                    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
                    context.load_verify_locations(self.ca.ca_cert)
                    context.maximum_version = ssl.TLSVersion.TLSv1_2
                    context.set_ciphers(cipher)
                    with socket.create_connection(("127.0.0.1", site.api_port), timeout=10) as raw:
                        if accepted:
                            with context.wrap_socket(raw, server_hostname="127.0.0.1") as tls:
                                self.assertEqual(tls.cipher()[0], cipher)
                        else:
                            with self.assertRaises((ssl.SSLError, ConnectionResetError)):
                                context.wrap_socket(raw, server_hostname="127.0.0.1")
            # openssl's own client agrees.
            refused = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % site.api_port, "-tls1_2",
                                      "-cipher", "AES128-SHA"], input=b"", capture_output=True, timeout=30)
            self.assertNotEqual(refused.returncode, 0, refused.stdout)
            self.assertEqual(site.stop(), 0, site.output())
        finally:
            site.close()

    def test_a_client_that_never_finishes_its_handshake_is_cut_at_the_read_deadline(self):
        site = Site(tls=self.ca, api_ini="ReadTimeoutSeconds=1\r\n")
        try:
            for hello in [b"", b"\x16\x03\x01\x02\x00\x01"]:  # nothing, or a ClientHello's first bytes
                with self.subTest(hello=hello):
                    # The socket's limit is well below the fixed 30 s the handshake had before.
                    with socket.create_connection(("127.0.0.1", site.api_port), timeout=10) as s:
                        s.sendall(hello)
                        try:
                            self.assertEqual(s.recv(100), b"")
                        except ConnectionResetError:
                            pass
            self.assertEqual(site.stop(), 0, site.output())
        finally:
            site.close()

    def test_bad_settings_end_the_start(self):
        cases = [
            ("ListenAddress=0.0.0.0\r\n", "not a loopback address: TLS is required"),
            ("ListenAddress=::\r\n", "not a loopback address: TLS is required"),
            ("ListenAddress=my-host\r\n", "is not an IP address"),
            ("CertFile=/nonexistent.pem\r\nKeyFile=/nonexistent.key\r\n", "CertFile /nonexistent.pem cannot be used"),
            ("CertFile=%s\r\n" % self.ca.cert, "needs both CertFile and KeyFile"),
            ("CertFile=%s\r\nKeyFile=%s\r\n" % (self.ca.cert, self.ca.ca_key), "KeyFile %s cannot be used" % self.ca.ca_key),
            ("ReadTimeoutSeconds=0\r\n", "[ApiOption] ReadTimeoutSeconds=0: not 1 to 3600"),
        ]
        for ini, expected in cases:
            with self.subTest(ini=ini):
                site = Site(api_ini=ini, start=False)
                try:
                    site.start(may_fail=True)
                    self.assertTrue(wait_for(lambda: site.process.poll() is not None, 20))
                    self.assertEqual(site.process.returncode, 1)
                    self.assertIn(expected, site.output())
                finally:
                    site.close()

    def test_port_taken_ends_the_start(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            site = Site(api_port=taken.getsockname()[1], start=False)
            try:
                site.start(may_fail=True)
                self.assertTrue(wait_for(lambda: site.process.poll() is not None, 20))
                self.assertEqual(site.process.returncode, 1)
                self.assertIn("The API cannot listen on 127.0.0.1:%d" % site.api_port, site.output())
            finally:
                site.close()


if __name__ == "__main__":
    unittest.main()
