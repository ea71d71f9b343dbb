"""How service runs are contained (VELLUMARK_EXECUTOR_CONTAINMENT).

Each run's processes must end with the run, however they try to get away and
however the run ends, and nothing else may ever be signalled: not another
run's processes, and not the processes the server had before it served (a
wrapper's helper started beside it, the reader of its standard error). Runs
never learn the server's secrets: the token file is taken out of their
environment and, in namespaces, hidden from them.

The server runs against the real local store serving the runaway fixture
(tests/fixtures/runaway): leave_processes starts a process that tries to
outlive the run and reports the pids as /proc names them; sleep_with_grandchild
holds a run open; look_for_secrets answers with what it finds of the server's
secrets. Whether a process is gone is read from /proc.
"""
import contextlib
import http.client
import json
import os
import pathlib
import re
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))

from runtime import (BINARY, HttpServer, Server, has_ended, provision_development, run_once,  # noqa: E402
                     server_environment, wait_until)
from store import CatalogueStore  # noqa: E402
from test_signals import LEAVERS, UNMARKED, default_signals  # noqa: E402

FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "runaway"
GUARD = 60  # seconds; only against hanging, never a measure
CONTAINMENTS = ("namespace", "tracked")
REFUSAL = ('STDIO_GATEWAY_INELIGIBLE: VELLUMARK_EXECUTOR_CONTAINMENT must be "namespace", "tracked" or unset\n')
TOKEN = "gamma-token-7f3a"


def call_message(request_id, name, value):
    return {"jsonrpc": "2.0", "id": request_id, "method": "tools/call",
            "params": {"name": name, "arguments": {"value": value}}}


def leave(path, how, stay):
    return {"path": str(path), "how": how, "stay": stay}


def outputs(result):
    """The outputs of a tool result, in the standard profile's shape or the default one's."""
    envelope = result["structuredContent"] if "structuredContent" in result else result["content"]
    return {o["key"]: o["value"]["data"] for o in envelope["outputs"]}


def descendants(pid):
    """The pids below `pid`, zombies included, as /proc shows them."""
    found, pending = [], [pid]
    while pending:
        parent = pending.pop()
        try:
            tasks = os.listdir(f"/proc/{parent}/task")
        except FileNotFoundError:
            continue
        for task in tasks:
            try:
                children = pathlib.Path(f"/proc/{parent}/task/{task}/children").read_text().split()
            except FileNotFoundError:
                continue
            for child in map(int, children):
                if child not in found:
                    found.append(child)
                    pending.append(child)
    return found


def is_the_server(pid):
    """Whether PID runs the server's binary (or has ended, leaving nothing to tell)."""
    try:
        return os.path.realpath(f"/proc/{pid}/exe") == os.path.realpath(BINARY) or has_ended(pid)
    except OSError:
        return True


def read_pids(path):
    assert wait_until(path.exists, GUARD), "the service did not start"
    return [int(pid) for pid in path.read_text().split()]


def kill_all(pids):
    for pid in pids:
        if not has_ended(pid):
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)


def caught(containment, how):
    """Whether the containment ends what `how` leaves behind on every path
    where the server lives on or ends by a signal it can handle."""
    return containment == "namespace" or how not in UNMARKED


