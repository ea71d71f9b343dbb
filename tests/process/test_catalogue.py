"""The built server against a real catalogue store: listing, resolution and execution.

One store serves tests/fixtures/catalogue/test-services.trig; the services are
tests/fixtures/source/ironharbour/testkit/src/testkit.py, each misbehaving in
its own way.
"""
import contextlib
import os
import pathlib
import subprocess
import sys
import tempfile
import unittest

TESTS = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(TESTS / "support"))
from runtime import BINARY, Server, provision_development  # noqa: E402
from store import CatalogueStore  # noqa: E402

CATALOGUE = TESTS / "fixtures" / "catalogue" / "test-services.trig"
SOURCE = TESTS / "fixtures" / "source"
OP = "https://testkit.example/op/"
CAP = "https://testkit.example/capability#"
ANSWER = "https://testkit.example/predicate#answer"
FORMAT = "https://testkit.example/predicate#format"
MARKDOWN = "https://testkit.example/format#Markdown"
MEGABYTES = 4 * 1024 * 1024


def gateway_call(capability, constraints=(), inputs=()):
    """Arguments of the gateway tool; constraints and inputs as (name, data) pairs."""
    return {
        "protocol": "vk.service.call.v1",
        "selection": {"capability": capability,
                      "constraints": [{"predicate": p, "value": {"kind": "json", "data": d}} for p, d in constraints]},
        "inputs": [{"key": k, "value": {"kind": "json", "data": d}} for k, d in inputs],
        "parameters": [],
        "context": {},
    }


def outputs(response):
    """The outputs of a successful call as a dict."""
    return {o["key"]: o["value"]["data"] for o in response["result"]["content"]["outputs"]}


def child_pids(pid):
    return pathlib.Path(f"/proc/{pid}/task/{pid}/children").read_text().split()


def descriptor_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


