"""The operator's request log (VELLUMARK_LOG=requests) against a real catalogue store.

One line per request on standard error, after the response: what was asked,
how it ended and where the time went, and nothing the client sent as data.
"""
import contextlib
import datetime
import json
import os
import pathlib
import re
import subprocess
import sys
import tempfile
import unittest

TESTS = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(TESTS / "support"))
from runtime import BINARY, Server, provision_development, run_once, server_environment  # noqa: E402
from store import CatalogueStore  # noqa: E402

CATALOGUE = TESTS / "fixtures" / "catalogue" / "test-services.trig"
SOURCE = TESTS / "fixtures" / "source"
OP = "https://testkit.example/op/"
CAP = "https://testkit.example/capability#"
SECRET = "personal-data-7f3a"
REFUSAL = b'STDIO_GATEWAY_INELIGIBLE: VELLUMARK_LOG must be "requests" or unset\n'
TIME = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")


def envelope(ok):
    return {"protocol": "vk.service.result.v1", "ok": ok, "outputs": [], "diagnostics": [],
            "metadata": {"note": SECRET}}


def gateway(capability, **extra):
    return {"protocol": "vk.service.call.v1", "selection": {"capability": capability, "constraints": []},
            "inputs": [], "parameters": [], "context": {"user": SECRET}, **extra}


def call(name, arguments=None):
    params = {"name": name}
    if arguments is not None:
        params["arguments"] = arguments
    return "tools/call", params


# (case, method, params, expected log fields besides time, id and duration);
# "shares" is (store asked, service run) where the store's and the executor's
# shares are logged.
SESSION = [
    ("listing", "tools/list", None, {"outcome": "ok", "shares": (True, False)}),
    ("result", *call("envelope", {"payload": envelope(True)}),
     {"outcome": "ok", "tool": "envelope", "operation": OP + "run-envelope", "shares": (True, True)}),
    ("tool error", *call("envelope", {"payload": envelope(False)}),
     {"outcome": "tool-error", "tool": "envelope", "operation": OP + "run-envelope", "shares": (True, True)}),
    ("failed run", *call("raise_error", {"payload": SECRET}),
     {"outcome": "AUTHORITY_ERROR", "tool": "raise_error", "operation": OP + "run-raise", "shares": (True, True)}),
    ("unknown tool", *call("no_such_tool", {"x": SECRET}),
     {"outcome": "TOOL_NOT_FOUND", "tool": "no_such_tool", "shares": (True, False)}),
    ("bad gateway payload", *call("vk_call_service", gateway(CAP + "envelope", protocol=SECRET)),
     {"outcome": "INVALID_GATEWAY_PAYLOAD", "tool": "vk_call_service", "shares": (False, False)}),
    ("gateway call", *call("vk_call_service", {**gateway(CAP + "envelope"), "inputs": [
        {"key": "payload", "value": {"kind": "json", "data": envelope(True)}}]}),
     {"outcome": "ok", "tool": "vk_call_service", "operation": OP + "run-envelope", "shares": (True, True)}),
    ("unsupported method", "initialize", {"clientInfo": SECRET}, {"outcome": "TOOL_NOT_FOUND"}),
    ("identity", "runtime/identity", None, {"outcome": "ok"}),
]


