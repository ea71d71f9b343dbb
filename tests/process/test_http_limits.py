"""Slow clients and unsafe framing against the HTTP mode of the built server.

Slow clients: a head must be complete within VELLUMARK_HTTP_HEADER_SECONDS
however it trickles, a body within the idle bound, and connections over
VELLUMARK_HTTP_MAX_CONNECTIONS are refused at once, so a table full of
trickling heads keeps a good client out for no longer than the head bound.
Framing: every request whose body could be told from what follows it in more
than one way is refused and its connection closed, and a good request on a
new connection is still served after each.
"""
import contextlib
import json
import pathlib
import shutil
import socket
import sys
import tempfile
import threading
import time
import unittest

TESTS = pathlib.Path(__file__).resolve().parents[1]
REPOSITORY = TESTS.parent
sys.path.insert(0, str(TESTS / "support"))
from runtime import HttpServer, provision_development  # noqa: E402
from store import CatalogueStore  # noqa: E402

GUARD = 60  # seconds; only against hanging, never a measure
HEAD_BOUND = 2
IDLE = 4
CAP = 8
TOKEN = "limits-token-8a41"
PING = b'{"jsonrpc":"2.0","id":1,"method":"ping"}'


def closed_by_server(sock, limit):
    """Whether the server closes `sock` within `limit` seconds (whatever it
    sends first)."""
    sock.settimeout(0.1)
    give_up = time.monotonic() + limit
    while time.monotonic() < give_up:
        try:
            if sock.recv(65536) == b"":
                return True
        except socket.timeout:
            continue
        except (ConnectionResetError, BrokenPipeError):
            return True
    return False


class Trickler:
    """Sends `first`, then each of `pieces` `every` seconds apart, in the
    background, until the server closes the connection or the test ends."""

    def __init__(self, port, first, piece, every):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=GUARD)
        self.sock.sendall(first)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, args=(piece, every), daemon=True)
        self._thread.start()

    def _run(self, piece, every):
        while not self._stop.wait(every):
            try:
                self.sock.sendall(piece)
            except OSError:
                return

    def close(self):
        self._stop.set()
        self._thread.join(timeout=GUARD)
        self.sock.close()


