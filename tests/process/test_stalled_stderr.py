"""Standard error that nobody reads: logging must never hold up serving or stopping.

The server's standard error is a pipe the test leaves unread, so it fills
after some 64 KiB. Two sources of log lines fill it: the request log
(VELLUMARK_LOG=requests, with long ids to make long lines) and the line the
tool list writes for each catalogue tool it leaves out (a catalogue with a
tool name no host accepts). Over HTTP and over stdio every request must be
answered, the health check must answer throughout, and a stop must not wait
for the pipe. Once the pipe is read again, a line says how many log lines
were lost before the next one.
"""
import contextlib
import http.client
import json
import os
import pathlib
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

TESTS = pathlib.Path(__file__).resolve().parents[1]
REPOSITORY = TESTS.parent
sys.path.insert(0, str(TESTS / "support"))
from runtime import BINARY, provision_development, server_environment  # noqa: E402
from store import CatalogueStore  # noqa: E402

CATALOGUE = REPOSITORY / "examples" / "catalogue" / "services.trig"
GUARD = 120  # seconds; only against hanging, never a measure
REQUESTS = 10_000
LISTINGS = 2_000  # each leaves a tool out; the server used to freeze after some 600
LONG_ID = "x" * 300  # a long id makes a long log line
LOST = re.compile(r"^log lines lost: (\d+) \(standard error did not take them in time\)$")


def ping(request_id):
    return json.dumps({"jsonrpc": "2.0", "id": request_id, "method": "ping"}, separators=(",", ":")).encode()


def listing(request_id):
    return json.dumps({"jsonrpc": "2.0", "id": request_id, "method": "tools/list"}, separators=(",", ":")).encode()


class StderrReader:
    """Reads a pipe in the background once started; collects its lines."""

    def __init__(self, fd):
        self.fd = fd
        self.lines = []
        self._thread = threading.Thread(target=self._read, daemon=True)

    def start(self):
        self._thread.start()
        return self

    def _read(self):
        pending = b""
        while chunk := os.read(self.fd, 65536):
            pending += chunk
            *complete, pending = pending.split(b"\n")
            self.lines.extend(line.decode(errors="replace") for line in complete)

    def join(self):
        self._thread.join(timeout=GUARD)


def read_line(fd, limit=GUARD):
    """One line from `fd`, read a byte at a time so that nothing after it is taken."""
    line = b""
    give_up = time.monotonic() + limit
    while not line.endswith(b"\n"):
        if not select.select([fd], [], [], max(0.0, give_up - time.monotonic()))[0]:
            raise AssertionError(f"no line within {limit} s, got {line!r}")
        byte = os.read(fd, 1)
        if not byte:
            raise AssertionError(f"standard error ended, got {line!r}")
        line += byte
    return line.decode()


