"""The HTTP mode (VELLUMARK_TRANSPORT=http) of the built server.

The server runs against the real local store serving the sample catalogue,
the sleeping service of tests/fixtures/runaway and the stamping service of
tests/fixtures/stamps, and is driven with http.client, or with raw sockets
where a client misbehaves. What it answers is checked against the stdio
standard profile's answer to the same message. Concurrency is shown by the
services' own start and end stamps; the only waits are guards against
hanging.
"""
import base64
import contextlib
import http.client
import json
import os
import pathlib
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

TESTS = pathlib.Path(__file__).resolve().parents[1]
REPOSITORY = TESTS.parent
sys.path.insert(0, str(TESTS / "support"))
from runtime import (BINARY, HttpServer, Server, has_ended, merged_source, provision_development,  # noqa: E402
                     server_environment, wait_until)
from store import CatalogueStore  # noqa: E402

FIXTURES = [REPOSITORY / "examples", TESTS / "fixtures" / "runaway", TESTS / "fixtures" / "stamps"]
CATALOGUES = [REPOSITORY / "examples" / "catalogue" / "services.trig", *(f / "catalogue.trig" for f in FIXTURES[1:])]
MODERN = "2026-07-28"
JSON = "application/json"
GUARD = 60  # seconds; only against hanging, never a measure
PREFIX = "STDIO_GATEWAY_INELIGIBLE: "
TRANSPORT_REFUSAL = PREFIX + 'VELLUMARK_TRANSPORT must be "http", "stdio" or unset\n'
TOKENS = ("alpha-token-5d1e", "beta-token-93c0")


def legacy(request_id, method, params=None):
    message = {"jsonrpc": "2.0", "id": request_id, "method": method}
    if params is not None:
        message["params"] = params
    return message


def modern(request_id, method, params=None, version=MODERN, meta=None):
    """A current-era request: its envelope in params._meta."""
    envelope = {"io.modelcontextprotocol/protocolVersion": version,
                "io.modelcontextprotocol/clientCapabilities": {}} if meta is None else meta
    return legacy(request_id, method, {**(params or {}), "_meta": envelope})


def modern_headers(method, name=None, version=MODERN):
    headers = {"MCP-Protocol-Version": version, "Mcp-Method": method}
    if name is not None:
        headers["Mcp-Name"] = name
    return headers


def without(headers, name):
    return {k: v for k, v in headers.items() if k != name}


def encode(message):
    return message if isinstance(message, bytes) else json.dumps(message, separators=(",", ":")).encode()


def media_type(headers):
    return headers.get("content-type", "").split(";")[0].strip()


def outputs(result):
    return {o["key"]: o["value"]["data"] for o in result["structuredContent"]["outputs"]}


def sleeper_params(pid_path):
    return {"name": "sleep_with_grandchild", "arguments": {"value": str(pid_path)}}


def stamp_params(directory, tag, parties):
    return {"name": "stamp_rendezvous", "arguments": {"value": {"dir": str(directory), "tag": tag,
                                                                "parties": parties}}}


def start_post(server, message, headers=None):
    """Sends a POST and leaves its answer unread; returns the connection."""
    sent = {"Content-Type": JSON, "Accept": "application/json, text/event-stream", **(headers or {})}
    connection = http.client.HTTPConnection(server.host, server.port, timeout=GUARD)
    connection.request("POST", "/mcp", body=encode(message), headers=sent)
    return connection


def request(server, method, path, headers=None):
    """A request without a body; returns (status, lower-case headers, body)."""
    connection = http.client.HTTPConnection(server.host, server.port, timeout=GUARD)
    try:
        connection.request(method, path, headers=headers or {})
        response = connection.getresponse()
        return response.status, {k.lower(): v for k, v in response.getheaders()}, response.read()
    finally:
        connection.close()


def raw_connection(server):
    return socket.create_connection((server.host, server.port), timeout=GUARD)


