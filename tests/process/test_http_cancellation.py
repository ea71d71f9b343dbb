"""Posted cancellations over HTTP, with and without bearer tokens.

A legacy client gets an Mcp-Session-Id from its initialize and cancels by
POSTing notifications/cancelled with it. The server must stop only the
request of that client (same session, and same token where tokens are set),
never a 2026-07-28 request, recognise the cancellation however it is spelled
or sized, reach a request still waiting for a worker, and answer the
cancelled POST so that its connection stays usable.

The server runs against the real local store; the calls are runs of the
stamping service of tests/fixtures/stamps, each in a directory of its own,
which wait until the test writes a second mark there (so a run ends when the
test releases it or when it is cancelled), and show that they started by
their first mark, which holds the run's process id.
"""
import http.client
import json
import pathlib
import tempfile
import unittest

from test_http import (CATALOGUES, FIXTURES, GUARD, JSON, TOKENS, encode, legacy, media_type, modern, modern_headers,
                       outputs, request, stamp_params)
from runtime import HttpServer, has_ended, merged_source, provision_development, wait_until
from store import CatalogueStore

STREAM = "text/event-stream"
BOTH = "application/json, text/event-stream"


def cancel_of(request_id, **params):
    return {"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": request_id, **params}}


def server_has_read(server, connection):
    """Whether the server's end of `connection` holds no unread bytes: the
    server's one listener thread has read the request sent on it, and so
    queued or answered it before it reads anything sent later."""
    port = connection.sock.getsockname()[1]
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        for line in pathlib.Path(table).read_text().splitlines()[1:]:
            fields = line.split()
            local, remote, queues = fields[1], fields[2], fields[4]
            if int(local.split(":")[1], 16) == server.port and int(remote.split(":")[1], 16) == port:
                return int(queues.split(":")[1], 16) == 0
    return False


class Call:
    """One stamping run, request `request_id`, posted on a connection of its
    own; it waits for the test's mark in its own directory."""

    def __init__(self, test, server, request_id, headers, era="legacy", accept=BOTH):
        self.directory = pathlib.Path(tempfile.mkdtemp(dir=test.scratch))
        self.tag = f"call-{request_id}"
        params = stamp_params(self.directory, self.tag, 2)
        if era == "modern":
            message, headers = modern(request_id, "tools/call", params), {
                **headers, **modern_headers("tools/call", "stamp_rendezvous")}
        else:
            message = legacy(request_id, "tools/call", params)
        sent = {"Content-Type": JSON, **({"Accept": accept} if accept is not None else {}), **headers}
        self.connection = http.client.HTTPConnection(server.host, server.port, timeout=GUARD)
        test.addCleanup(self.connection.close)
        self.connection.request("POST", "/mcp", body=encode(message), headers=sent)

    def started(self):
        return (self.directory / f"{self.tag}.started").exists()

    def pid(self):
        return int((self.directory / f"{self.tag}.started").read_text())

    def release(self):
        (self.directory / "test.started").write_text("")

    def answer(self):
        """(status, lower-case headers, body) of the POST, read to its end."""
        response = self.connection.getresponse()
        return response.status, {k.lower(): v for k, v in response.getheaders()}, response.read()


