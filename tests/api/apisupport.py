# SPDX-License-Identifier: Apache-2.0
"""The JSON API as an integrator meets it: the real Korvane, headless (korvaned), in a
temporary data folder with encoder-sim as its encoder(s), a Client.mdb made
from the schema, and clients that speak HTTP(S) (curl, http.client with ssl)."""

import http.client
import json
import os
import shutil
import signal
import socket
import sqlite3
import ssl
import subprocess
import tempfile
import time

BIN_DIR = os.environ.get("KORVANE_BIN_DIR", "")
SOURCE_DIR = os.environ.get("KORVANE_SOURCE_DIR", "")
FAKETIME_LIBRARY = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"
START_LINE = "门锁接口监听服务器已经启动..."
API_LINE = "API接口已经启动: "
ENCODER_INI = "[DoorlockOption]\r\nAgentNum=1\r\nHotelNum=1\r\nUseNativeDoorlockDb=1\r\nSaveDoorlockRecord=1\r\n"


def wait_for(condition, timeout=10.0, step=0.05):
    """Polls until the condition holds or the time is up; its last value."""
    end = time.monotonic() + timeout
    while True:
        value = condition()
        if value or time.monotonic() > end:
            return value
        time.sleep(step)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read_text(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def openapi_document():
    import yaml
    with open(os.path.join(SOURCE_DIR, "docs", "openapi.yaml"), encoding="utf-8") as f:
        return yaml.safe_load(f)


class OpenApiChecker:
    """Checks an answer against the OpenAPI document: its path, method and status are
    described, and its body matches the schema of its content type."""

    def __init__(self):
        import jsonschema
        import referencing
        import referencing.jsonschema
        self.document = openapi_document()
        resource = referencing.Resource.from_contents(self.document, default_specification=referencing.jsonschema.DRAFT202012)
        self.registry = referencing.Registry().with_resource("urn:korvane-openapi", resource)
        self.jsonschema = jsonschema

    def operation(self, method, path):
        path = path.split("?")[0]
        for template, item in self.document["paths"].items():
            parts, given = template.strip("/").split("/"), path.strip("/").split("/")
            if len(parts) == len(given) and all(p == g or (p.startswith("{") and g) for p, g in zip(parts, given)):
                return item.get(method.lower())
        return None

    def check(self, method, path, status, content_type, body):
        operation = self.operation(method, path)
        if operation is None:
            if status in (404, 405):
                return  # no such operation: the answer is a problem, checked below all the same
            raise AssertionError("%s %s is not in the OpenAPI document" % (method, path))
        response = operation["responses"].get(str(status), operation["responses"].get("default"))
        if response is None:
            raise AssertionError("%s %s: status %d is not described" % (method, path, status))
        media = content_type.split(";")[0].strip()
        content = response.get("content", {})
        if media not in content:
            raise AssertionError("%s %s %d: content type %s is not described" % (method, path, status, media))
        schema = content[media]["schema"]
        validator = self.jsonschema.Draft202012Validator(self.resolved(schema), registry=self.registry)
        validator.validate(body)

    def resolved(self, schema):
        if "$ref" in schema and schema["$ref"].startswith("#"):
            return {"$ref": "urn:korvane-openapi" + schema["$ref"]}
        return {"$id": "urn:korvane-openapi-inline", **self._rebased(schema)}

    def _rebased(self, node):
        if isinstance(node, dict):
            return {k: ("urn:korvane-openapi" + v if k == "$ref" and isinstance(v, str) and v.startswith("#") else self._rebased(v))
                    for k, v in node.items()}
        if isinstance(node, list):
            return [self._rebased(v) for v in node]
        return node


CHECKER = None


def checker():
    global CHECKER
    if CHECKER is None:
        CHECKER = OpenApiChecker()
    return CHECKER


class CertificateAuthority:
    """A certificate authority and a server certificate for 127.0.0.1 and localhost, made with openssl."""

    def __init__(self, folder):
        self.folder = folder
        self.ca_key = os.path.join(folder, "ca.key")
        self.ca_cert = os.path.join(folder, "ca.pem")
        self.key = os.path.join(folder, "server.key")
        self.cert = os.path.join(folder, "server.pem")
        run = lambda *args: subprocess.run(args, check=True, capture_output=True, timeout=60)
        run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", self.ca_key, "-out",
            self.ca_cert, "-days", "30", "-subj", "/CN=Korvane Test CA")
        csr = os.path.join(folder, "server.csr")
        run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", self.key, "-out", csr, "-subj",
            "/CN=localhost")
        ext = os.path.join(folder, "server.ext")
        with open(ext, "w") as f:
            f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n")
        run("openssl", "x509", "-req", "-in", csr, "-CA", self.ca_cert, "-CAkey", self.ca_key, "-CAcreateserial",
            "-out", self.cert, "-days", "30", "-extfile", ext)