class HttpLimits(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with contextlib.ExitStack() as stack:
            cls.scratch = pathlib.Path(stack.enter_context(tempfile.TemporaryDirectory(prefix="vk-limits-")))
            shutil.copytree(REPOSITORY / "examples" / "source", cls.scratch / "source")
            store = stack.enter_context(CatalogueStore([REPOSITORY / "examples" / "catalogue" / "services.trig"],
                                                       dataset="services"))
            cls.manifest = provision_development(cls.scratch / "home", store.port, dataset=store.dataset,
                                                 source=cls.scratch / "source", gateway_bind="127.0.0.1")
            cls.token_file = cls.scratch / "tokens"
            cls.token_file.write_text(TOKEN + "\n")
            cls.token_file.chmod(0o600)
            cls._resources = stack.pop_all()

    @classmethod
    def tearDownClass(cls):
        cls._resources.close()

    def serve(self, tokens=False, **env):
        settings = {"VELLUMARK_HTTP_HEADER_SECONDS": HEAD_BOUND, "VELLUMARK_HTTP_IDLE_SECONDS": IDLE,
                    "VELLUMARK_HTTP_MAX_CONNECTIONS": CAP, **env}
        if tokens:
            settings["VELLUMARK_HTTP_TOKEN_FILE"] = self.token_file
        return self.enterContext(HttpServer(self.manifest, **settings))

    @staticmethod
    def head(server, extra=b"", tokens=False):
        authorization = b"Authorization: Bearer %s\r\n" % TOKEN.encode() if tokens else b""
        return (b"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json\r\n%s%s"
                % (server.port, authorization, extra))

    def good_request(self, server, tokens):
        """One well-formed ping on a new connection: the status line, or None
        when the connection was refused or closed without an answer."""
        try:
            with socket.create_connection((server.host, server.port), timeout=GUARD) as sock:
                sock.sendall(self.head(server, b"Content-Length: %d\r\n\r\n" % len(PING), tokens) + PING)
                data = b""
                while b"\r\n\r\n" not in data:
                    chunk = sock.recv(65536)
                    if not chunk:
                        return None
                    data += chunk
                return data.split(b"\r\n", 1)[0]
        except (ConnectionResetError, BrokenPipeError):
            return None

    def trickles(self, server, tokens):
        """(case, first bytes, the piece sent each time, seconds between, the bound it meets)."""
        head = self.head(server, tokens=tokens)
        return [
            ("a head at one byte a second", b"P", b"O", 1.0, HEAD_BOUND),
            ("a header line every second", head, b"X-Slow: 1\r\n", 1.0, HEAD_BOUND),
            ("a header line every half bound", head, b"X-Slow: 1\r\n", HEAD_BOUND / 2, HEAD_BOUND),
            ("a body at one byte a second", head + b"Content-Length: 1000\r\n\r\n", b" ", 1.0, IDLE),
            ("a chunked body, a chunk a second", head + b"Transfer-Encoding: chunked\r\n\r\n", b"1\r\n \r\n", 1.0,
             IDLE),
        ]

    def test_slow_clients(self):
        for tokens in (False, True):
            server = self.serve(tokens=tokens)
            for case, first, piece, every, bound in self.trickles(server, tokens):
                with self.subTest(case, tokens=tokens):
                    trickler = Trickler(server.port, first, piece, every)
                    started = time.monotonic()
                    closed = closed_by_server(trickler.sock, bound + GUARD)
                    took = time.monotonic() - started
                    trickler.close()
                    self.assertTrue(closed, "never closed")
                    self.assertLess(took, bound + 1.5, f"closed after {took:.1f} s")
                    self.assertRegex(self.good_request(server, tokens), rb"^HTTP/1\.1 200 ")

            with self.subTest("the table full of trickling heads", tokens=tokens):
                heads = [Trickler(server.port, self.head(server, tokens=tokens), b"X-Slow: 1\r\n", 0.5)
                         for _ in range(CAP)]
                self.addCleanup(lambda: [h.close() for h in heads])
                filled = time.monotonic()
                time.sleep(0.3)  # every one of them accepted
                # One more is refused at once, not left in the backlog.
                with socket.create_connection((server.host, server.port), timeout=GUARD) as extra:
                    self.assertTrue(closed_by_server(extra, 1.0), "a connection over the cap was not refused")
                # A good client that retries is served once the heads are cut off.
                answered = None
                while answered is None and time.monotonic() - filled < HEAD_BOUND + GUARD:
                    answered = self.good_request(server, tokens)
                    if answered is None:
                        time.sleep(0.05)
                took = time.monotonic() - filled
                self.assertRegex(answered or b"", rb"^HTTP/1\.1 200 ")
                self.assertLess(took, HEAD_BOUND + 1, f"served after {took:.1f} s")
                for h in heads:
                    h.close()

    def test_connections_per_address(self):
        server = self.serve(VELLUMARK_HTTP_MAX_CONNECTIONS_PER_ADDRESS=2, VELLUMARK_HTTP_HEADER_SECONDS=60)
        held = [socket.create_connection((server.host, server.port), timeout=GUARD) for _ in range(2)]
        self.addCleanup(lambda: [s.close() for s in held])
        time.sleep(0.3)
        with socket.create_connection((server.host, server.port), timeout=GUARD) as extra:
            self.assertTrue(closed_by_server(extra, 1.0), "a third connection from one address was not refused")
        held.pop().close()
        self.assertTrue(any(self.good_request(server, False) for _ in range(100)), "not served once one closed")

    def test_framing(self):
        server = self.serve()
        length = b"Content-Length: %d\r\n" % len(PING)
        chunked = b"Transfer-Encoding: chunked\r\n\r\n%x\r\n%s\r\n0\r\n\r\n" % (len(PING), PING)
        # (case, request, status; the body is a JSON-RPC error with this code, or None for the library's own page)
        rows = [
            ("Content-Length and Transfer-Encoding", self.head(server, length + chunked), 400, -32000),
            ("two Content-Lengths that differ", self.head(server, length + b"Content-Length: 3\r\n\r\n" + PING),
             400, -32000),
            ("a blank before the colon", self.head(server, b"X-Bad : 1\r\n" + length + b"\r\n" + PING), 400, None),
            ("an unknown transfer coding", self.head(server, b"Transfer-Encoding: gzip\r\n\r\n" + PING), 501, -32000),
            ("a coding before chunked", self.head(server, b"Transfer-Encoding: gzip, chunked\r\n\r\n"), 501, -32000),
            ("gzip content", self.head(server, b"Content-Encoding: gzip\r\n" + length + b"\r\n" + PING), 415, -32000),
            ("%2fmcp", self.head(server, length + b"\r\n" + PING).replace(b"/mcp", b"%2fmcp", 1), 404, -32000),
            ("/%6dcp", self.head(server, length + b"\r\n" + PING).replace(b"/mcp", b"/%6dcp", 1), 404, -32000),
            ("/mcp%00", self.head(server, length + b"\r\n" + PING).replace(b"/mcp", b"/mcp%00", 1), 404, -32000),
            ("Accept JSON at q=0", self.head(server, b"Accept: application/json;q=0\r\n" + length + b"\r\n" + PING),
             406, -32000),
            ("MCP-Protocol-Version twice, current era",
             self.head(server, b"MCP-Protocol-Version: 2026-07-28\r\nMCP-Protocol-Version: 2026-07-28\r\n" + length +
                       b"\r\n" + PING), 400, -32020),
            ("Mcp-Method twice", self.head(server, b"Mcp-Method: ping\r\nMcp-Method: ping\r\n" + length + b"\r\n" + PING),
             400, -32600),
            ("Mcp-Name twice, current era",
             self.head(server, b"MCP-Protocol-Version: 2026-07-28\r\nMcp-Name: a\r\nMcp-Name: a\r\n" + length +
                       b"\r\n" + PING), 400, -32020),
        ]
        for case, sent, status, code in rows:
            with self.subTest(case), socket.create_connection((server.host, server.port), timeout=GUARD) as sock:
                sock.sendall(sent)
                data = b""
                with contextlib.suppress(ConnectionResetError):
                    while chunk := sock.recv(65536):
                        data += chunk
                self.assertRegex(data, rb"^HTTP/1\.1 %d " % status)
                head, _, body = data.partition(b"\r\n\r\n")
                self.assertEqual(head.count(b"HTTP/1.1"), 1, data)  # one answer, then the connection closes
                if code is not None:
                    self.assertEqual(json.loads(body)["error"]["code"], code)
                self.assertRegex(self.good_request(server, False), rb"^HTTP/1\.1 200 ")


if __name__ == "__main__":
    unittest.main()
