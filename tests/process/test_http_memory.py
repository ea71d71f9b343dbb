"""What the HTTP mode of the built server holds in memory.

The server's peak resident set (VmHWM in /proc/<pid>/status, reset through
/proc/<pid>/clear_refs once the server is warm) is read around a load: many
connections each holding an unfinished request body, or one service whose
answer is tens of megabytes. The ceilings are the server's own bounds plus a
generous stated overhead; the figures themselves are a benchmark's business
(scripts/bench-output-memory.sh).
"""
import contextlib
import http.client
import json
import pathlib
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

TESTS = pathlib.Path(__file__).resolve().parents[1]
REPOSITORY = TESTS.parent
sys.path.insert(0, str(TESTS / "support"))
from runtime import BINARY, HttpServer, provision_development, wait_until  # noqa: E402
from store import CatalogueStore  # noqa: E402

GUARD = 120  # seconds; only against hanging, never a measure
MIB = 1 << 20
PING = b'{"jsonrpc":"2.0","id":1,"method":"ping"}'
# Over the server's own bounds, peak memory may grow by this much: the
# connection table, the library's per-connection pools, allocator slack.
OVERHEAD = 32 * MIB


def sanitized(binary):
    """Whether the server is built with a sanitizer: its shadow memory,
    redzones and quarantine make resident memory no measure of the server's
    own, so the ceilings below hold for an uninstrumented build only."""
    linked = subprocess.run(["ldd", binary], capture_output=True, text=True).stdout
    return "libasan" in linked or "libtsan" in linked


SANITIZED = sanitized(BINARY)


def status_kib(pid, field):
    """A memory figure of /proc/<pid>/status in bytes."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise KeyError(field)


def reset_peak(pid):
    """Starts the peak resident set (VmHWM) afresh from the current one."""
    with open(f"/proc/{pid}/clear_refs", "w") as clear:
        clear.write("5")


def tool_call(size):
    return {"jsonrpc": "2.0", "id": 1, "method": "tools/call",
            "params": {"name": "bulk_output", "arguments": {"value": size}}}


class HttpMemory(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with contextlib.ExitStack() as stack:
            cls.scratch = pathlib.Path(stack.enter_context(tempfile.TemporaryDirectory(prefix="vk-memory-")))
            fixture = TESTS / "fixtures" / "bulk"
            shutil.copytree(fixture / "source", cls.scratch / "source")
            store = stack.enter_context(CatalogueStore([fixture / "catalogue.trig"], dataset="bulk"))
            cls.manifest = provision_development(cls.scratch / "home", store.port, dataset=store.dataset,
                                                 source=cls.scratch / "source", gateway_bind="127.0.0.1")
            cls._resources = stack.pop_all()

    @classmethod
    def tearDownClass(cls):
        cls._resources.close()

    def serve(self, **env):
        return self.enterContext(HttpServer(self.manifest, VELLUMARK_EXECUTOR_TIMEOUT_SECONDS=120, **env))

    def call(self, server, size):
        status, _, body = server.post(tool_call(size), timeout=GUARD)
        self.assertEqual(status, 200, body[:200])
        return json.loads(body)

    def test_bodies_held_stay_within_their_budget(self):
        connections, body, budget = 256, 4 * MIB, 64 * MIB
        server = self.serve(VELLUMARK_HTTP_MAX_CONNECTIONS=connections + 8, VELLUMARK_HTTP_IDLE_SECONDS=60)
        self.assertEqual(server.post(json.loads(PING))[0], 200)
        pid = server.process.pid
        start = status_kib(pid, "VmRSS")
        reset_peak(pid)
        head = (b"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json\r\n"
                b"Accept: application/json, text/event-stream\r\nContent-Length: %d\r\n\r\n" % (server.port, body))
        sockets = []
        for _ in range(connections):
            sock = socket.create_connection((server.host, server.port), timeout=GUARD)
            self.addCleanup(sock.close)
            sock.settimeout(0.5)
            try:
                sock.sendall(head)
                # All of the body but its last byte, unless the server answers first.
                sock.sendall(b" " * (body - 1))
            except (socket.timeout, ConnectionResetError, BrokenPipeError):
                pass
            sockets.append(sock)
        time.sleep(0.5)  # the last of it read by the server
        peak = status_kib(pid, "VmHWM") - start
        if not SANITIZED:
            self.assertLessEqual(peak, budget + OVERHEAD, f"peak grew {peak / MIB:.1f} MiB")
        # Only what fits the budget is read; every other body is refused at
        # its head. A body the kernel's buffers took whole may still be
        # refused a moment later by a slow server, so refusals are counted by
        # the answers that arrive, not by whether sending finished.
        answers = {}

        def collect():
            ready, _, _ = select.select([s for s in sockets if s not in answers], [], [], 0.2)
            for sock in ready:
                data = b""
                sock.settimeout(GUARD)
                with contextlib.suppress(ConnectionResetError):
                    while b"\r\n\r\n" not in data and (chunk := sock.recv(65536)):
                        data += chunk
                answers[sock] = data
            return len(answers) >= connections - budget // body

        self.assertTrue(wait_until(collect, GUARD), f"{connections - len(answers)} bodies held")
        for data in answers.values():
            self.assertRegex(data, rb"^HTTP/1\.1 503 ")
            self.assertIn(b"\r\nRetry-After: 1\r\n", data)
        held = [sock for sock in sockets if sock not in answers]
        self.assertLessEqual(len(held), budget // body)
        # The held bodies, once finished, are served.
        for sock in held[:2]:
            sock.settimeout(GUARD)
            sock.sendall(b" ")
            self.assertRegex(sock.recv(65536), rb"^HTTP/1\.1 400 ")

    def test_a_large_answer_costs_at_most_twice_its_size(self):
        size = 50_000_000
        server = self.serve(VELLUMARK_EXECUTOR_MAX_OUTPUT_BYTES=0)
        self.call(server, 1000)  # warm: the catalogue query, a first run
        pid = server.process.pid
        start = status_kib(pid, "VmRSS")
        reset_peak(pid)
        answer = self.call(server, size)
        peak = status_kib(pid, "VmHWM") - start
        self.assertFalse(answer["result"]["isError"])
        self.assertEqual(len(answer["result"]["structuredContent"]["outputs"][0]["value"]["data"]), size)
        if not SANITIZED:
            self.assertLessEqual(peak, 2 * size + OVERHEAD, f"peak grew {peak / MIB:.1f} MiB")

    def test_the_output_bound_over_http(self):
        size = 50_000_000
        # (case, environment, whether the answer is within the bound)
        rows = [
            ("the default bound", {}, False),
            ("0: no bound", {"VELLUMARK_EXECUTOR_MAX_OUTPUT_BYTES": 0}, True),
            ("the operator's bound", {"VELLUMARK_EXECUTOR_MAX_OUTPUT_BYTES": 2 * size}, True),
        ]
        for case, env, within in rows:
            with self.subTest(case):
                result = self.call(self.serve(**env), size)["result"]
                self.assertEqual(result["isError"], not within)
                if not within:
                    text = json.dumps(result)
                    self.assertIn(f"Python function executor output exceeded {16 * MIB} bytes", text)


if __name__ == "__main__":
    unittest.main()