class RequestLog(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with contextlib.ExitStack() as stack:
            scratch = pathlib.Path(stack.enter_context(tempfile.TemporaryDirectory(prefix="vk-request-log-")))
            store = stack.enter_context(CatalogueStore([CATALOGUE]))
            cls.manifest = provision_development(scratch / "home", store.port, dataset=store.dataset, source=SOURCE)
            cls._resources = stack.pop_all()
        with Server(cls.manifest) as server:
            cls.identity = server.request("runtime/identity")["result"]
            server.finish()

    @classmethod
    def tearDownClass(cls):
        cls._resources.close()

    def session(self):
        """The request lines of SESSION, then a verified call, as bytes."""
        lines = []
        for number, (_, method, params, _) in enumerate(SESSION):
            request = {"jsonrpc": "2.0", "method": method}
            if method != "initialize":
                request["id"] = number
            if params is not None:
                request["params"] = params
            lines.append(json.dumps(request))
        lines.append(json.dumps({"jsonrpc": "2.0", "id": ["verified"], "method": "runtime/verified-request", "params": {
            "expected_identity": self.identity, "method": "tools/call",
            "params": {"name": "envelope", "arguments": {"payload": envelope(False)}}}}))
        return "".join(line + "\n" for line in lines).encode()

    def run_session(self, env_extra, **popen):
        env = server_environment(self.manifest, **env_extra)
        return subprocess.run([BINARY], input=self.session(), stdout=subprocess.PIPE, env=env, timeout=300, **popen)

    def test_one_line_per_request_with_outcome_and_shares_but_no_data(self):
        before = datetime.datetime.now(datetime.timezone.utc)
        done = self.run_session({"VELLUMARK_LOG": "requests"}, stderr=subprocess.PIPE)
        after = datetime.datetime.now(datetime.timezone.utc)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertNotIn(SECRET.encode(), done.stderr)
        entries = [json.loads(line) for line in done.stderr.decode().splitlines()]
        expected = [(case, method, fields, None if method == "initialize" else number)
                    for number, (case, method, _, fields) in enumerate(SESSION)]
        expected.append(("verified call", "runtime/verified-request",
                         {"outcome": "tool-error", "tool": "envelope", "operation": OP + "run-envelope",
                          "shares": (True, True)}, ["verified"]))
        self.assertEqual(len(entries), len(expected), done.stderr)
        times = []
        for entry, (case, method, fields, request_id) in zip(entries, expected):
            with self.subTest(case=case):
                fields = dict(fields)
                shares = fields.pop("shares", None)
                keys = {"time", "id", "method", "outcome", "duration_ms", "containment", *fields}
                if shares is not None:
                    keys |= {"store_ms", "executor_ms"}
                self.assertEqual(set(entry), keys, entry)
                self.assertEqual({k: entry[k] for k in fields}, fields)
                self.assertEqual((entry["id"], entry["method"]), (request_id, method))
                self.assertEqual(entry["containment"], "namespace")
                self.assertRegex(entry["time"], TIME)
                times.append(datetime.datetime.fromisoformat(entry["time"].replace("Z", "+00:00")))
                if shares is not None:
                    self.assertEqual((entry["store_ms"] > 0, entry["executor_ms"] > 0), shares)
                    self.assertLessEqual(entry["store_ms"] + entry["executor_ms"], entry["duration_ms"])
        self.assertEqual(times, sorted(times))
        self.assertLessEqual(before - datetime.timedelta(milliseconds=1), times[0])
        self.assertLessEqual(times[-1], after)

    def test_the_log_changes_no_response_and_a_failed_log_write_changes_nothing(self):
        unset = self.run_session({}, stderr=subprocess.PIPE)
        self.assertEqual((unset.returncode, unset.stderr), (0, b""))
        self.assertEqual(len(unset.stdout.splitlines()), len(SESSION) + 1)

        def closed_stderr():
            os.close(2)

        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            runs = {
                "empty value": self.run_session({"VELLUMARK_LOG": ""}, stderr=subprocess.PIPE),
                "log on": self.run_session({"VELLUMARK_LOG": "requests"}, stderr=subprocess.DEVNULL),
                "closed stderr": self.run_session({"VELLUMARK_LOG": "requests"}, stderr=subprocess.DEVNULL,
                                                  preexec_fn=closed_stderr),
                "stderr reader gone": self.run_session({"VELLUMARK_LOG": "requests"}, stderr=write_end),
            }
        finally:
            os.close(write_end)
        for case, done in runs.items():
            with self.subTest(case=case):
                self.assertEqual((done.returncode, done.stdout), (0, unset.stdout))
        self.assertEqual(runs["empty value"].stderr, b"")

    def test_any_other_value_refuses_to_start_before_the_manifest_is_read(self):
        for value in ("Requests", "REQUESTS", " requests", "requests ", "request", "requests,calls", "1", "all",
                      "none", "\t"):
            with self.subTest(value=value):
                for manifest in (None, self.manifest):
                    done = run_once(env=server_environment(manifest, VELLUMARK_LOG=value),
                                    stdin=b'{"id":1,"method":"tools/list"}\n')
                    self.assertEqual((done.returncode, done.stdout, done.stderr), (1, b"", REFUSAL))
        without = run_once(env=server_environment(None))
        empty = run_once(env=server_environment(None, VELLUMARK_LOG=""))
        self.assertEqual((empty.returncode, empty.stderr), (without.returncode, without.stderr))
        self.assertNotEqual(empty.stderr, REFUSAL)


if __name__ == "__main__":
    unittest.main()