class StalledStandardError(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with contextlib.ExitStack() as stack:
            cls.scratch = pathlib.Path(stack.enter_context(tempfile.TemporaryDirectory(prefix="vk-stderr-")))
            source = cls.scratch / "source"
            shutil.copytree(REPOSITORY / "examples" / "source", source)
            # One tool name with a blank: the standard tool list leaves it out
            # and says so on standard error at every listing.
            omitting = cls.scratch / "omitting.trig"
            text = CATALOGUE.read_text()
            omitting.write_text(text.replace('rdf:value "text_slugify"', 'rdf:value "text slugify"', 1))
            plain = stack.enter_context(CatalogueStore([CATALOGUE], dataset="services"))
            omits = stack.enter_context(CatalogueStore([omitting], dataset="services"))
            cls.manifest = provision_development(cls.scratch / "home", plain.port, dataset="services",
                                                 source=source, gateway_bind="127.0.0.1")
            cls.omitting_manifest = provision_development(cls.scratch / "home-omitting", omits.port,
                                                          dataset="services", source=source, gateway_bind="127.0.0.1")
            cls._resources = stack.pop_all()

    @classmethod
    def tearDownClass(cls):
        cls._resources.close()

    def start(self, manifest, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, **env):
        """The server with standard error a pipe this test does not read;
        returns (process, the pipe's read end)."""
        read_end, write_end = os.pipe()
        self.addCleanup(os.close, read_end)
        process = subprocess.Popen([BINARY], stdin=stdin, stdout=stdout, stderr=write_end,
                                   env=server_environment(manifest, **env))
        os.close(write_end)

        def stop():
            if process.poll() is None:
                process.kill()
            process.wait(timeout=GUARD)
            for stream in (process.stdin, process.stdout):
                if stream is not None:
                    stream.close()
        self.addCleanup(stop)
        return process, read_end

    def start_http(self, manifest, **env):
        process, stderr = self.start(manifest, VELLUMARK_TRANSPORT="http", VELLUMARK_HTTP_PORT=0,
                                     VELLUMARK_HTTP_SHUTDOWN_SECONDS=2, **env)
        # The containment in force is named first, then where it listens.
        self.assertRegex(read_line(stderr), r"^service runs contained by (namespace|tracked)\n$")
        first = read_line(stderr)
        match = re.fullmatch(r"listening on http://127\.0\.0\.1:(\d+)/mcp\n", first)
        self.assertIsNotNone(match, first)
        return process, stderr, int(match.group(1))

    def assert_stops_in_time(self, process, grace):
        """SIGTERM ends the server with status 0 within its grace (plus a
        generous allowance), whatever standard error does."""
        process.send_signal(signal.SIGTERM)
        try:
            status = process.wait(timeout=grace + 10)
        except subprocess.TimeoutExpired:
            self.fail("SIGTERM did not stop the server while standard error was blocked")
        self.assertEqual(status, 0)

    def serve_over_http(self, port, count, body_for):
        """Sends `count` requests on one kept-alive connection, checking
        /healthz on a fresh connection every 500; all must be answered 200."""
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=GUARD)
        headers = {"Content-Type": "application/json", "Accept": "application/json"}
        try:
            for n in range(count):
                connection.request("POST", "/mcp", body=body_for(n), headers=headers)
                response = connection.getresponse()
                answer = response.read()
                self.assertEqual(response.status, 200, (n, answer))
                if n % 500 == 0:
                    health = http.client.HTTPConnection("127.0.0.1", port, timeout=GUARD)
                    health.request("GET", "/healthz")
                    self.assertEqual(health.getresponse().status, 200, f"/healthz after {n} requests")
                    health.close()
        finally:
            connection.close()

    def test_http_request_log(self):
        process, stderr, port = self.start_http(self.manifest, VELLUMARK_LOG="requests")
        self.serve_over_http(port, REQUESTS, lambda n: ping(f"{LONG_ID}-{n}"))
        # The pipe is read again: the next line that gets through is preceded
        # by the count of those lost.
        reader = StderrReader(stderr).start()
        self.serve_over_http(port, 1, lambda n: ping("after-the-drain"))
        give_up = time.monotonic() + GUARD
        while not any("after-the-drain" in line for line in reader.lines) and time.monotonic() < give_up:
            time.sleep(0.05)
        lines = list(reader.lines)
        last = next((i for i, line in enumerate(lines) if "after-the-drain" in line), None)
        self.assertIsNotNone(last, "the request after the drain was not logged")
        notices = [(i, LOST.match(line)) for i, line in enumerate(lines) if LOST.match(line)]
        self.assertEqual(len(notices), 1, lines[-5:])
        at, notice = notices[0]
        self.assertLess(at, last)
        logged = [json.loads(line) for line in lines if line.startswith("{")]
        self.assertTrue(all(line["status"] == 200 for line in logged))
        # Every request before is either logged or counted as lost (the
        # health checks are not logged).
        before_drain = sum(1 for line in logged if line["id"] != "after-the-drain")
        self.assertGreater(int(notice.group(1)), 0)
        self.assertEqual(before_drain + int(notice.group(1)), REQUESTS)
        self.assert_stops_in_time(process, 2)
        reader.join()

    def test_http_omitted_tools_with_stderr_never_read(self):
        for logged in (False, True):
            with self.subTest(request_log=logged):
                env = {"VELLUMARK_LOG": "requests"} if logged else {}
                process, _, port = self.start_http(self.omitting_manifest, VELLUMARK_HTTP_WORKERS=2, **env)
                self.serve_over_http(port, LISTINGS, listing)
                self.assert_stops_in_time(process, 2)

    def serve_over_stdio(self, manifest, lines, **env):
        """Writes `lines` to the stdio server while reading its answers; all
        must be answered, and end of input ends it within the guard."""
        process, _ = self.start(manifest, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                VELLUMARK_MCP_PROFILE="standard", **env)
        writer = threading.Thread(target=lambda: (process.stdin.write(b"".join(line + b"\n" for line in lines)),
                                                  process.stdin.close()), daemon=True)
        writer.start()
        answered = 0
        for answer in process.stdout:
            self.assertIn(b'"result"', answer)
            answered += 1
        self.assertEqual(answered, len(lines))
        writer.join(timeout=GUARD)
        self.assertEqual(process.wait(timeout=GUARD), 0)

    def test_stdio_request_log(self):
        self.serve_over_stdio(self.manifest, [ping(f"{LONG_ID}-{n}") for n in range(REQUESTS)],
                              VELLUMARK_LOG="requests")

    def test_stdio_omitted_tools(self):
        self.serve_over_stdio(self.omitting_manifest, [listing(n) for n in range(LISTINGS)])


if __name__ == "__main__":
    unittest.main()