class Catalogue(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with contextlib.ExitStack() as stack:
            scratch = pathlib.Path(stack.enter_context(tempfile.TemporaryDirectory(prefix="vk-catalogue-")))
            store = stack.enter_context(CatalogueStore([CATALOGUE]))
            cls.manifest = provision_development(scratch / "home", store.port, dataset=store.dataset, source=SOURCE)
            cls.endpoint = store.query_endpoint
            cls.source_root = str((scratch / "home" / "source").resolve())
            cls._resources = stack.pop_all()

    @classmethod
    def tearDownClass(cls):
        cls._resources.close()

    @contextlib.contextmanager
    def serving(self, server=None):
        """The server of this runtime; it must end cleanly (status 0, nothing on stderr) at end of input."""
        with server or Server(self.manifest) as running:
            yield running
            self.assertEqual(running.finish(), (0, b"", b""))

    def assert_error(self, response, code, message):
        self.assertEqual(response.get("error"), {"code": code, "message": message, "path": None}, response)

    def test_listing_puts_the_gateway_first_then_operations_by_iri(self):
        with self.serving() as server:
            tools = server.request("tools/list")["result"]["tools"]
        self.assertEqual([t["name"] for t in tools], [
            "vk_call_service",
            "echo",             # op:Echo, an upper-case letter sorts first
            "lookup_answer", "lookup_markdown", "multi",
            "descriptors", "envelope", "exit_nonzero", "ignore_input", "kill_self", "megabytes", "noise",
            "raise_error", "protocol_v2",
            "twin", "twin",     # both operations of a shared name are listed
        ])
        by_name = {t["name"]: t for t in tools}
        generated = {"additionalProperties": False, "properties": {"q": {}}, "required": [], "type": "object"}
        expected = {
            # Title kept, output schema not listed, schema generated from inputs then parameters.
            "echo": {"name": "echo", "title": "Echo", "description": "Returns the executor request it received.",
                     "inputSchema": {"additionalProperties": False, "properties": {"a": {}, "b": {}},
                                     "required": ["a"], "type": "object"}},
            # No title: no "title" key; the declared schema as stored.
            "lookup_answer": {"name": "lookup_answer", "description": "Answers with a number.",
                              "inputSchema": {"type": "object"}},
            # A declared schema that is not JSON is replaced by the generated one.
            "lookup_markdown": {"name": "lookup_markdown", "description": "Answers in Markdown.",
                                "inputSchema": generated},
        }
        for name, tool in expected.items():
            with self.subTest(tool=name):
                self.assertEqual(by_name[name], tool)

    def test_call_by_name_runs_the_function_with_the_executor_request(self):
        with self.serving() as server:
            response = server.call("echo", {"b": [True, None], "a": {"n": 1}})
        result = response["result"]
        metadata = {"executor_protocol": "https://vellumark.dev/ns/service#PythonFunctionExecutorV1",
                    "resolved_operation_iri": OP + "Echo", "tool_name": "echo"}
        self.assertEqual((result["isError"], result["metadata"]), (False, metadata))
        # The three members overwrite the function's own; others pass through.
        self.assertEqual(result["content"]["metadata"], {**metadata, "kept": True})
        seen = outputs(response)
        self.assertEqual(seen["request"], {
            "arguments": {"inputs": [{"key": "a", "value": {"data": {"n": 1}, "kind": "json"}}],
                          "parameters": [{"key": "b", "value": {"data": [True, None], "kind": "json"}}]},
            "context": {},
            "operation": {"capability": CAP + "echo", "iri": OP + "Echo", "toolName": "echo"},
            "protocol": "vk.service.executor.v1",
        })
        self.assertEqual(seen["cwd"], self.source_root)
        self.assertEqual(seen["pythonpath"], self.source_root + "/ironharbour/testkit/src")
        self.assertEqual(seen["environment"], {
            "VELLUMARK_FUSEKI_QUERY_ENDPOINT": self.endpoint,
            "VELLUMARK_PYTHON_EXECUTABLE": self.source_root + "/.venv/bin/python",
            "VELLUMARK_RUNTIME_MANIFEST": self.manifest,
            "VELLUMARK_RUNTIME_SOURCE_ROOT": self.source_root,
        })

    def test_gateway_resolves_by_capability_and_constraints(self):
        lookup = CAP + "lookup"
        # (case, capability, constraints, tool it resolves to or None for no match)
        cases = [
            ("number 42 matches the literal 42", lookup, [(ANSWER, 42)], "lookup_answer"),
            ("string 42 matches the literal 42", lookup, [(ANSWER, "42")], "lookup_answer"),
            ("another number", lookup, [(ANSWER, 43)], None),
            ("a string that is not the literal", lookup, [(ANSWER, "042")], None),
            ("object value", lookup, [(FORMAT, MARKDOWN)], "lookup_markdown"),
            ("object value given as a non-string", lookup, [(FORMAT, {"iri": MARKDOWN})], None),
            ("constraints combine with and", lookup, [(ANSWER, 42), (FORMAT, MARKDOWN)], None),
            ("a constraint never matches an operation without any", CAP + "echo", [(ANSWER, 42)], None),
            ("capability is case-sensitive", CAP + "Lookup", [(ANSWER, 42)], None),
            ("the named one of two capabilities", CAP + "multi-two", [], "multi"),
        ]
        with self.serving() as server:
            for case, capability, constraints, tool in cases:
                with self.subTest(case=case):
                    response = server.call("vk_call_service", gateway_call(capability, constraints))
                    if tool is None:
                        self.assert_error(response, "AUTHORITY_ERROR",
                                          f"tool not found: no service operation matches capability {capability}")
                    else:
                        self.assertEqual(response["result"]["metadata"]["tool_name"], tool)
                        self.assertEqual(outputs(response)["request"]["operation"]["capability"], capability)

    def test_refusals_by_name_and_through_the_gateway(self):
        multiple = ("backend error: service tool multi has multiple capabilities and cannot be called as a "
                    "dynamic MCP tool without an explicit primary capability")
        # (case, tool name, arguments, code, message)
        cases = [
            ("unknown name", "nope", {}, "TOOL_NOT_FOUND", "tool not found: nope"),
            ("unknown capability through the gateway", "vk_call_service", gateway_call(CAP + "nope"),
             "AUTHORITY_ERROR", f"tool not found: no service operation matches capability {CAP}nope"),
            ("shared tool name", "twin", {}, "AUTHORITY_ERROR",
             "backend error: service tool name twin resolved ambiguously to 2 operations"),
            ("shared capability without constraints", "vk_call_service", gateway_call(CAP + "lookup"),
             "AUTHORITY_ERROR", "backend error: service request resolved ambiguously to 2 operations"),
            ("two capabilities by name", "multi", {}, "AUTHORITY_ERROR", multiple),
            ("required input missing", "echo", {"b": 1}, "AUTHORITY_ERROR",
             "invalid service request: missing required input: a"),
        ]
        with self.serving() as server:
            for case, name, arguments, code, message in cases:
                with self.subTest(case=case):
                    self.assert_error(server.call(name, arguments), code, message)

    def test_executor_failures_reach_the_client_and_serving_goes_on(self):
        exited = "backend error: Python function executor exited with "
        good = {"protocol": "vk.service.result.v1", "ok": True, "outputs": [], "diagnostics": [], "metadata": {}}
        # (case, tool, payload, message; a (prefix, suffix) pair where the text varies)
        cases = [
            ("raises", "raise_error", None,
             (exited + "exit status: 1: Traceback (most recent call last):", "RuntimeError: testkit failure")),
            ("prints before its JSON", "noise", None,
             ("backend error: Python function executor returned invalid JSON: ", "")),
            ("exits non-zero", "exit_nonzero", None, exited + "exit status: 2: boom"),
            ("killed by a signal", "kill_self", None, exited + "signal: 9 (SIGKILL): about to be killed"),
            ("never reads a request larger than a pipe", "ignore_input", "x" * (1 << 20),
             "backend error: failed to write validation request: Broken pipe (os error 32)"),
            ("unsupported protocol", "protocol_v2", None,
             "backend error: unsupported executor protocol: PythonFunctionExecutorV2"),
            ("envelope not an object", "envelope", [good], "backend error: executor result must be an object"),
            ("envelope protocol", "envelope", {**good, "protocol": "vk.service.result.v2"},
             "backend error: executor result protocol must be vk.service.result.v1"),
            ("ok not boolean", "envelope", {**good, "ok": "true"}, "backend error: executor result ok must be boolean"),
            ("outputs and metadata missing", "envelope",
             {k: v for k, v in good.items() if k not in ("outputs", "metadata")},
             "backend error: executor result outputs must be an array"),
            ("diagnostics not an array", "envelope", {**good, "diagnostics": {}},
             "backend error: executor result diagnostics must be an array"),
            ("metadata not an object", "envelope", {**good, "metadata": []},
             "backend error: executor result metadata must be an object"),
        ]
        with self.serving() as server:
            pid = server.process.pid
            server.request("tools/list")  # settle whatever the first catalogue query opens for good
            descriptors = descriptor_count(pid)
            for case, tool, payload, message in cases:
                with self.subTest(case=case):
                    response = server.call(tool, {} if payload is None else {"payload": payload})
                    error = response.get("error")
                    self.assertIsNotNone(error, response)
                    self.assertEqual((error["code"], error["path"]), ("AUTHORITY_ERROR", None))
                    if isinstance(message, tuple):
                        self.assertTrue(error["message"].startswith(message[0]), error["message"])
                        self.assertTrue(error["message"].endswith(message[1]), error["message"])
                    else:
                        self.assertEqual(error["message"], message)
                    self.assertEqual(child_pids(pid), [], "a child is left behind")

            with self.subTest(case="ok false is a result, not an error"):
                sent = {**good, "ok": False, "extra": [1], "metadata": {"tool_name": "spoof", "note": "kept"}}
                result = server.call("envelope", {"payload": sent})["result"]
                self.assertTrue(result["isError"])
                self.assertEqual(result["content"], {**sent, "metadata": {**result["metadata"], "note": "kept"}})
                self.assertEqual(result["metadata"]["tool_name"], "envelope")
            with self.subTest(case="megabytes on both streams"):
                response = server.call("megabytes")
                self.assertEqual(outputs(response)["text"], "o" * MEGABYTES)
            with self.subTest(case="a small request it never reads"):
                self.assertFalse(server.call("ignore_input", {"payload": 1})["result"]["isError"])

            self.assertEqual(child_pids(pid), [])
            self.assertEqual(descriptor_count(pid), descriptors)
            self.assertEqual(len(server.request("tools/list")["result"]["tools"]), 16)

    def test_child_inherits_only_its_three_pipes(self):
        # The server itself inherits a descriptor without close-on-exec; the child must not.
        with open(os.devnull, "rb") as extra:
            with self.serving(ServerWithDescriptor(self.manifest, extra.fileno())) as server:
                found = dict(outputs(server.call("descriptors"))["descriptors"])
                server_streams = {os.readlink(f"/proc/{server.process.pid}/fd/{fd}") for fd in (0, 1, 2)}
        self.assertEqual(sorted(found), [0, 1, 2], found)
        for target in found.values():
            self.assertTrue(target.startswith("pipe:"), found)
            self.assertNotIn(target, server_streams, "the child got one of the server's own streams")
        self.assertEqual(len(set(found.values())), 3, found)


class ServerWithDescriptor(Server):
    """A server that inherits one more open descriptor from its client."""

    def __init__(self, manifest, descriptor):
        super().__init__(manifest)
        self.descriptor = descriptor

    def __enter__(self):
        self.process = subprocess.Popen([BINARY], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, env=self.env, pass_fds=(self.descriptor,))
        return self


if __name__ == "__main__":
    unittest.main()
