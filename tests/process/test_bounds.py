"""Operator bounds on the catalogue query, their start-up check, and running
out of memory. The stores here are small loopback servers that misbehave as
no real store does: silent, stalling, or sending one endless string.
"""

import json
import os
import pathlib
import resource
import select
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))

from runtime import BINARY, provision_development, run_once, server_environment, wait_until  # noqa: E402
from store import CatalogueStore  # noqa: E402

FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "runaway"
SOURCE = FIXTURES / "source"
QUERY_FAILED = "backend error: Fuseki query failed: "

HEADERS = (b"HTTP/1.1 200 OK\r\nContent-Type: application/sparql-results+json\r\n"
           b"Connection: close\r\n")
CATALOGUE = json.dumps({"head": {"vars": []}, "results": {"bindings": [
    {"operation": {"type": "uri", "value": "urn:op:a"}, "toolName": {"type": "literal", "value": "a"}}]}}).encode()


def is_sanitizer_build():
    """Whether the binary under test carries AddressSanitizer."""
    with open(BINARY, "rb") as binary:
        return b"__asan_init" in binary.read()


def silent(connection):
    connection.recv(65536)


def headers_then_stall(connection):
    connection.recv(65536)
    connection.sendall(HEADERS + b"Content-Length: 100000\r\n\r\n")


def part_of_body_then_stall(connection):
    connection.recv(65536)
    connection.sendall(HEADERS + b"Content-Length: 100000\r\n\r\n" + CATALOGUE[:40])


def endless_string(connection):
    connection.recv(65536)
    connection.sendall(HEADERS + b"\r\n" + b'{"results":{"bindings":[{"operation":{"type":"uri","value":"')
    chunk = b"a" * (1 << 20)
    try:
        while True:
            connection.sendall(chunk)
    except OSError:
        pass


def whole_catalogue(connection):
    connection.recv(65536)
    connection.sendall(HEADERS + b"Content-Length: %d\r\n\r\n" % len(CATALOGUE) + CATALOGUE)


class FakeStore:
    """Answers every connection on a loopback port with `behaviour` (which may
    be changed between connections); a connection stays open until the store
    is closed or the client leaves."""

    def __init__(self, behaviour=silent):
        self.behaviour = behaviour
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.connections = []
        self.thread = threading.Thread(target=self._serve, daemon=True)

    def _serve(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            self.connections.append(connection)
            threading.Thread(target=self.behaviour, args=(connection,), daemon=True).start()

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc_info):
        self.listener.shutdown(socket.SHUT_RDWR)
        self.listener.close()
        for connection in self.connections:
            connection.close()
        self.thread.join()
        return False


class Session:
    """The server over one fake store; every read of a response has a limit,
    so that a server held by its store fails the test rather than hanging it."""

    def __init__(self, manifest, limit_address_space=None, **env):
        def preexec():
            if limit_address_space is not None:
                resource.setrlimit(resource.RLIMIT_AS, (limit_address_space, limit_address_space))

        self.process = subprocess.Popen([BINARY], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, env=server_environment(manifest, **env),
                                        preexec_fn=preexec)

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        if self.process.poll() is None:
            self.process.kill()
        self.process.communicate()
        return False

    def response(self, request, limit=30):
        self.process.stdin.write(json.dumps(request).encode() + b"\n")
        self.process.stdin.flush()
        ready, _, _ = select.select([self.process.stdout], [], [], limit)
        if not ready:
            raise AssertionError(f"no response within {limit} s")
        return json.loads(self.process.stdout.readline())

    def finish(self):
        out, err = self.process.communicate(timeout=60)
        return self.process.returncode, out, err


LIST = {"jsonrpc": "2.0", "id": 1, "method": "tools/list"}