def read_response(sock):
    """The first response on `sock`: (status line, header block, body), or
    None when the server closed the connection without answering."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return None if not data else (data.split(b"\r\n", 1)[0], data, b"")
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            break
        body += chunk
    return head.split(b"\r\n", 1)[0], head, body


def drained(sock):
    """Everything the server sends until it closes the connection (a timeout
    of the guard raises)."""
    data = b""
    while chunk := sock.recv(65536):
        data += chunk
    return data


def http_request(server, body, extra=b""):
    return (b"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json\r\n%s"
            b"Content-Length: %d\r\n\r\n" % (server.port, extra, len(body))) + body


class HttpMode(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with contextlib.ExitStack() as stack:
            cls.scratch = pathlib.Path(stack.enter_context(tempfile.TemporaryDirectory(prefix="vk-http-")))
            source = merged_source(cls.scratch / "source", FIXTURES)
            store = stack.enter_context(CatalogueStore(CATALOGUES, dataset="services"))
            cls.manifest = provision_development(cls.scratch / "home", store.port, dataset=store.dataset,
                                                 source=source, gateway_bind="127.0.0.1")
            cls.manifest_without_bind = provision_development(cls.scratch / "home-no-bind", store.port,
                                                              dataset=store.dataset, source=source)
            cls._resources = stack.pop_all()

    @classmethod
    def tearDownClass(cls):
        cls._resources.close()

    def serve(self, **env):
        """An HTTP server for this test; services get two minutes, so only
        cancellation stops the sleeper in time."""
        server = HttpServer(self.manifest, **{"VELLUMARK_EXECUTOR_TIMEOUT_SECONDS": 120, **env})
        return self.enterContext(server)

    def stdio_answers(self, messages):
        """The stdio standard profile's response lines (without line feed) to `messages`."""
        with Server(self.manifest, VELLUMARK_MCP_PROFILE="standard") as server:
            return [server.send_line(encode(m)).rstrip(b"\n") for m in messages]

    def pid_file(self):
        return pathlib.Path(tempfile.mkdtemp(dir=self.scratch)) / "pids"

    def sleeper_pids(self, pid_path):
        self.assertTrue(wait_until(pid_path.exists, GUARD), "the sleeping service did not start")
        pids = [int(pid) for pid in pid_path.read_text().split()]
        self.addCleanup(self.kill_all, pids)
        self.assertEqual(len(pids), 2)
        return pids

    @staticmethod
    def kill_all(pids):
        for pid in pids:
            if not has_ended(pid):
                os.kill(pid, signal.SIGKILL)

    def assert_tree_gone(self, pids, why):
        for pid in pids:
            self.assertTrue(wait_until(lambda: has_ended(pid), GUARD), f"process {pid} of the {why} lives on")

    def assert_error(self, answer, status, code, request_id=None):
        got_status, headers, body = answer
        self.assertEqual((got_status, media_type(headers)), (status, JSON), body)
        message = json.loads(body)
        self.assertEqual((message["jsonrpc"], message["id"], message["error"]["code"]),
                         ("2.0", request_id, code), message)
        return message

    def assert_refused(self, answer, status, request_ids=(None,)):
        """A refusal with a JSON-RPC error body (the id is null where the
        message was not read)."""
        got_status, headers, body = answer
        self.assertEqual((got_status, media_type(headers)), (status, JSON), body)
        message = json.loads(body)
        self.assertEqual(message["jsonrpc"], "2.0")
        self.assertIn(message["id"], request_ids)
        self.assertIsInstance(message["error"]["code"], int)
        self.assertIsInstance(message["error"]["message"], str)
        return message

    def assert_serves(self, server, headers=None):
        """A plain request after a hostile one is still answered."""
        status, _, body = server.post(legacy(77, "ping"), headers)
        self.assertEqual((status, json.loads(body)), (200, {"jsonrpc": "2.0", "id": 77, "result": {}}))

    # -- start-up -------------------------------------------------------

    def refusal(self, manifest, **env):
        """(status, stdout, stderr) of a server that should refuse to start."""
        environment = server_environment(manifest, VELLUMARK_TRANSPORT="http", VELLUMARK_HTTP_PORT=0)
        environment.update({k: str(v) for k, v in env.items()})
        try:
            done = subprocess.run([BINARY], stdin=subprocess.DEVNULL, capture_output=True, env=environment,
                                  timeout=GUARD)
        except subprocess.TimeoutExpired:
            self.fail(f"the server started with {env}")
        return done.returncode, done.stdout, done.stderr.decode(errors="replace")

    def test_startup_refusals(self):
        for value in ("HTTP", "https", " http", "stdio ", "sse", "1"):
            with self.subTest(VELLUMARK_TRANSPORT=value):
                self.assertEqual(self.refusal(self.manifest, VELLUMARK_TRANSPORT=value), (1, b"", TRANSPORT_REFUSAL))
        for value in ("stdio", ""):
            with self.subTest(VELLUMARK_TRANSPORT=value):  # the stdio server, ending with its input
                self.assertEqual(self.refusal(self.manifest, VELLUMARK_TRANSPORT=value), (0, b"", ""))

        token_file = self.scratch / "tokens-open"
        token_file.write_text(TOKENS[0] + "\n")
        numbers = {"VELLUMARK_HTTP_PORT": ("65536", "-1", "http", "80x"),
                   "VELLUMARK_HTTP_WORKERS": ("-1", "two", "1.5"),
                   "VELLUMARK_HTTP_QUEUE": ("-1", "many", "18446744073709551616"),
                   "VELLUMARK_HTTP_MAX_BODY_BYTES": ("-1", "4M", "18446744073709551616"),
                   "VELLUMARK_HTTP_SHUTDOWN_SECONDS": ("-1", "ten", "1s"),
                   "VELLUMARK_HTTP_IDLE_SECONDS": ("-1", "thirty", "0x10"),
                   "VELLUMARK_HTTP_MAX_CONNECTIONS": ("-1", "lots", "2.5")}
        cases = [(name, {name: value}) for name, values in numbers.items() for value in values]
        cases += [("VELLUMARK_HTTP_TOKEN_FILE", {"VELLUMARK_HTTP_TOKEN_FILE": token_file, "mode": mode})
                  for mode in (0o640, 0o604, 0o644)]
        for named, env in cases:
            with self.subTest(**{k: str(v) if k != "mode" else oct(v) for k, v in env.items()}):
                if "mode" in env:
                    token_file.chmod(env.pop("mode"))
                status, out, err = self.refusal(self.manifest, **env)
                self.assertEqual((status, out, err.count("\n"), err[-1:]), (1, b"", 1, "\n"), err)
                self.assertTrue(err.startswith(PREFIX), err)
                self.assertIn(named, err)

        with self.subTest("manifest without public_gateway.bind"):
            status, out, err = self.refusal(self.manifest_without_bind)
            self.assertEqual((status, out, err.count("\n"), err[-1:]), (1, b"", 1, "\n"), err)
            self.assertRegex(err, r"^[A-Z_]+: ")
            self.assertIn("public_gateway.bind", err)

    # -- the wire -------------------------------------------------------

    def test_wire(self):
        slugify = {"name": "text_slugify", "arguments": {"text": "A b"}}
        unknown = {"name": "no_such_tool"}
        list_headers = modern_headers("tools/list")
        no_capabilities = {"io.modelcontextprotocol/protocolVersion": MODERN}
        # (case, message, headers, status, error code or None for a result,
        #  whether the body is the stdio standard profile's answer)
        rows = [
            ("current tools/list", modern(1, "tools/list"), list_headers, 200, None, True),
            ("legacy tools/list", legacy(2, "tools/list"), {}, 200, None, True),
            ("legacy tools/list, version header", legacy(3, "tools/list"), {"MCP-Protocol-Version": "2025-06-18"},
             200, None, True),
            ("current unknown tool", modern(4, "tools/call", unknown), modern_headers("tools/call", "no_such_tool"),
             200, -32602, True),
            ("legacy unknown tool", legacy(5, "tools/call", unknown), {}, 200, -32602, True),
            ("current call, base64 name", modern(6, "tools/call", slugify),
             modern_headers("tools/call", "=?base64?" + base64.b64encode(b"text_slugify").decode() + "?="),
             200, None, True),
            ("current call", modern(7, "tools/call", slugify), modern_headers("tools/call", "text_slugify"),
             200, None, True),
            ("legacy call", legacy(8, "tools/call", slugify), {}, 200, None, True),
            ("no MCP-Protocol-Version", modern(9, "tools/list"), without(list_headers, "MCP-Protocol-Version"),
             400, -32020, False),
            ("MCP-Protocol-Version other than the envelope's", modern(10, "tools/list"),
             modern_headers("tools/list", version="2025-11-25"), 400, -32020, False),
            ("no Mcp-Method", modern(11, "tools/list"), without(list_headers, "Mcp-Method"), 400, -32020, False),
            ("wrong Mcp-Method", modern(12, "tools/list"), modern_headers("tools/call"), 400, -32020, False),
            ("no Mcp-Name", modern(13, "tools/call", slugify), modern_headers("tools/call"), 400, -32020, False),
            ("wrong Mcp-Name", modern(14, "tools/call", slugify), modern_headers("tools/call", "text_redact_emails"),
             400, -32020, False),
            ("wrong base64 Mcp-Name", modern(15, "tools/call", slugify),
             modern_headers("tools/call", "=?base64?" + base64.b64encode(b"text_slugifx").decode() + "?="),
             400, -32020, False),
            ("malformed envelope", modern(16, "tools/list", meta=no_capabilities), list_headers, 400, -32602, True),
            ("unsupported version", modern(17, "tools/list", version="2099-01-01"),
             modern_headers("tools/list", version="2099-01-01"), 400, -32022, True),
            ("unknown method", modern(18, "no/such"), modern_headers("no/such"), 404, -32601, True),
            ("legacy, unknown version header", legacy(19, "tools/list"), {"MCP-Protocol-Version": "2099-01-01"},
             400, -32600, False),
            ("legacy, current version header", legacy(20, "tools/list"), {"MCP-Protocol-Version": MODERN},
             400, -32602, False),
            ("Mcp-Name with blanks around it", modern(24, "tools/call", slugify),
             modern_headers("tools/call", "  text_slugify\t"), 200, None, True),
            ("runtime identity", legacy(25, "runtime/identity"), {}, 200, None, True),
            ("verified request for another runtime", legacy(26, "runtime/verified-request",
                                                            {"expected_identity": {}, "method": "tools/list"}),
             {}, 200, -32602, True),
        ]
        expected_bytes = dict(zip([r[0] for r in rows if r[5]], self.stdio_answers([r[1] for r in rows if r[5]])))
        server = self.serve(VELLUMARK_MCP_PROFILE="default")  # no say over HTTP
        for case, message, headers, status, code, same_as_stdio in rows:
            with self.subTest(case):
                answer = server.post(message, headers)
                if code is None:
                    self.assertEqual((answer[0], media_type(answer[1])), (status, JSON), answer[2])
                    body = json.loads(answer[2])
                    self.assertEqual((body["id"], "error" in body), (message["id"], False), body)
                    if message["method"] == "tools/call":
                        self.assertEqual((body["result"]["isError"], outputs(body["result"])),
                                         (False, {"slug": "a-b"}))
                else:
                    self.assert_error(answer, status, code, message["id"])
                if same_as_stdio:
                    self.assertEqual(answer[2], expected_bytes[case])

        for case, body, headers, status, code in (
                ("batch", [legacy(21, "ping"), legacy(22, "ping")], {}, 400, -32600),
                ("unparsable", b'{"jsonrpc":"2.0","id":23,', {}, 400, -32700)):
            with self.subTest(case):
                self.assert_error(server.post(body, headers), status, code)

        for case, message in (("notification", {"jsonrpc": "2.0", "method": "notifications/initialized"}),
                              ("response", {"jsonrpc": "2.0", "id": 5, "result": {}})):
            with self.subTest(case):
                status, _, body = server.post(message)
                self.assertEqual((status, body), (202, b""))

        for method in ("GET", "DELETE"):
            with self.subTest(method=method):
                status, headers, _ = request(server, method, "/mcp")
                self.assertEqual(status, 405)
                self.assertIn("POST", headers.get("allow", ""))
        with self.subTest("health"):
            status, headers, body = request(server, "GET", "/healthz")
            self.assertEqual((status, media_type(headers), json.loads(body)), (200, JSON, {"status": "ok"}))
        for method, path in (("GET", "/"), ("GET", "/mcp/x"), ("POST", "/healthz/x"), ("POST", "/other")):
            with self.subTest(method=method, path=path):
                self.assertEqual(request(server, method, path)[0], 404)
        self.assert_serves(server)

    # -- hostile clients ------------------------------------------------

    def test_origins_hosts_sizes_and_media_types(self):
        server = self.serve(VELLUMARK_HTTP_ALLOWED_ORIGINS="https://app.example,https://tools.example:8443",
                            VELLUMARK_HTTP_ALLOWED_HOSTS="mcp.example.com,mcp.example.org:443",
                            VELLUMARK_HTTP_MAX_BODY_BYTES=4096)
        port = server.port
        padded = json.dumps(legacy(30, "ping")).encode()
        at_limit = padded[:-1] + b" " * (4096 - len(padded)) + b"}"
        # (case, extra headers, body, status; 200 is a plain answer, else a JSON-RPC error)
        rows = [
            ("foreign Origin", {"Origin": "https://evil.example"}, None, 403),
            ("Origin a listed one's suffix", {"Origin": "https://app.example.evil"}, None, 403),
            ("listed Origin on another port", {"Origin": "https://tools.example"}, None, 403),
            ("Origin null", {"Origin": "null"}, None, 403),
            ("loopback Origin", {"Origin": "http://localhost:5173"}, None, 200),
            ("loopback address Origin", {"Origin": "https://127.0.0.1:1"}, None, 200),
            ("IPv6 loopback Origin", {"Origin": "http://[::1]:8080"}, None, 200),
            ("listed Origin", {"Origin": "https://app.example"}, None, 200),
            ("listed Origin with its port", {"Origin": "https://tools.example:8443"}, None, 200),
            ("foreign Host", {"Host": "evil.example"}, None, 403),
            ("foreign Host with the port", {"Host": f"rebind.example:{port}"}, None, 403),
            ("listed Host on another port", {"Host": "mcp.example.org:8443"}, None, 403),
            ("listed Host", {"Host": "mcp.example.com"}, None, 200),
            ("listed Host with its port", {"Host": "mcp.example.org:443"}, None, 200),
            ("localhost", {"Host": f"localhost:{port}"}, None, 200),
            ("bind address without the port", {"Host": "127.0.0.1"}, None, 200),
            ("text/plain", {"Content-Type": "text/plain"}, None, 415),
            ("no Content-Type", {"Content-Type": ""}, None, 415),
            ("JSON with a charset", {"Content-Type": "application/json; charset=utf-8"}, None, 200),
            ("Accept text/html", {"Accept": "text/html"}, None, 406),
            ("Accept */*", {"Accept": "*/*"}, None, 200),
            ("Accept application/*", {"Accept": "application/*"}, None, 200),
            ("Accept the event stream only", {"Accept": "text/event-stream"}, None, 200),
            ("body at the limit", {}, at_limit, 200),
            ("body over the limit", {}, at_limit + b" ", 413),
        ]
        for case, headers, body, status in rows:
            with self.subTest(case):
                answer = server.post(body or legacy(30, "ping"), headers)
                if status == 200:
                    self.assertEqual((answer[0], json.loads(answer[2])),
                                     (200, {"jsonrpc": "2.0", "id": 30, "result": {}}))
                elif status == 403:
                    self.assert_refused(answer, 403)
                else:
                    self.assertEqual(answer[0], status, answer[2])
                self.assert_serves(server)

        with self.subTest("Content-Length over the limit, body never sent"):
            with raw_connection(server) as sock:
                sock.sendall(b"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json\r\n"
                             b"Content-Length: 1000000\r\n\r\n" % port)
                answer = read_response(sock)
            self.assertIsNotNone(answer, "closed without an answer")
            self.assertRegex(answer[0], rb"^HTTP/1\.[01] 413 ")
            self.assert_serves(server)
        with self.subTest("chunked body over the limit"):
            with raw_connection(server) as sock:
                chunk = b" " * 1000
                try:
                    sock.sendall(b"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json\r\n"
                                 b"Transfer-Encoding: chunked\r\n\r\n" % port +
                                 b"".join(b"%x\r\n%s\r\n" % (len(chunk), chunk) for _ in range(8)) + b"0\r\n\r\n")
                except (BrokenPipeError, ConnectionResetError):
                    pass  # answered before all was sent
                answer = read_response(sock)
            self.assertIsNotNone(answer, "closed without an answer")
            self.assertRegex(answer[0], rb"^HTTP/1\.[01] 413 ")
            self.assert_serves(server)

    def test_slow_idle_and_malformed_clients(self):
        server = self.serve(VELLUMARK_HTTP_IDLE_SECONDS=1)
        ping = encode(legacy(40, "ping"))
        stalls = {
            "half the headers": b"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-" % server.port,
            "half the body": http_request(server, ping)[:-5],
            "nothing at all": b"",
        }
        for case, sent in stalls.items():
            with self.subTest(case), raw_connection(server) as sock:
                sock.sendall(sent)
                self.assert_serves(server)  # while this one stalls
                left = drained(sock)
                self.assertTrue(left == b"" or left.startswith(b"HTTP/1.1 408 "), left)
        with self.subTest("idle keep-alive connection"), raw_connection(server) as sock:
            sock.sendall(http_request(server, ping))
            answer = read_response(sock)
            self.assertRegex(answer[0], rb"^HTTP/1\.1 200 ")
            self.assertEqual(json.loads(answer[2])["result"], {})
            sock.sendall(http_request(server, ping))  # kept alive: a second request on it
            answer = read_response(sock)
            self.assertIsNotNone(answer, "the connection was not kept alive")
            self.assertRegex(answer[0], rb"^HTTP/1\.1 200 ")
            self.assert_serves(server)
            self.assertEqual(drained(sock), b"")

        malformed = {
            "garbage request line": b"HELLO THERE\r\n\r\n",
            "binary request line": b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n",
            "header without a colon": b"POST /mcp HTTP/1.1\r\nHost 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}",
            "Content-Length not a number": b"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: ten\r\n\r\n",
            "negative Content-Length": b"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: -5\r\n\r\n",
            "two Content-Lengths": http_request(server, ping, b"Content-Length: 3\r\n"),
            "huge Content-Length": b"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                   b"Content-Length: 99999999999999999999999\r\n\r\n",
            "bad chunk size": b"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                              b"Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n",
        }
        # Each gets a 4xx answer or a closed connection; an HTTP version
        # this server does not speak may get its 505.
        malformed = [(case, sent, rb"^HTTP/1\.[01] 4\d\d ") for case, sent in malformed.items()]
        malformed.append(("unknown HTTP version", b"POST /mcp HTTP/7.1\r\nHost: 127.0.0.1\r\n\r\n",
                          rb"^HTTP/1\.[01] (4\d\d|505) "))
        for case, sent, status_line in malformed:
            with self.subTest(case), raw_connection(server) as sock:
                sock.sendall(sent)
                try:
                    answer = read_response(sock)
                except ConnectionResetError:
                    answer = None
                if answer is not None:
                    self.assertRegex(answer[0], status_line)
                self.assert_serves(server)

    def test_tokens_and_request_log(self):
        token_file = self.scratch / "tokens"
        token_file.write_text("".join(t + "\n" for t in TOKENS))
        token_file.chmod(0o600)
        server = self.serve(VELLUMARK_HTTP_TOKEN_FILE=token_file, VELLUMARK_LOG="requests",
                            VELLUMARK_HTTP_IDLE_SECONDS=600, VELLUMARK_HTTP_WORKERS=2)
        bearer = {"Authorization": f"Bearer {TOKENS[1]}"}
        rows = [
            ("no token", {}, 401),
            ("wrong token", {"Authorization": "Bearer not-" + TOKENS[0]}, 401),
            ("a token's prefix", {"Authorization": "Bearer " + TOKENS[0][:-1]}, 401),
            ("not a bearer", {"Authorization": "Basic " + base64.b64encode(TOKENS[0].encode()).decode()}, 401),
            ("first token", {"Authorization": f"Bearer {TOKENS[0]}"}, 200),
            ("second token", bearer, 200),
        ]
        for case, headers, status in rows:
            with self.subTest(case):
                answer = server.post(legacy(50, "tools/list"), headers)
                if status == 401:
                    self.assert_refused(answer, 401, (None, 50))
                    self.assertTrue(answer[1].get("www-authenticate", "").startswith("Bearer"), answer[1])
                else:
                    self.assertEqual(answer[0], 200, answer[2])
                    self.assertIn("tools", json.loads(answer[2])["result"])

        with self.subTest("request log"):
            def logged():
                return [json.loads(line) for line in server.stderr_text().splitlines() if line.startswith("{")]
            self.assertTrue(wait_until(lambda: len(logged()) >= len(rows), GUARD), server.stderr_text())
            self.assertEqual([line.get("status") for line in logged()], [status for _, _, status in rows])

        with self.subTest("health needs no token"):
            self.assertEqual(request(server, "GET", "/healthz")[:1], (200,))

        with self.subTest("stalled clients do not hold up the others"):
            sockets = [self.enterContext(raw_connection(server)) for _ in range(4)]
            sockets[0].sendall(b"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n")
            sockets[1].sendall(http_request(server, encode(legacy(51, "ping")),
                                            f"Authorization: Bearer {TOKENS[0]}\r\n".encode())[:-3])
            sockets[2].sendall(http_request(server, encode(legacy(52, "ping")),
                                            f"Authorization: Bearer {TOKENS[0]}\r\n".encode()))
            self.assertRegex(read_response(sockets[2])[0], rb"^HTTP/1\.1 200 ")  # then left idle
            for _ in range(3):
                self.assert_serves(server, bearer)

        self.assertNotIn(TOKENS[0], server.stderr_text())
        self.assertNotIn(TOKENS[1], server.stderr_text())

    # -- concurrency ----------------------------------------------------

    def test_calls_overlap_and_a_hung_call_holds_up_nothing(self):
        server = self.serve(VELLUMARK_HTTP_WORKERS=2)
        directory = pathlib.Path(tempfile.mkdtemp(dir=self.scratch))
        answers = {}

        def call(tag):
            answers[tag] = server.post(legacy(tag, "tools/call", stamp_params(directory, tag, 2)), timeout=GUARD * 2)

        threads = [threading.Thread(target=call, args=(tag,)) for tag in ("one", "two")]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        one, two = (outputs(json.loads(answers[tag][2])["result"]) for tag in ("one", "two"))
        self.assertEqual((one["tag"], two["tag"]), ("one", "two"))
        self.assertNotEqual(one["pid"], two["pid"])
        # Each started before the other ended.
        self.assertLess(one["started"], two["ended"])
        self.assertLess(two["started"], one["ended"])

        pid_path = self.pid_file()
        hung = start_post(server, legacy(60, "tools/call", sleeper_params(pid_path)))
        pids = self.sleeper_pids(pid_path)
        status, _, body = server.post(modern(61, "tools/list"), modern_headers("tools/list"))
        self.assertEqual(status, 200)
        self.assertIn("tools", json.loads(body)["result"])
        self.assertFalse(any(has_ended(pid) for pid in pids), "the sleeper ended before the listing was answered")
        hung.close()
        self.assert_tree_gone(pids, "abandoned call")

    def test_busy_server_turns_requests_away(self):
        server = self.serve(VELLUMARK_HTTP_WORKERS=1, VELLUMARK_HTTP_QUEUE=0)
        pid_path = self.pid_file()
        hung = start_post(server, legacy(70, "tools/call", sleeper_params(pid_path)))
        pids = self.sleeper_pids(pid_path)
        answer = server.post(legacy(71, "tools/list"))
        self.assertEqual(answer[0], 503, answer[2])
        self.assertRegex(answer[1].get("retry-after", ""), r"^\d+$")
        self.assert_refused(answer, 503, (None, 71))
        hung.close()
        self.assert_tree_gone(pids, "abandoned call")
        self.assertTrue(wait_until(lambda: server.post(legacy(72, "tools/list"))[0] == 200, GUARD))

    # -- cancellation ---------------------------------------------------

    def test_closing_the_connection_cancels_a_current_era_call(self):
        server = self.serve()
        pid_path = self.pid_file()
        call = start_post(server, modern(80, "tools/call", sleeper_params(pid_path)),
                          modern_headers("tools/call", "sleep_with_grandchild"))
        pids = self.sleeper_pids(pid_path)
        call.close()
        self.assert_tree_gone(pids, "cancelled call")
        status, _, body = server.post(modern(81, "tools/call", {"name": "text_slugify", "arguments": {"text": "X y"}}),
                                      modern_headers("tools/call", "text_slugify"))
        self.assertEqual((status, outputs(json.loads(body)["result"])), (200, {"slug": "x-y"}))

    def test_a_legacy_call_cancelled_by_notification(self):
        server = self.serve()
        status, headers, _ = server.post(legacy(89, "initialize", {"protocolVersion": "2025-11-25", "capabilities": {},
                                                                    "clientInfo": {"name": "t", "version": "1"}}))
        self.assertEqual(status, 200)
        session = {"Mcp-Session-Id": headers["mcp-session-id"]}
        pid_path = self.pid_file()
        call = start_post(server, legacy(90, "tools/call", sleeper_params(pid_path)), session)
        pids = self.sleeper_pids(pid_path)
        # A cancel naming another id, or this id without the session, leaves the call running.
        for cancel, headers in (
                ({"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": 91}}, session),
                ({"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": 90}}, {})):
            self.assertEqual(server.post(cancel, headers)[::2], (202, b""))
            self.assertFalse(any(has_ended(pid) for pid in pids), f"{cancel} with {headers} ended the call")
        cancel = {"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": 90, "reason": "stop"}}
        self.assertEqual(server.post(cancel, session)[::2], (202, b""))
        self.assert_tree_gone(pids, "cancelled call")
        response = call.getresponse()
        self.assertEqual((response.status, media_type({"content-type": response.getheader("Content-Type")}),
                          response.read()), (200, "text/event-stream", b""))
        call.close()
        self.assert_serves(server)

    # -- shutdown -------------------------------------------------------

    def test_termination_lets_a_short_call_finish(self):
        server = self.serve(VELLUMARK_HTTP_SHUTDOWN_SECONDS=60)
        directory = pathlib.Path(tempfile.mkdtemp(dir=self.scratch))
        call = start_post(server, legacy(100, "tools/call", stamp_params(directory, "short", 2)))
        self.assertTrue(wait_until(lambda: (directory / "short.started").exists(), GUARD))
        server.process.send_signal(signal.SIGTERM)
        (directory / "test.started").write_text("")  # lets the service finish
        response = call.getresponse()
        body = json.loads(response.read())
        call.close()
        self.assertEqual((response.status, outputs(body["result"])["tag"]), (200, "short"))
        self.assertEqual(server.process.wait(timeout=GUARD), 0)

    def test_termination_cancels_a_hung_call(self):
        server = self.serve(VELLUMARK_HTTP_SHUTDOWN_SECONDS=1)
        pid_path = self.pid_file()
        call = start_post(server, legacy(110, "tools/call", sleeper_params(pid_path)))
        pids = self.sleeper_pids(pid_path)
        server.process.send_signal(signal.SIGTERM)
        self.assertEqual(server.process.wait(timeout=GUARD), 0)
        self.assert_tree_gone(pids, "call cut off by the shutdown")
        try:
            status = call.getresponse().status
        except (http.client.RemoteDisconnected, ConnectionError):
            status = None  # closed without an answer
        call.close()
        self.assertIn(status, (503, None))


if __name__ == "__main__":
    unittest.main()
