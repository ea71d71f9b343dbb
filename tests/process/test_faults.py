"""Faults around a running server and a long soak through the real store and
executor: the store going away and coming back (restarted between queries
too), a query whose answer is given up midway, a client that hangs up, and a
thousand calls that must leave no descriptor, child process or memory behind.

The catalogue (tests/fixtures/soak) has one trivial function and one function
per way an executor run can fail.
"""

import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))

from runtime import BINARY, Server, provision_development  # noqa: E402
from store import SCRIPT as STORE_SCRIPT, CatalogueStore  # noqa: E402

FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "soak"
CATALOGUE = FIXTURES / "catalogue.trig"
SOURCE = FIXTURES / "source"

QUERY_FAILED = "backend error: Fuseki query failed: "
GATEWAY_ECHO = {
    "protocol": "vk.service.call.v1",
    "selection": {"capability": "https://soak.example/ns/capability#echo", "constraints": []},
    "inputs": [{"key": "value", "value": {"kind": "json", "data": "x"}}],
    "parameters": [],
    "context": {},
}

# Every catalogue function of the soak, with what its call must answer: a
# result (is_error) or an AUTHORITY_ERROR whose message starts with the text.
OUTCOMES = {
    "soak_echo": ("result", False),
    "soak_not_ok": ("result", True),
    "soak_descriptors": ("result", False),
    "soak_raise_error": ("error", "backend error: Python function executor exited with exit status: 1: Traceback"),
    "soak_exit_nonzero": ("error", "backend error: Python function executor exited with exit status: 3: "
                                   "exiting on purpose"),
    "soak_kill_by_signal": ("error", "backend error: Python function executor exited with signal: 9 (SIGKILL): "),
    "soak_bad_json": ("error", "backend error: Python function executor returned invalid JSON: "),
    "soak_bad_envelope": ("error", "backend error: executor result protocol must be vk.service.result.v1"),
}


def is_sanitizer_build():
    """Whether the binary under test carries AddressSanitizer."""
    with open(BINARY, "rb") as binary:
        return b"__asan_init" in binary.read()


def process_snapshot(pid):
    """Open descriptors, child processes (with their states), threads and resident KiB of `pid`."""
    descriptors = {}
    for name in os.listdir(f"/proc/{pid}/fd"):
        try:
            descriptors[int(name)] = os.readlink(f"/proc/{pid}/fd/{name}")
        except FileNotFoundError:
            pass
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except (FileNotFoundError, ProcessLookupError):
            continue
        if int(fields[1]) == pid:
            children[int(entry)] = fields[0]
    status = {}
    with open(f"/proc/{pid}/status") as lines:
        for line in lines:
            key, _, value = line.partition(":")
            status[key] = value.split()
    return {
        "descriptors": descriptors,
        "children": children,
        "threads": int(status["Threads"][0]),
        "rss_kib": int(status["VmRSS"][0]),
    }


def socket_count(pid):
    """How many sockets `pid` holds open."""
    return sum(1 for target in process_snapshot(pid)["descriptors"].values() if target.startswith("socket:["))


def only_output(response):
    """The data of the one output of a successful call (soak_descriptors: its descriptor table)."""
    (output,) = response["result"]["content"]["outputs"]
    return output["value"]["data"]


class InheritingServer(Server):
    """A server that also inherits descriptor `extra_fd` from its parent (not close-on-exec)."""

    def __init__(self, manifest, extra_fd):
        super().__init__(manifest)
        self.extra_fd = extra_fd

    def __enter__(self):
        self.process = subprocess.Popen([BINARY], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, env=self.env, pass_fds=(self.extra_fd,))
        return self


