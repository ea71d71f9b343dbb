"""Many runs that try to outlive themselves, then the process table.

    python3 scripts/containment_proof.py [CALLS] [CONTAINMENT]

Serves the runaway fixture (tests/fixtures/runaway) over HTTP with four
workers and the given containment (namespace unless told), started by a
wrapper that leaves a helper of its own to the server, beside a sentinel
process of this script's. CALLS (1000 unless told) calls of leave_processes,
each way of leaving in turn, four at a time. Then it reads /proc: every pid a
run reported, the server's descendants, the helper and the sentinel. Prints
one JSON object; exits 1 when anything a run started is still there or
anything else was touched.
"""
import concurrent.futures
import http.client
import itertools
import json
import os
import pathlib
import signal
import subprocess
import sys
import tempfile

REPOSITORY = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPOSITORY / "tests" / "support"))
sys.path.insert(0, str(REPOSITORY / "tests" / "process"))

from runtime import BINARY, has_ended, provision_development, server_environment, wait_until  # noqa: E402
from store import CatalogueStore  # noqa: E402
from test_containment import Wrapped, call_message, descendants, leave  # noqa: E402
from test_signals import LEAVERS  # noqa: E402

FIXTURES = REPOSITORY / "tests" / "fixtures" / "runaway"


def table():
    """pid -> command name of every process /proc shows."""
    found = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                found[int(entry)] = pathlib.Path(f"/proc/{entry}/comm").read_text().strip()
            except OSError:
                pass
    return found


def main():
    calls = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    containment = sys.argv[2] if len(sys.argv) > 2 else "namespace"
    with tempfile.TemporaryDirectory(prefix="vk-proof-") as scratch, \
            CatalogueStore([FIXTURES / "catalogue.trig"]) as store:
        scratch = pathlib.Path(scratch)
        manifest = provision_development(scratch / "home", store.port, dataset=store.dataset,
                                         source=FIXTURES / "source", gateway_bind="127.0.0.1")
        sentinel = subprocess.Popen(["sleep", "3600"])
        with Wrapped(manifest, "helper", "http", scratch / "stderr.log", VELLUMARK_EXECUTOR_CONTAINMENT=containment,
                     VELLUMARK_HTTP_WORKERS="4", VELLUMARK_HTTP_QUEUE="64") as server:
            assert wait_until(lambda: os.path.realpath(f"/proc/{server.process.pid}/exe") == os.path.realpath(BINARY))
            inherited = descendants(server.process.pid)
            before = table()

            def one(number):
                how = LEAVERS[number % len(LEAVERS)]
                path = scratch / f"pids-{number}"
                connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=120)
                try:
                    connection.request("POST", "/mcp", body=json.dumps(call_message(number, "leave_processes",
                                                                                    leave(path, how, False))),
                                       headers={"Content-Type": "application/json", "Accept": "application/json"})
                    status = connection.getresponse().status
                finally:
                    connection.close()
                return how, status, [int(pid) for pid in path.read_text().split()] if path.exists() else []

            with concurrent.futures.ThreadPoolExecutor(4) as pool:
                results = list(pool.map(one, range(calls)))
            after = table()
            reported = list(itertools.chain.from_iterable(pids for _, _, pids in results))
            alive_by_how = {}
            for how, _, pids in results:
                alive_by_how[how] = alive_by_how.get(how, 0) + sum(not has_ended(pid) for pid in pids)
            report = {
                "containment": containment,
                "calls": calls,
                "answered_200": sum(status == 200 for _, status, _ in results),
                "reported_pids": len(reported),
                "reported_pids_alive": sum(not has_ended(pid) for pid in reported),
                "alive_by_how": alive_by_how,
                "below_server_before": inherited,
                "below_server_after": descendants(server.process.pid),
                "helper_alive": all(not has_ended(pid) for pid in inherited),
                "sentinel_alive": not has_ended(sentinel.pid),
                "processes_before": len(before),
                "processes_after": len(after),
                "new_processes_after": sorted(f"{pid}:{name}" for pid, name in after.items() if pid not in before),
            }
            for pid in reported:
                if not has_ended(pid):
                    os.kill(pid, signal.SIGKILL)
            for pid in inherited:
                if not has_ended(pid):
                    os.kill(pid, signal.SIGKILL)
        sentinel.kill()
        sentinel.wait()
    print(json.dumps(report, indent=1))
    clean = (report["reported_pids_alive"] == 0 and report["below_server_after"] == inherited and
             report["helper_alive"] and report["sentinel_alive"] and report["answered_200"] == calls)
    return 0 if clean else 1


if __name__ == "__main__":
    sys.exit(main())