class Contained(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with contextlib.ExitStack() as stack:
            cls.scratch = pathlib.Path(stack.enter_context(tempfile.TemporaryDirectory(prefix="vk-contain-")))
            store = stack.enter_context(CatalogueStore([FIXTURES / "catalogue.trig"]))
            cls.manifest = provision_development(cls.scratch / "home", store.port, dataset=store.dataset,
                                                 source=FIXTURES / "source", gateway_bind="127.0.0.1")
            cls._resources = stack.pop_all()

    @classmethod
    def tearDownClass(cls):
        cls._resources.close()

    def fresh(self, name):
        return pathlib.Path(tempfile.mkdtemp(dir=self.scratch)) / name

    def assert_gone(self, pids, why):
        for pid in pids:
            self.assertTrue(wait_until(lambda: has_ended(pid), GUARD), f"process {pid} of the {why} lives on")

    def assert_alive(self, pids, why):
        self.assertEqual([pid for pid in pids if has_ended(pid)], [], f"the {why} did not live on")


class Wrapped:
    """The server started by a wrapper that leaves processes of its own to it:
    `helper` starts a sleep in the background and execs the server; `reader`
    execs the server with its standard error going to a reader process that
    writes it to the log file. Over stdio or HTTP; the request log is on."""

    SCRIPTS = {
        "helper": 'sleep 300 & exec "$BINARY"',
        "reader": 'exec "$BINARY" 2> >(cat > "$LOG")',
    }

    def __init__(self, manifest, wrapper, transport, log_path, **env):
        self.wrapper, self.transport, self.log_path = wrapper, transport, log_path
        self.env = server_environment(manifest, VELLUMARK_LOG="requests", BINARY=BINARY, LOG=log_path, **env)
        if transport == "http":
            self.env.update(VELLUMARK_TRANSPORT="http", VELLUMARK_HTTP_PORT="0", VELLUMARK_HTTP_WORKERS="2",
                            VELLUMARK_HTTP_SHUTDOWN_SECONDS="1")
        self.process = None
        self._next_id = 0
        self.port = None

    def __enter__(self):
        log_path = pathlib.Path(self.log_path)
        log = open(log_path, "wb") if self.wrapper == "helper" else subprocess.DEVNULL
        try:
            self.process = subprocess.Popen(
                ["bash", "-c", self.SCRIPTS[self.wrapper]], env=self.env, preexec_fn=default_signals,
                stdin=subprocess.PIPE if self.transport == "stdio" else subprocess.DEVNULL,
                stdout=subprocess.PIPE if self.transport == "stdio" else subprocess.DEVNULL, stderr=log)
        finally:
            if log != subprocess.DEVNULL:
                log.close()
        if self.transport == "http":
            def listening():
                match = re.search(r"^listening on http://127\.0\.0\.1:(\d+)/mcp$",
                                  log_path.read_text() if log_path.exists() else "", re.M)
                if match:
                    self.port = int(match.group(1))
                return match is not None or self.process.poll() is not None
            assert wait_until(listening, GUARD) and self.port, "the server did not start listening"
        return self

    def __exit__(self, *exc_info):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(timeout=GUARD)
        for stream in (self.process.stdin, self.process.stdout):
            if stream is not None:
                stream.close()
        return False

    def send(self, name, value):
        """Sends one call; returns what to pass to `answer`."""
        self._next_id += 1
        message = json.dumps(call_message(self._next_id, name, value)).encode()
        if self.transport == "stdio":
            self.process.stdin.write(message + b"\n")
            self.process.stdin.flush()
            return None
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=GUARD)
        connection.request("POST", "/mcp", body=message, headers={
            "Content-Type": "application/json", "Accept": "application/json, text/event-stream"})
        return connection

    def answer(self, sent):
        if self.transport == "stdio":
            return json.loads(self.process.stdout.readline())
        try:
            return json.loads(sent.getresponse().read())
        finally:
            sent.close()

    def logged(self):
        text = pathlib.Path(self.log_path).read_text() if pathlib.Path(self.log_path).exists() else ""
        return [json.loads(line) for line in text.splitlines() if line.startswith("{")]


class WrappersKeepTheirProcesses(Contained):
    def test_the_processes_a_wrapper_leaves_to_the_server_are_never_signalled(self):
        # Several calls, some of which leave processes behind and one ended
        # at the time bound, then the server ended by SIGTERM while a call
        # that left processes behind runs: the wrapper's processes live
        # through all of it, and the log holds one line per request.
        for transport in ("stdio", "http"):
            for wrapper in Wrapped.SCRIPTS:
                for containment in CONTAINMENTS:
                    with self.subTest(transport=transport, wrapper=wrapper, containment=containment):
                        self.run_wrapped(transport, wrapper, containment)

    def run_wrapped(self, transport, wrapper, containment):
        log_path = self.fresh("stderr.log")
        server = self.enterContext(Wrapped(self.manifest, wrapper, transport, log_path,
                                           VELLUMARK_EXECUTOR_CONTAINMENT=containment,
                                           VELLUMARK_EXECUTOR_TIMEOUT_SECONDS="2"))
        # Once the wrapper has made way for the server, its processes are all there.
        self.assertTrue(wait_until(lambda: os.path.realpath(f"/proc/{server.process.pid}/exe") ==
                                   os.path.realpath(BINARY), GUARD), "the wrapper did not exec the server")
        # The server's own short-lived processes (the start-up check of what
        # containment the kernel allows) are not the wrapper's.
        inherited = [pid for pid in descendants(server.process.pid) if not is_the_server(pid)]
        self.assertTrue(inherited, "the wrapper left no process to the server")
        self.addCleanup(kill_all, inherited)

        calls = [(how, False) for how in LEAVERS] + [("ignores_sigterm", True)]  # the last one at the bound
        left = []
        for how, stay in calls:
            pid_path = self.fresh("pids")
            response = server.answer(server.send("leave_processes", leave(pid_path, how, stay)))
            pids = read_pids(pid_path)
            self.addCleanup(kill_all, pids)
            self.assertEqual(bool(response.get("error") or response["result"].get("isError")), stay, response)
            self.assert_gone(pids if caught(containment, how) else pids[:1], f"{how} run")
            left += [] if caught(containment, how) else pids[1:]
        self.assert_alive(inherited, "wrapper's processes")
        answered = len(calls)
        self.assertTrue(wait_until(lambda: len(server.logged()) == answered, GUARD), server.logged())

        # The signal path, with a run in progress.
        pid_path = self.fresh("pids")
        running = server.send("leave_processes", leave(pid_path, "double_fork_setsid", True))
        pids = read_pids(pid_path)
        self.addCleanup(kill_all, pids)
        server.process.send_signal(signal.SIGTERM)
        status = server.process.wait(timeout=GUARD)
        if running is not None:
            running.close()
        self.assertEqual(status, -signal.SIGTERM if transport == "stdio" else 0)
        self.assert_gone(pids, "run cut off by the signal")
        if wrapper == "helper":
            self.assert_alive(inherited, "wrapper's helper")
        else:  # the reader ends when the server's standard error closes, not before
            self.assert_gone(inherited, "reader")
        self.assert_alive(left, "processes that dropped every trace of their run")

        logged = server.logged()
        self.assertIn(len(logged), (answered, answered + 1), logged)
        self.assertEqual([entry["id"] for entry in logged[:answered]], list(range(1, answered + 1)))
        self.assertEqual({entry["containment"] for entry in logged}, {containment})