class EncoderSim:
    def __init__(self, folder, port_name="COM1", latency_ms=0, blank_card=True, extra=()):
        self.folder = os.path.join(folder, "encoder") + "/"
        os.makedirs(self.folder, exist_ok=True)
        self.port = self.folder + port_name
        args = [os.path.join(BIN_DIR, "encoder-sim"), "--port", self.port, "--card-file", self.card_file(),
                "--events", self.events_file()]
        if blank_card:
            args.append("--blank-card")
        if latency_ms:
            args += ["--latency-ms", str(latency_ms)]
        args += list(extra)
        self.out = open(self.folder + "encoder-sim.out", "wb")
        self.process = subprocess.Popen(args, stdout=self.out, stderr=subprocess.STDOUT)
        if not wait_for(lambda: os.path.exists(self.port) or self.process.poll() is not None):
            raise RuntimeError("encoder-sim did not start")

    def card_file(self):
        return self.folder + "card.hex"

    def events_file(self):
        return self.folder + "events.log"

    def events(self):
        """Every command the encoder took, one line each."""
        return read_text(self.events_file()).splitlines()

    def writes(self):
        return [line for line in read_text(self.events_file()).splitlines() if line.startswith("write ")]

    def lay_blank_card(self):
        with open(self.card_file(), "w") as f:
            f.write("0" * 64)

    def remove_card(self):
        if os.path.exists(self.card_file()):
            os.remove(self.card_file())

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(10)
        self.out.close()