class CatalogueBounds(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.TemporaryDirectory(prefix="vk-bounds-")
        cls.addClassCleanup(cls.home.cleanup)
        cls.store = FakeStore().__enter__()
        cls.addClassCleanup(cls.store.__exit__, None, None, None)
        cls.manifest = provision_development(pathlib.Path(cls.home.name) / "home", cls.store.port, source=SOURCE)

    def test_bad_values_refuse_to_start(self):
        manifest = self.manifest
        number = ["", " 1", "0", "0.000", "-1", "+1", "1e3", "abc", "1.2.3"]
        integer = ["", "0", "-5", "+5", "1.5", "1e6", "ten", "12 "]
        cases = [
            ("VELLUMARK_EXECUTOR_TIMEOUT_SECONDS", number, "number"),
            ("VELLUMARK_EXECUTOR_MAX_OUTPUT_BYTES", integer, "integer"),
            ("VELLUMARK_CATALOGUE_TIMEOUT_SECONDS", number, "number"),
            ("VELLUMARK_CATALOGUE_MAX_BYTES", integer, "integer"),
        ]
        for name, values, kind in cases:
            for value in values:
                with self.subTest(name=name, value=value):
                    env = server_environment(manifest, **{name: value})
                    done = run_once(env=env, stdin=json.dumps(LIST).encode() + b"\n")
                    self.assertEqual(done.returncode, 1)
                    self.assertEqual(done.stdout, b"")
                    self.assertEqual(done.stderr.decode(),
                                     f"STDIO_GATEWAY_INELIGIBLE: {name} must be a positive {kind}\n")
        # Good values start as usual.
        env = server_environment(manifest, VELLUMARK_EXECUTOR_TIMEOUT_SECONDS="0.5",
                                 VELLUMARK_EXECUTOR_MAX_OUTPUT_BYTES="10", VELLUMARK_CATALOGUE_TIMEOUT_SECONDS="2.",
                                 VELLUMARK_CATALOGUE_MAX_BYTES="99999999999999999999999")
        done = run_once(env=env)
        self.assertEqual((done.returncode, done.stdout, done.stderr), (0, b"", b""))

    def test_a_store_that_holds_the_query_fails_it_at_the_bound(self):
        exact = str(len(CATALOGUE))
        short = str(len(CATALOGUE) - 1)
        timeout = "VELLUMARK_CATALOGUE_TIMEOUT_SECONDS"
        max_bytes = "VELLUMARK_CATALOGUE_MAX_BYTES"
        cases = [
            (silent, {timeout: "0.5"}, "timed out after 0.5 s"),
            (headers_then_stall, {timeout: "0.50"}, "timed out after 0.50 s"),
            (part_of_body_then_stall, {timeout: "1", max_bytes: "1000"}, "timed out after 1 s"),
            (endless_string, {max_bytes: "100000"}, "response exceeded 100000 bytes"),
            (endless_string, {timeout: "1"}, "timed out after 1 s"),
            (whole_catalogue, {max_bytes: short}, f"response exceeded {short} bytes"),
            (whole_catalogue, {max_bytes: exact, timeout: "30"}, None),
        ]
        for behaviour, bounds, failure in cases:
            with self.subTest(store=behaviour.__name__, bounds=bounds):
                self.store.behaviour = behaviour
                with Session(self.manifest, **bounds) as session:
                    response = session.response(LIST)
                    if failure is None:
                        self.assertEqual([tool["name"] for tool in response["result"]["tools"][1:]], ["a"])
                    else:
                        self.assertEqual(response["error"]["code"], "AUTHORITY_ERROR", response)
                        self.assertEqual(response["error"]["message"], QUERY_FAILED + failure)
                    # Nothing is left holding the server.
                    self.assertEqual(session.finish(), (0, b"", b""))

    def test_a_cancelled_request_abandons_the_query_the_store_holds(self):
        """Unbounded, a query of a silent store ends only when its request is cancelled."""
        def line(message):
            return json.dumps(message).encode() + b"\n"

        requests = [{"jsonrpc": "2.0", "id": 1, "method": "tools/list"},
                    {"jsonrpc": "2.0", "id": 2, "method": "tools/call", "params": {"name": "a", "arguments": {}}}]
        self.store.behaviour = silent
        with Session(self.manifest, VELLUMARK_MCP_PROFILE="standard") as session:
            for request in requests:
                with self.subTest(method=request["method"]):
                    held = len(self.store.connections)
                    session.process.stdin.write(line(request))
                    session.process.stdin.flush()
                    self.assertTrue(wait_until(lambda: len(self.store.connections) > held, 30), "no query was sent")
                    session.process.stdin.write(line({"jsonrpc": "2.0", "method": "notifications/cancelled",
                                                      "params": {"requestId": request["id"]}}))
                    # The next answer is the ping's: the cancelled request gets none.
                    ping = {"jsonrpc": "2.0", "id": 10 + request["id"], "method": "ping"}
                    self.assertEqual(session.response(ping), {"jsonrpc": "2.0", "id": ping["id"], "result": {}})
            self.assertEqual(session.finish(), (0, b"", b""))



@unittest.skipIf(is_sanitizer_build(), "an address-space limit cannot hold under AddressSanitizer")
class OutOfMemory(unittest.TestCase):
    LIMIT = 256 << 20

    def setUp(self):
        self.home = tempfile.TemporaryDirectory(prefix="vk-memory-")
        self.addCleanup(self.home.cleanup)

    def test_an_endless_string_from_the_store_is_an_error_response(self):
        with FakeStore(endless_string) as store:
            manifest = provision_development(pathlib.Path(self.home.name) / "home", store.port, source=SOURCE)
            with Session(manifest, limit_address_space=self.LIMIT) as session:
                response = session.response(LIST, limit=120)
                self.assertEqual(response["error"], {"code": "AUTHORITY_ERROR", "path": None, "message":
                                 "backend error: Fuseki result was not SPARQL JSON: out of memory"})
                self.assertEqual(session.finish(), (0, b"", b""))

    def test_endless_output_of_a_service_is_an_error_response(self):
        with CatalogueStore([FIXTURES / "catalogue.trig"]) as store:
            manifest = provision_development(pathlib.Path(self.home.name) / "home", store.port,
                                             dataset=store.dataset, source=SOURCE)
            with Session(manifest, limit_address_space=self.LIMIT) as session:
                call = {"jsonrpc": "2.0", "id": 7, "method": "tools/call", "params": {"name": "endless_output"}}
                response = session.response(call, limit=120)
                self.assertEqual(response["id"], 7)
                self.assertEqual(response["error"]["message"],
                                 "backend error: validation executor failed: Cannot allocate memory (os error 12)")
                self.assertEqual(session.finish(), (0, b"", b""))

    def test_an_endless_client_line_ends_with_the_report_line(self):
        manifest = provision_development(pathlib.Path(self.home.name) / "home", 1, source=SOURCE)
        with Session(manifest, limit_address_space=self.LIMIT) as session:
            chunk = b"a" * (1 << 20)
            try:
                session.process.stdin.write(b'{"jsonrpc":"2.0","id":1,"method":"')
                for _ in range(2 * self.LIMIT // len(chunk)):
                    session.process.stdin.write(chunk)
            except BrokenPipeError:
                pass
            status, out, err = session.finish()
            self.assertEqual((status, out), (1, b""))
            self.assertEqual(err, b"AUTHORITY_ERROR: Cannot allocate memory (os error 12)\n")


    # Address-space limits (MiB) under which the server starts and holds the
    # line's bytes but not the values read from them (a few hundred MiB).
    SMALL_VALUE_LIMITS = (48, 64, 96, 128, 150, 192)

    def run_limited(self, limit_mib, stdin, **env):
        def preexec():
            limit = limit_mib << 20
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

        manifest = provision_development(pathlib.Path(self.home.name) / "home", 1, source=SOURCE)
        return subprocess.run([BINARY], input=stdin, capture_output=True, timeout=120, preexec_fn=preexec,
                              env=server_environment(manifest, **env))

    def test_a_line_of_many_small_values_never_aborts(self):
        values = b"[" + b"{}," * 2_999_999 + b"{}]"
        lines = {
            "request": values,
            "params": b'{"jsonrpc":"2.0","id":1,"method":"tools/list","params":' + values + b"}",
        }
        ping = b'{"jsonrpc":"2.0","id":2,"method":"ping"}\n'
        for limit in self.SMALL_VALUE_LIMITS:
            for where, line in lines.items():
                with self.subTest(limit=limit, where=where, profile="default"):
                    done = self.run_limited(limit, line + b"\n" + ping)
                    self.assertEqual((done.returncode, done.stdout), (1, b""), done.stderr[-300:])
                    self.assertEqual(done.stderr, b"AUTHORITY_ERROR: Cannot allocate memory (os error 12)\n")
                with self.subTest(limit=limit, where=where, profile="standard"):
                    done = self.run_limited(limit, line + b"\n" + ping, VELLUMARK_MCP_PROFILE="standard")
                    self.assertEqual((done.returncode, done.stderr), (0, b""), done.stderr[-300:])
                    answers = [json.loads(answer) for answer in done.stdout.splitlines()]
                    self.assertEqual(answers, [
                        {"jsonrpc": "2.0", "id": None, "error": {
                            "code": -32603, "message": "Cannot allocate memory (os error 12)",
                            "data": {"code": "AUTHORITY_ERROR", "path": None}}},
                        {"jsonrpc": "2.0", "id": 2, "result": {}},
                    ])


if __name__ == "__main__":
    unittest.main()