class ServerFaults(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.TemporaryDirectory(prefix="vk-faults-")
        cls.addClassCleanup(cls.home.cleanup)
        cls.store = CatalogueStore([CATALOGUE]).__enter__()
        cls.addClassCleanup(cls.store.__exit__, None, None, None)
        cls.manifest = provision_development(pathlib.Path(cls.home.name) / "home", cls.store.port,
                                             dataset=cls.store.dataset, source=SOURCE)

    def assert_outcome(self, name, response):
        kind, expected = OUTCOMES[name]
        if kind == "result":
            self.assertIn("result", response, response)
            self.assertIs(response["result"]["isError"], expected)
        else:
            self.assertEqual(response["error"]["code"], "AUTHORITY_ERROR", response)
            self.assertTrue(response["error"]["message"].startswith(expected), response["error"]["message"])

    def store_script(self, *args):
        subprocess.run([str(STORE_SCRIPT), *args], stdin=subprocess.DEVNULL, capture_output=True, check=True)

    # -- the store goes away and comes back --------------------------------

    def test_store_outage_fails_each_request_and_the_next_one_after_it_returns_works(self):
        state_dir = str(self.store.log_path.parent)
        with Server(self.manifest) as server:
            self.assertIn("result", server.request("tools/list"))
            self.assert_outcome("soak_echo", server.call("soak_echo", {"value": 1}))

            self.store_script("stop", "--state-dir", state_dir)
            try:
                for method, params in (
                    ("tools/list", None),
                    ("tools/call", {"name": "soak_echo", "arguments": {"value": 2}}),
                    ("tools/call", {"name": "vk_call_service", "arguments": GATEWAY_ECHO}),
                    ("tools/list", None),
                ):
                    with self.subTest(method=method, params=params):
                        error = server.request(method, params)["error"]
                        self.assertEqual(error["code"], "AUTHORITY_ERROR")
                        self.assertTrue(error["message"].startswith(QUERY_FAILED), error["message"])
                        self.assertGreater(len(error["message"]), len(QUERY_FAILED))
                        self.assertIsNone(error["path"])
                # What needs no store is still served.
                self.assertIn("result", server.request("runtime/identity"))
            finally:
                self.store_script("start", "--state-dir", state_dir, "--dataset", self.store.dataset,
                                  "--port", str(self.store.port), *self.store.files)

            tools = server.request("tools/list")["result"]["tools"]
            self.assertEqual(len(tools), 1 + len(OUTCOMES))
            echoed = server.call("soak_echo", {"value": 3})
            self.assertEqual(only_output(echoed), 3)
            gateway = server.call("vk_call_service", GATEWAY_ECHO)
            self.assertEqual(only_output(gateway), "x")
            self.assertEqual(server.finish(), (0, b"", b""))

    def test_a_store_restarted_between_queries_answers_the_next_ones(self):
        # The server keeps its connection to the store between queries; a
        # restart closes it while idle, and the next query connects anew
        # instead of failing.
        state_dir = str(self.store.log_path.parent)
        with Server(self.manifest) as server:
            self.assertIn("result", server.request("tools/list"))
            sockets = socket_count(server.process.pid)
            for round_ in range(2):
                self.store_script("stop", "--state-dir", state_dir)
                self.store_script("start", "--state-dir", state_dir, "--dataset", self.store.dataset,
                                  "--port", str(self.store.port), *self.store.files)
                with self.subTest(round=round_):
                    tools = server.request("tools/list")["result"]["tools"]
                    self.assertEqual(len(tools), 1 + len(OUTCOMES))
                    self.assertEqual(only_output(server.call("soak_echo", {"value": round_})), round_)
                    self.assertEqual(only_output(server.call("vk_call_service", GATEWAY_ECHO)), "x")
                    # The dead connection was let go, not kept beside the new one.
                    self.assertEqual(socket_count(server.process.pid), sockets)
            self.assertEqual(server.finish(), (0, b"", b""))

    def test_a_listing_given_up_midway_leaves_nothing_to_the_next_query(self):
        # Within the bound a targeted call's answer fits, the whole catalogue's
        # does not: each listing stops reading the store's answer midway, and
        # the calls between them must get their own answers, not its rest.
        bound = 4096
        with Server(self.manifest, VELLUMARK_CATALOGUE_QUERY="targeted",
                    VELLUMARK_CATALOGUE_MAX_BYTES=str(bound)) as server:
            for value in range(3):
                error = server.request("tools/list")["error"]
                self.assertEqual(error["message"], f"{QUERY_FAILED}response exceeded {bound} bytes")
                self.assertEqual(only_output(server.call("soak_echo", {"value": value})), value)
            self.assertEqual(server.finish(), (0, b"", b""))

    # -- the client hangs up -----------------------------------------------

    def test_client_closing_our_stdout_ends_the_session_with_a_report(self):
        with Server(self.manifest) as server:
            self.assertIn("result", server.request("runtime/identity"))
            server.process.stdout.close()
            # The call itself runs; only its response cannot be written.
            server.process.stdin.write(b'{"id":2,"method":"tools/call","params":{"name":"soak_echo"}}\n')
            server.process.stdin.flush()
            status = server.process.wait(timeout=120)
            self.assertEqual(status, 1)
            self.assertEqual(server.process.stderr.read(), b"AUTHORITY_ERROR: Broken pipe (os error 32)\n")

    def test_client_closing_stdin_mid_line_treats_the_rest_as_the_last_line(self):
        cases = (
            # (bytes before end of input, ids answered, status, report on stderr)
            (b'{"id":2,"method":"runtime/identity"}', [2], 0, b""),
            (b'{"id":2,"method":"tools/call","params":{"name":"soak_echo","arguments":{"value":5}}}', [2], 0, b""),
            (b'{"id":2,"method":"runtime/iden', [], 1,
             b"INVALID_GATEWAY_PAYLOAD: EOF while parsing a string at line 1 column 30\n"),
            (b'{"id":2,"method":"runtime/identity"}{', [], 1,
             b"INVALID_GATEWAY_PAYLOAD: trailing characters at line 1 column 37\n"),
            (b"\xe2\x82", [], 1, b"INVALID_GATEWAY_PAYLOAD: stream did not contain valid UTF-8\n"),
            (b" \t ", [], 0, b""),
        )
        for tail, answered, status, report in cases:
            with self.subTest(tail=tail), Server(self.manifest) as server:
                # A first answered request puts the server in its loop, mid-session.
                self.assertIn("result", server.request("runtime/identity", request_id=1))
                server.process.stdin.write(tail)
                code, out, err = server.finish(timeout=120)
                responses = [json.loads(line) for line in out.splitlines()]
                self.assertEqual([r["id"] for r in responses], answered)
                self.assertTrue(all("result" in r for r in responses), responses)
                self.assertEqual((code, err), (status, report))

    # -- children and the soak ----------------------------------------------

    def test_children_hold_only_their_three_pipes(self):
        read_end, write_end = os.pipe()  # inheritable: not close-on-exec in the server
        try:
            with InheritingServer(self.manifest, write_end) as server:
                own = process_snapshot(server.process.pid)["descriptors"]
                self.assertIn(write_end, own)  # the server did inherit it
                held = only_output(server.call("soak_descriptors"))
                self.assertEqual(sorted(held), ["0", "1", "2"], held)
                self.assertTrue(all(target.startswith("pipe:[") for target in held.values()), held)
                self.assertEqual(len(set(held.values())), 3, held)
                self.assertFalse(set(held.values()) & {own[0], own[1], own[2], own[write_end]}, (held, own))
        finally:
            os.close(read_end)
            os.close(write_end)

    def test_soak_leaves_no_descriptor_child_or_memory_behind(self):
        # Each call costs one interpreter start, which dwarfs the server's own
        # work, so a sanitizer build runs the full count in about the same time.
        calls = int(os.environ.get("VK_SOAK_CALLS", 1000))
        warm_up = min(100, calls // 3)
        # Resident memory may grow by at most this after warm-up: the server
        # holds nothing between requests, so only allocator noise is allowed.
        # Not checked under AddressSanitizer, whose quarantine keeps freed
        # memory resident by design (up to 256 MiB); LeakSanitizer checks that
        # build at exit instead.
        rss_bound_kib = 1024
        sanitized = is_sanitizer_build()

        names = list(OUTCOMES)
        read_end, write_end = os.pipe()
        try:
            with InheritingServer(self.manifest, write_end) as server:
                pid = server.process.pid
                snapshots = {}
                started = time.monotonic()
                for index in range(calls):
                    name = names[index % len(names)]
                    response = server.call(name, {"value": index})
                    self.assert_outcome(name, response)
                    if name == "soak_descriptors":
                        self.assertEqual(sorted(only_output(response)), ["0", "1", "2"])
                    if index + 1 in (1, warm_up, calls):
                        snapshots[index + 1] = process_snapshot(pid)
                elapsed = time.monotonic() - started

                first, warm, last = snapshots[1], snapshots[warm_up], snapshots[calls]
                self.assertEqual(len(last["descriptors"]), len(first["descriptors"]),
                                 (first["descriptors"], last["descriptors"]))
                self.assertEqual(last["children"], {}, "children left behind (pid: state)")
                self.assertEqual(first["children"], {})
                self.assertEqual(last["threads"], first["threads"])
                growth = last["rss_kib"] - warm["rss_kib"]
                print(f"\nsoak: {calls} calls in {elapsed:.1f} s; descriptors {len(last['descriptors'])}, "
                      f"threads {last['threads']}, resident KiB after call 1 / {warm_up} / {calls}: "
                      f"{first['rss_kib']} / {warm['rss_kib']} / {last['rss_kib']}", file=sys.stderr)
                if not sanitized:
                    self.assertLessEqual(growth, rss_bound_kib, snapshots)
                self.assertEqual(server.finish(), (0, b"", b""))
        finally:
            os.close(read_end)
            os.close(write_end)


if __name__ == "__main__":
    unittest.main()