class EscapesEndWithTheirRun(Contained):
    """Over HTTP with several workers: a run cancelled by its client closing
    the connection, and a run that ends while another run holds a slot."""

    def serve(self, containment):
        return self.enterContext(HttpServer(self.manifest, VELLUMARK_HTTP_WORKERS=4,
                                            VELLUMARK_EXECUTOR_CONTAINMENT=containment,
                                            VELLUMARK_EXECUTOR_TIMEOUT_SECONDS=120))

    def post_call(self, server, request_id, name, value):
        connection = http.client.HTTPConnection(server.host, server.port, timeout=GUARD)
        self.addCleanup(connection.close)
        connection.request("POST", "/mcp", body=json.dumps(call_message(request_id, name, value)).encode(),
                           headers={"Content-Type": "application/json", "Accept": "application/json"})
        return connection

    def assert_only_left(self, server, left):
        """Nothing is below the server but what a run left that its
        containment does not catch."""
        self.assertTrue(wait_until(lambda: sorted(descendants(server.process.pid)) == sorted(left), GUARD),
                        f"below the server: {descendants(server.process.pid)}, expected {left}")

    def test_a_cancelled_run_ends_whole(self):
        for containment in CONTAINMENTS:
            server = self.serve(containment)
            left = []
            for request_id, how in enumerate(LEAVERS, 1):
                with self.subTest(containment=containment, how=how):
                    pid_path = self.fresh("pids")
                    call = self.post_call(server, request_id, "leave_processes", leave(pid_path, how, True))
                    pids = read_pids(pid_path)
                    self.addCleanup(kill_all, pids)
                    call.close()
                    self.assert_gone(pids if caught(containment, how) else pids[:1], "cancelled run")
                    left += [] if caught(containment, how) else pids[1:]
                    self.assert_only_left(server, left)
            kill_all(left)

    def test_a_run_ending_beside_another_takes_only_its_own_processes(self):
        for containment in CONTAINMENTS:
            server = self.serve(containment)
            holder_path = self.fresh("holder")
            holder = self.post_call(server, 100, "sleep_with_grandchild", str(holder_path))
            holder_pids = read_pids(holder_path)
            self.addCleanup(kill_all, holder_pids)
            left = []
            for request_id, how in enumerate(LEAVERS, 1):
                with self.subTest(containment=containment, how=how):
                    pid_path = self.fresh("pids")
                    status, _, body = server.post(call_message(request_id, "leave_processes",
                                                               leave(pid_path, how, False)))
                    self.assertEqual(status, 200, body)
                    self.assertFalse(json.loads(body)["result"].get("isError", False), body)
                    pids = read_pids(pid_path)
                    self.addCleanup(kill_all, pids)
                    expected_gone = pids if caught(containment, how) else pids[:1]
                    # Gone before the answer, not some time after it.
                    self.assertEqual([pid for pid in expected_gone if not has_ended(pid)], [])
                    left += [] if caught(containment, how) else pids[1:]
                    self.assert_alive(holder_pids, "run holding the other slot")
            with self.subTest(containment=containment, ending="the holding run cancelled"):
                holder.close()
                self.assert_gone(holder_pids, "holding run")
                self.assert_only_left(server, left)
            kill_all(left)