class PostedCancellation:
    """The cases; a subclass says whether the server checks tokens."""
    tokens = ()

    @classmethod
    def setUpClass(cls):
        cls.scratch = pathlib.Path(cls.enterClassContext(tempfile.TemporaryDirectory(prefix="vk-http-cancel-")))
        source = merged_source(cls.scratch / "source", FIXTURES)
        store = cls.enterClassContext(CatalogueStore(CATALOGUES, dataset="services"))
        cls.manifest = provision_development(cls.scratch / "home", store.port, dataset=store.dataset, source=source,
                                             gateway_bind="127.0.0.1")
        cls.token_file = cls.scratch / "tokens"
        cls.token_file.write_text("".join(t + "\n" for t in TOKENS))
        cls.token_file.chmod(0o600)

    def serve(self, **env):
        """A server whose services get two minutes: only a cancellation ends
        an unreleased run in time."""
        if self.tokens:
            env["VELLUMARK_HTTP_TOKEN_FILE"] = self.token_file
        return self.enterContext(HttpServer(self.manifest, VELLUMARK_EXECUTOR_TIMEOUT_SECONDS=120, **env))

    def bearer(self, which=0):
        return {"Authorization": f"Bearer {self.tokens[which]}"} if self.tokens else {}

    def open_session(self, server, headers):
        """A legacy initialize; the headers of that client's later requests."""
        status, got, body = server.post(legacy("init", "initialize", {
            "protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "test", "version": "1"}}),
            headers)
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body)["result"]["protocolVersion"], "2025-06-18")
        self.assertRegex(got.get("mcp-session-id", ""), r"^[0-9a-f]{32}$", got)
        return {**headers, "Mcp-Session-Id": got["mcp-session-id"]}

    def assert_started(self, *calls):
        for call in calls:
            self.assertTrue(wait_until(call.started, GUARD), f"{call.tag} did not start")

    def assert_cancelled(self, call, accept=BOTH, ran=True):
        """The POST ends with the answer of a cancelled exchange, the run (if
        it started) is gone, and the connection serves the next request."""
        status, headers, body = call.answer()
        expected = (202, "") if accept == JSON else (200, STREAM)
        self.assertEqual((status, media_type(headers), body), (*expected, b""), headers)
        self.assertNotEqual(headers.get("connection", "").lower(), "close")
        if ran:
            self.assertTrue(wait_until(lambda: has_ended(call.pid()), GUARD), f"the run of {call.tag} lives on")
        socket_before = call.connection.sock
        call.connection.request("POST", "/mcp", body=encode(legacy("after", "ping")),
                                headers={"Content-Type": JSON, "Accept": BOTH, **self.bearer()})
        status, _, body = call.answer()
        self.assertEqual((status, json.loads(body)), (200, {"jsonrpc": "2.0", "id": "after", "result": {}}))
        self.assertIs(call.connection.sock, socket_before, "the connection was not kept")

    def assert_completes(self, call):
        call.release()
        status, _, body = call.answer()
        self.assertEqual(status, 200, body)
        self.assertEqual(outputs(json.loads(body)["result"])["tag"], call.tag)

    def test_sessions_are_issued_and_never_kept(self):
        server = self.serve()
        first = self.open_session(server, self.bearer())
        second = self.open_session(server, self.bearer())
        self.assertNotEqual(first["Mcp-Session-Id"], second["Mcp-Session-Id"])
        rows = [
            ("a session issued", first),
            ("a session never issued", {**self.bearer(), "Mcp-Session-Id": "0" * 32}),
            ("a value that is no key", {**self.bearer(), "Mcp-Session-Id": "not a key"}),
            ("an overlong value", {**self.bearer(), "Mcp-Session-Id": "k" * 4000}),
            ("no session", self.bearer()),
        ]
        for case, headers in rows:
            with self.subTest(case):
                status, got, body = server.post(legacy(5, "tools/list"), headers)
                self.assertEqual(status, 200, body)
                self.assertIn("tools", json.loads(body)["result"])
                self.assertNotIn("mcp-session-id", got)
                status, got, _ = request(server, "DELETE", "/mcp", headers)
                self.assertEqual((status, got.get("allow")), (405, "POST"))
        for case, message, headers in (
                ("a 2026-07-28 request", modern(6, "tools/list"), modern_headers("tools/list")),
                ("a 2026-07-28 initialize", modern(7, "initialize"), modern_headers("initialize")),
                ("an initialize notification", {"jsonrpc": "2.0", "method": "initialize"}, {})):
            with self.subTest(case):
                _, got, _ = server.post(message, {**self.bearer(), **headers})
                self.assertNotIn("mcp-session-id", got)

    def test_a_cancel_stops_only_its_own_session_and_never_the_current_era(self):
        server = self.serve(VELLUMARK_HTTP_WORKERS=6)
        mine = self.open_session(server, self.bearer())
        theirs = self.open_session(server, self.bearer())
        # Every call is request 1; the cancel may stop only the first.
        own = Call(self, server, 1, mine)
        others = [
            ("another session", Call(self, server, 1, theirs)),
            ("no session", Call(self, server, 1, self.bearer())),
            ("a 2026-07-28 call naming the same session", Call(self, server, 1, mine, era="modern")),
        ]
        if self.tokens:
            others.append(("the same session under another token",
                           Call(self, server, 1, {**mine, **self.bearer(1)})))
        self.assert_started(own, *(call for _, call in others))
        self.assertEqual(server.post(cancel_of(1, reason="stop"), mine)[::2], (202, b""))
        self.assert_cancelled(own)
        for case, call in others:
            with self.subTest(case):
                self.assertFalse(has_ended(call.pid()), f"the cancel ended {case}")
                self.assert_completes(call)

    def test_the_cancelled_post_is_answered_and_its_connection_kept(self):
        server = self.serve()
        session = self.open_session(server, self.bearer())
        for request_id, accept in enumerate((BOTH, JSON, STREAM, "*/*", None), start=10):
            with self.subTest(accept=accept):
                call = Call(self, server, request_id, session, accept=accept)
                self.assert_started(call)
                self.assertEqual(server.post(cancel_of(request_id), session)[::2], (202, b""))
                self.assert_cancelled(call, accept)

    def test_every_spelling_and_size_of_a_cancel_is_read(self):
        server = self.serve()
        session = self.open_session(server, self.bearer())
        spellings = [
            ("64 KiB", lambda i: encode(cancel_of(i, reason="x" * 65536))),
            ("pretty-printed beyond 4 KiB", lambda i: json.dumps(cancel_of(i, reason=["why"] * 1000),
                                                                  indent=4).encode()),
            ("escaped slash", lambda i: encode(cancel_of(i)).replace(b"notifications/", b"notifications\\/")),
            ("escaped letters", lambda i: encode(cancel_of(i)).replace(b"cancelled", b"\\u0063ancelled")),
            ("string id", lambda i: encode(cancel_of(f"{i}"))),
        ]
        for request_id, (case, body) in enumerate(spellings, start=20):
            with self.subTest(case):
                call_id = f"{request_id}" if case == "string id" else request_id
                call = Call(self, server, call_id, session)
                self.assert_started(call)
                sent = body(call_id)
                self.assertEqual(server.post(sent, session)[::2], (202, b""), sent[:200])
                self.assert_cancelled(call)

    def test_a_cancelled_request_waiting_for_a_worker_never_runs(self):
        # One worker and room for one request in the queue.
        server = self.serve(VELLUMARK_HTTP_WORKERS=1, VELLUMARK_HTTP_QUEUE=1)
        session = self.open_session(server, self.bearer())
        running = Call(self, server, 30, session)
        self.assert_started(running)
        queued = Call(self, server, 31, session)
        self.assertTrue(wait_until(lambda: server_has_read(server, queued.connection), GUARD))
        self.assertEqual(server.post(cancel_of(31), session)[::2], (202, b""))
        # Answered while the only worker is still busy, and gone from the queue.
        status, headers, body = queued.answer()
        self.assertEqual((status, media_type(headers), body), (200, STREAM, b""))
        behind = Call(self, server, 32, session)
        self.assertTrue(wait_until(lambda: server_has_read(server, behind.connection), GUARD))
        self.assertFalse(has_ended(running.pid()))
        self.assert_completes(running)
        # The worker takes the request queued after the cancel, which is
        # answered; the cancelled one never started.
        self.assert_completes(behind)
        self.assertFalse(queued.started(), "the cancelled request ran")


class PostedCancellationWithoutTokens(PostedCancellation, unittest.TestCase):
    tokens = ()


class PostedCancellationWithTokens(PostedCancellation, unittest.TestCase):
    tokens = TOKENS


if __name__ == "__main__":
    unittest.main()