class Site:
    """Korvane with the API on, its encoder-sim and Client.mdb, in a fresh folder."""

    def __init__(self, api_ini="", ini="", fake_time="2008-07-15 10:00:00", tls=None, start=True,
                 latency_ms=0, may_fail=False, api_port=None, sim_args=(), driver_timeout_ms=None, sys_ini="", doorlock_ini=""):
        self.folder = tempfile.mkdtemp(prefix="korvane-api-test-") + "/"
        self.xml_port = free_port()
        self.api_port = api_port or free_port()
        self.tls = tls
        self.fake_time = fake_time
        self.driver_timeout_ms = driver_timeout_ms
        self.sim = EncoderSim(self.folder, latency_ms=latency_ms, extra=sim_args)
        tls_ini = ""
        if tls is not None:
            tls_ini = "CertFile=%s\r\nKeyFile=%s\r\n" % (tls.cert, tls.key)
        self.write_ini("[SysOption]\r\nDoorlockPortNo=%d\r\nAllowedPeers=127.0.0.1,::1\r\n%s%s%s"
                       "[ApiOption]\r\nEnabled=1\r\nPort=%d\r\n%s%s"
                       % (self.xml_port, sys_ini, ENCODER_INI, doorlock_ini, self.api_port, tls_ini, api_ini) + ini)
        schema = read_text(os.path.join(SOURCE_DIR, "records", "Client.sql"))
        with sqlite3.connect(self.db()) as db:
            db.executescript(schema)
        self.process = None
        if start:
            self.start(may_fail)

    def write_ini(self, text):
        with open(self.folder + "Option.ini", "w", encoding="utf-8", newline="") as f:
            f.write(text)

    def db(self):
        return self.folder + "Client.mdb"

    def output(self):
        return read_text(self.folder + "korvane.out")

    def log(self):
        text = ""
        for name in sorted(os.listdir(self.folder)):
            if name.endswith(".LOG"):
                text += read_text(self.folder + name)
        return text

    def environment(self):
        env = dict(os.environ)
        # The service needs no display setting at all.
        for name in ("QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"):
            env.pop(name, None)
        env.update({"KORVANE_HOME": self.folder, "ICREADER_PORT_DIR": self.sim.folder})
        if self.fake_time:
            env.update({"LD_PRELOAD": FAKETIME_LIBRARY, "FAKETIME": self.fake_time, "FAKETIME_DONT_FAKE_MONOTONIC": "1"})
            # libfaketime is preloaded ahead of the sanitizer of a sanitizer build.
            asan = env.get("ASAN_OPTIONS", "")
            env["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "verify_asan_link_order=0"
        if self.driver_timeout_ms:
            env["ICREADER_TIMEOUT_MS"] = str(self.driver_timeout_ms)
        return env

    def start(self, may_fail=False):
        before = self.output().count(API_LINE)
        self.out = open(self.folder + "korvane.out", "ab")
        self.process = subprocess.Popen([os.path.join(BIN_DIR, "korvaned")], env=self.environment(),
                                        stdout=self.out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        started = wait_for(lambda: self.output().count(API_LINE) > before or self.process.poll() is not None, 20)
        if not may_fail and (not started or self.process.poll() is not None):
            raise RuntimeError("Korvane did not start: " + self.output())

    def rss_kib(self):
        """Korvane's resident memory."""
        for line in read_text("/proc/%d/status" % self.process.pid).splitlines():
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
        return 0

    def stop(self):
        """The orderly shutdown; its exit code."""
        code = None
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                code = self.process.wait(15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(10)
                code = -9
        elif self.process is not None:
            code = self.process.returncode
        if self.process is not None:
            self.out.close()
        self.process = None
        return code

    def close(self):
        self.stop()
        self.sim.stop()
        shutil.rmtree(self.folder, ignore_errors=True)

    def token(self, name, *scopes):
        """A new token from korvane-token, the last line of its output."""
        result = subprocess.run([os.path.join(BIN_DIR, "korvane-token"), "add", name, *scopes],
                                env={**os.environ, "KORVANE_HOME": self.folder}, capture_output=True, text=True,
                                timeout=30, check=True)
        return result.stdout.strip().splitlines()[-1]

    def connection(self, timeout=30):
        if self.tls is not None:
            context = ssl.create_default_context(cafile=self.tls.ca_cert)
            return http.client.HTTPSConnection("127.0.0.1", self.api_port, timeout=timeout, context=context)
        return http.client.HTTPConnection("127.0.0.1", self.api_port, timeout=timeout)

    def request(self, method, path, body=None, token=None, headers=None, connection=None):
        """One exchange: (status, headers as a dict with lower-case names, body as JSON or text)."""
        own = connection is None
        connection = connection or self.connection()
        sent = dict(headers or {})
        if token:
            sent["Authorization"] = "Bearer " + token
        data = None
        if body is not None:
            data = body if isinstance(body, (bytes, str)) else json.dumps(body, ensure_ascii=False)
            if isinstance(data, str):
                data = data.encode("utf-8")
            sent.setdefault("Content-Type", "application/json")
        try:
            connection.request(method, path, body=data, headers=sent)
            response = connection.getresponse()
            raw = response.read()
            answer_headers = {name.lower(): value for name, value in response.getheaders()}
        finally:
            if own:
                connection.close()
        content_type = answer_headers.get("content-type", "")
        parsed = json.loads(raw.decode("utf-8")) if "json" in content_type and raw else raw.decode("utf-8")
        # Every answer the tests see is checked against the OpenAPI document.
        checker().check(method, path, response.status, content_type, parsed)
        return response.status, answer_headers, parsed

    def xml(self, request, timeout=30):
        """One XML exchange on the door lock port: the answer without its NUL."""
        with socket.create_connection(("127.0.0.1", self.xml_port), timeout=timeout) as s:
            s.sendall(request.encode("utf-8") + b"\0")
            answer = b""
            while not answer.endswith(b"\0"):
                chunk = s.recv(4096)
                if not chunk:
                    break
                answer += chunk
        return answer.rstrip(b"\0").decode("utf-8")

    def rows(self, sql):
        with sqlite3.connect(self.db()) as db:
            return db.execute(sql).fetchall()

    def curl(self, *args):
        """curl against the API: (status, body)."""
        scheme = "https" if self.tls is not None else "http"
        command = ["curl", "-sS", "--max-time", "30", "-w", "\n%{http_code}"]
        if self.tls is not None:
            command += ["--cacert", self.tls.ca_cert]
        command += [a.replace("{API}", "%s://127.0.0.1:%d" % (scheme, self.api_port)) for a in args]
        result = subprocess.run(command, capture_output=True, text=True, timeout=60)
        body, _, status = result.stdout.rpartition("\n")
        return int(status or 0), body


class FiasPms:
    """fias-pms as the PMS's FIAS server: listens on a free port and runs a script once Korvane connects."""

    def __init__(self, folder, script):
        self.port = free_port()
        self.out_path = os.path.join(folder, "fias-pms.out")
        script_path = os.path.join(folder, "fias-script.txt")
        with open(script_path, "w", encoding="utf-8") as f:
            f.write(script)
        self.out = open(self.out_path, "wb")
        self.process = subprocess.Popen([os.path.join(BIN_DIR, "fias-pms"), "--port", str(self.port), "--script",
                                         script_path, "--timeout", "30"], stdout=self.out, stderr=subprocess.STDOUT)
        if not wait_for(lambda: "listening" in self.output() or self.process.poll() is not None):
            raise RuntimeError("fias-pms did not start: " + self.output())

    def ini(self):
        return "[FiasOption]\r\nEnabled=1\r\nPort=%d\r\n" % self.port

    def output(self):
        return read_text(self.out_path)

    def answers(self):
        """The KA records received, in order."""
        return [line[2:] for line in self.output().splitlines() if line.startswith("< KA|")]

    def wait(self, timeout=60):
        """fias-pms's exit code once its script has run."""
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(10)
            return None
        finally:
            self.out.close()