class SecretsStayWithTheServer(Contained):
    def test_a_run_finds_no_token_file_and_reads_no_token(self):
        token_file = self.scratch / "tokens"
        token_file.write_text(TOKEN + "\n")
        token_file.chmod(0o600)
        bearer = {"Authorization": f"Bearer {TOKEN}"}
        cases = [("http", "namespace"), ("http", "tracked"), ("stdio", "namespace"), ("stdio", "tracked")]
        for transport, containment in cases:
            with self.subTest(transport=transport, containment=containment):
                env = {"VELLUMARK_HTTP_TOKEN_FILE": token_file, "VELLUMARK_LOG": "requests",
                       "VELLUMARK_EXECUTOR_CONTAINMENT": containment}
                message = call_message(1, "look_for_secrets", {"path": str(token_file)})
                if transport == "http":
                    with HttpServer(self.manifest, **env) as server:
                        status, _, body = server.post(message, bearer)
                        self.assertEqual(status, 200, body)
                        found = outputs(json.loads(body)["result"])
                        # The server itself still reads the file it hid.
                        self.assertEqual(server.post(message, bearer)[0], 200)
                        self.assertTrue(wait_until(lambda: server.stderr_text().count('"containment"') == 2, GUARD))
                        server.process.send_signal(signal.SIGTERM)
                        self.assertEqual(server.process.wait(timeout=GUARD), 0)
                        stderr = server.stderr_text()
                else:
                    with Server(self.manifest, **env) as server:
                        found = outputs(server.request(message["method"], message["params"])["result"])
                        status, _, stderr = server.finish()
                        self.assertEqual(status, 0, stderr)
                        stderr = stderr.decode()
                self.assertNotIn("VELLUMARK_HTTP_TOKEN_FILE", found["variables"])
                self.assertNotIn(str(token_file), found["environment"])
                self.assertNotIn(TOKEN, found["environment"])
                if containment == "namespace":
                    self.assertNotIn(TOKEN, found.get("read", ""), found)
                self.assertNotIn(TOKEN, stderr)
                self.assertEqual(stderr.count('"containment"'), 2 if transport == "http" else 1, stderr)
                # The hiding stayed in the run's own mounts.
                self.assertEqual(token_file.read_text(), TOKEN + "\n")
                self.assertNotIn(str(token_file), pathlib.Path("/proc/self/mountinfo").read_text())


class ContainmentSetting(Contained):
    def test_any_other_value_refuses_to_start(self):
        for value in ("Namespace", "TRACKED", "namespace ", " tracked", "none", "pid", "namespace,tracked", "0"):
            for transport in ("stdio", "http"):
                with self.subTest(value=value, transport=transport):
                    env = server_environment(self.manifest, VELLUMARK_EXECUTOR_CONTAINMENT=value,
                                             VELLUMARK_TRANSPORT=transport, VELLUMARK_HTTP_PORT=0)
                    done = run_once(env=env, timeout=GUARD)
                    self.assertEqual((done.returncode, done.stdout, done.stderr.decode()), (1, b"", REFUSAL))

    def test_the_containment_in_force_is_named_beside_the_listening_line_and_in_every_log_line(self):
        for value, named in (("", "namespace"), ("namespace", "namespace"), ("tracked", "tracked")):
            with self.subTest(value=value, transport="http"):
                with HttpServer(self.manifest, VELLUMARK_EXECUTOR_CONTAINMENT=value,
                                VELLUMARK_LOG="requests") as server:
                    lines = server.stderr_text().splitlines()
                    self.assertIn(f"service runs contained by {named}", lines)
                    self.assertLess(lines.index(f"service runs contained by {named}"),
                                    next(i for i, line in enumerate(lines) if line.startswith("listening on ")))
                    for request_id in (1, 2):
                        self.assertEqual(server.post({"jsonrpc": "2.0", "id": request_id,
                                                      "method": "tools/list"})[0], 200)
                    self.assertTrue(wait_until(lambda: server.stderr_text().count('"containment"') == 2, GUARD))
                    logged = [json.loads(line) for line in server.stderr_text().splitlines() if line.startswith("{")]
                    self.assertEqual([entry["containment"] for entry in logged], [named, named])
            with self.subTest(value=value, transport="stdio"):
                with Server(self.manifest, VELLUMARK_EXECUTOR_CONTAINMENT=value, VELLUMARK_LOG="requests") as server:
                    server.request("tools/list")
                    server.request("tools/list")
                    status, _, stderr = server.finish()
                logged = [json.loads(line) for line in stderr.decode().splitlines() if line.startswith("{")]
                self.assertEqual((status, [entry["containment"] for entry in logged]), (0, [named, named]))


if __name__ == "__main__":
    unittest.main()
