"""A server ended by a signal while a call runs takes the running service and
everything it started with it, and still ends as that signal ends it; a run
that ends, on its own or at a bound, leaves no process it started behind."""

import json
import os
import pathlib
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))

from runtime import BINARY, server_environment, provision_development, has_ended, wait_until  # noqa: E402
from store import CatalogueStore  # noqa: E402

FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "runaway"

# The ways the runaway fixture's leave_processes tries to outlive its run.
LEAVERS = ["double_fork_setsid", "setpgid", "background_sleep", "ignores_sigterm", "drops_marker",
           "double_fork_setsid_empty_environment"]
# Those that leave the run's group and session and drop its marker: no trace
# of the run is left on them but the namespaces they are in.
UNMARKED = {"drops_marker", "double_fork_setsid_empty_environment"}


def default_signals():
    # A runner started in the background may hand SIGINT down ignored; a host
    # stopping its job would not.
    for number in (signal.SIGHUP, signal.SIGINT, signal.SIGTERM):
        signal.signal(number, signal.SIG_DFL)


def start_server(env):
    """The server in a session of its own, with the default signal actions."""
    return subprocess.Popen([BINARY], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=env, start_new_session=True, preexec_fn=default_signals)


def end_all(server, pids):
    """Kills what a case left running (the processes `pids` and the server) and closes the server's pipes."""
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    if server.poll() is None:
        server.kill()
    server.wait()
    for stream in (server.stdin, server.stdout, server.stderr):
        if not stream.closed:
            stream.close()


class ServerEndedBySignal(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.TemporaryDirectory(prefix="vk-signals-")
        cls.addClassCleanup(cls.home.cleanup)
        cls.store = CatalogueStore([FIXTURES / "catalogue.trig"]).__enter__()
        cls.addClassCleanup(cls.store.__exit__, None, None, None)
        cls.manifest = provision_development(pathlib.Path(cls.home.name) / "home", cls.store.port,
                                             dataset=cls.store.dataset, source=FIXTURES / "source")

    def test_the_running_service_and_its_group_end_with_the_server(self):
        # The server alone, or its whole process group as a host stopping its job does.
        cases = [
            (signal.SIGTERM, "server"),
            (signal.SIGTERM, "group"),
            (signal.SIGINT, "group"),
            (signal.SIGHUP, "group"),
        ]
        for number, target in cases:
            with self.subTest(signal=number.name, target=target):
                pid_path = pathlib.Path(self.home.name) / f"pids-{number.name}-{target}"
                server = start_server(server_environment(self.manifest))
                pids = []
                try:
                    request = {"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                               "params": {"name": "sleep_with_grandchild", "arguments": {"value": str(pid_path)}}}
                    server.stdin.write(json.dumps(request).encode() + b"\n")
                    server.stdin.flush()
                    self.assertTrue(wait_until(pid_path.exists), "the service did not start")
                    pids = [int(pid) for pid in pid_path.read_text().split()]

                    if target == "group":
                        os.killpg(server.pid, number)
                    else:
                        server.send_signal(number)
                    self.assertEqual(server.wait(timeout=30), -number)
                    for pid in pids:
                        self.assertTrue(wait_until(lambda: has_ended(pid), limit=10), f"process {pid} lives on")
                finally:
                    end_all(server, pids)

    def test_no_process_a_service_started_outlives_its_run(self):
        # Each way a service tries to leave a process behind, against each way
        # its run ends, under each containment. In namespaces of its own the
        # run ends whole, even when the server is killed outright (its init
        # dies with the server, and the kernel ends the rest). Tracked, a
        # process that dropped the run's marker and left its group and session
        # cannot be told from one the server did not start and is not looked
        # for; killed outright, the server takes only the service itself along
        # (its parent-death signal).
        endings = ["return", "timeout", signal.SIGTERM, signal.SIGKILL]
        for containment in ("namespace", "tracked"):
            for how in LEAVERS:
                for ending in endings:
                    name = ending if isinstance(ending, str) else ending.name
                    with self.subTest(containment=containment, how=how, ending=name):
                        self.leave_and_end(containment, how, ending)

    def leave_and_end(self, containment, how, ending):
        name = ending if isinstance(ending, str) else ending.name
        pid_path = pathlib.Path(self.home.name) / f"left-{containment}-{how}-{name}"
        env = server_environment(self.manifest, VELLUMARK_EXECUTOR_TIMEOUT_SECONDS="2",
                                 VELLUMARK_EXECUTOR_CONTAINMENT=containment)
        server = start_server(env)
        pids = []
        try:
            value = {"path": str(pid_path), "how": how, "stay": ending != "return"}
            request = {"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                       "params": {"name": "leave_processes", "arguments": {"value": value}}}
            server.stdin.write(json.dumps(request).encode() + b"\n")
            server.stdin.flush()
            if isinstance(ending, str):
                response = json.loads(server.stdout.readline())
                self.assertEqual("error" in response or response["result"].get("isError", False),
                                 ending == "timeout", response)
                self.assertTrue(pid_path.exists(), "the service did not start")
                pids = [int(pid) for pid in pid_path.read_text().split()]
                # Gone before the answer, not some time after it.
                expected_gone = pids if containment == "namespace" or how not in UNMARKED else pids[:1]
                self.assertEqual([pid for pid in expected_gone if not has_ended(pid)], [])
                server.stdin.close()
                self.assertEqual(server.wait(timeout=30), 0)
                return
            self.assertTrue(wait_until(pid_path.exists), "the service did not start")
            pids = [int(pid) for pid in pid_path.read_text().split()]
            server.send_signal(ending)
            self.assertEqual(server.wait(timeout=30), -ending)
            caught = containment == "namespace" or (ending == signal.SIGTERM and how not in UNMARKED)
            expected_gone = pids if caught else pids[:1]
            for pid in expected_gone:
                self.assertTrue(wait_until(lambda: has_ended(pid), limit=10), f"process {pid} lives on")
        finally:
            end_all(server, pids)

if __name__ == "__main__":
    unittest.main()
