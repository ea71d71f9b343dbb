"""The standard MCP profile (VELLUMARK_MCP_PROFILE=standard) of the built server.

The stock MCP TypeScript client (the npm package pinned in tests/package.json,
installed by scripts/setup.sh) drives the server against the real local store
serving the sample catalogue, as an MCP host would. The switch itself is
checked at start-up, and the default wire must not notice it.
"""
import contextlib
import json
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

TESTS = pathlib.Path(__file__).resolve().parents[1]
REPOSITORY = TESTS.parent
sys.path.insert(0, str(TESTS / "support"))
from runtime import BINARY, Server, provision_development, run_once, server_environment, unused_port  # noqa: E402
from store import CatalogueStore  # noqa: E402

CATALOGUE = REPOSITORY / "examples" / "catalogue" / "services.trig"
SDK_SESSION = pathlib.Path(__file__).resolve().parent / "sdk_session.mjs"
SDK_PACKAGE = TESTS / "node_modules" / "@modelcontextprotocol" / "sdk" / "package.json"
REFUSAL = 'STDIO_GATEWAY_INELIGIBLE: VELLUMARK_MCP_PROFILE must be "standard" or unset\n'


class StandardProfile(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with contextlib.ExitStack() as stack:
            scratch = pathlib.Path(stack.enter_context(tempfile.TemporaryDirectory(prefix="vk-standard-")))
            store = stack.enter_context(CatalogueStore([CATALOGUE], dataset="services"))
            cls.manifest = provision_development(scratch / "home", store.port, dataset=store.dataset)
            cls._resources = stack.pop_all()

    @classmethod
    def tearDownClass(cls):
        cls._resources.close()

    def default_answers(self, *requests):
        """The default profile's results for (method, params) pairs, from one server."""
        with Server(self.manifest) as server:
            answers = [server.request(method, params)["result"] for method, params in requests]
            self.assertEqual(server.finish(), (0, b"", b""))
        return answers

    def test_stock_client_connects_lists_calls_and_pings(self):
        node = shutil.which("node")
        if node is None or not SDK_PACKAGE.exists():
            self.fail("the MCP client package is not installed: run scripts/setup.sh")
        env = server_environment(self.manifest, VELLUMARK_MCP_PROFILE="standard")
        done = subprocess.run([node, str(SDK_SESSION), BINARY, json.dumps(env)], capture_output=True, text=True,
                              timeout=300, stdin=subprocess.DEVNULL)
        self.assertEqual(done.returncode, 0, done.stderr)
        seen = json.loads(done.stdout)
        listing, identity = self.default_answers(("tools/list", None), ("runtime/identity", None))
        version = run_once(["--version"]).stdout.decode().split()[-1]

        self.assertEqual((seen["connect"], seen["clientErrors"], seen["stderr"]), ("connected", [], ""))
        self.assertEqual(seen["serverVersion"],
                         {"name": "vk-service-mcp-server", "title": "Vellumark service catalogue", "version": version})
        self.assertEqual(seen["serverCapabilities"], {"tools": {"listChanged": False}})
        self.assertIn("vk_call_service", seen["instructions"])

        # The same tools in the same order, each schema an object schema.
        tools = seen["listTools"]["tools"]
        self.assertEqual([t["name"] for t in tools], [t["name"] for t in listing["tools"]])
        self.assertNotIn("nextCursor", seen["listTools"])
        for listed, plain in zip(tools, listing["tools"]):
            self.assertEqual(listed["inputSchema"], {"type": "object", **plain["inputSchema"]})

        for step, tool, outputs in (
                ("catalogueCall", "text_slugify", {"slug": "hello-world-mcp-over-stdio"}),
                ("gatewayCall", "text_redact_emails", {"text": "Write to [email].", "redactions": 1})):
            with self.subTest(step=step):
                result = seen[step]
                envelope = result["structuredContent"]
                self.assertEqual((result["isError"], envelope["ok"]), (False, True))
                self.assertEqual({o["key"]: o["value"]["data"] for o in envelope["outputs"]}, outputs)
                self.assertEqual([b["type"] for b in result["content"]], ["text"])
                self.assertEqual(json.loads(result["content"][0]["text"]), envelope)
                self.assertEqual(result["_meta"]["vellumark.dev/metadata"]["tool_name"], tool)

        # A failure the model can act on is a tool result; an unknown tool is a protocol error.
        refused = seen["refusedCall"]
        error = refused["structuredContent"]["error"]
        self.assertEqual((refused["isError"], error["code"], error["path"]), (True, "AUTHORITY_ERROR", None))
        self.assertTrue(error["message"].startswith("backend error: service tool document_reading_stats"), error)
        self.assertEqual(refused["content"], [{"type": "text", "text": "AUTHORITY_ERROR: " + error["message"]}])
        self.assertEqual(seen["unknownTool"], {"thrown": {
            "mcp": True, "code": -32602, "message": "MCP error -32602: tool not found: no_such_tool",
            "data": {"code": "TOOL_NOT_FOUND", "path": None}}})

        self.assertEqual(seen["ping"], {})
        self.assertEqual(seen["identity"], identity)

    def test_store_down_listing_is_an_internal_error(self):
        port = unused_port()
        with tempfile.TemporaryDirectory(prefix="vk-standard-down-") as scratch:
            manifest = provision_development(pathlib.Path(scratch) / "home", port)
            with Server(manifest, VELLUMARK_MCP_PROFILE="standard") as server:
                error = server.request("tools/list")["error"]
                self.assertEqual(server.finish(), (0, b"", b""))
        self.assertEqual((error["code"], error["data"]), (-32603, {"code": "AUTHORITY_ERROR", "path": None}))
        self.assertTrue(error["message"].startswith("backend error: "), error)

    def test_the_switch_is_read_before_the_manifest(self):
        for value in ("Standard", " standard", "default", "1"):
            with self.subTest(value=value):
                for manifest in (self.manifest, None):
                    done = run_once(env=server_environment(manifest, VELLUMARK_MCP_PROFILE=value))
                    self.assertEqual((done.returncode, done.stdout, done.stderr.decode()), (1, b"", REFUSAL))
                # The other two modes do not look at it.
                version = run_once(["--version"], env=server_environment(None, VELLUMARK_MCP_PROFILE=value))
                self.assertEqual((version.returncode, version.stderr), (0, b""))
                preflight = run_once(["--installed-runtime"], env=server_environment(VELLUMARK_MCP_PROFILE=value))
                self.assertTrue(preflight.stderr.startswith(b"INVALID_RUNTIME_MANIFEST: "), preflight.stderr)

    def test_an_empty_switch_is_the_default_wire(self):
        lines = b"".join(line + b"\n" for line in (
            b'{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25"}}',
            b'{"jsonrpc":"2.0","method":"notifications/initialized"}',
            b'{"jsonrpc":"2.0","id":1,"method":"tools/list"}',
            b'{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"text_slugify","arguments":{"text":"A b"}}}',
            b'{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"no_such_tool"}}',
            b'{',
        ))
        unset = run_once(env=server_environment(self.manifest), stdin=lines)
        empty = run_once(env=server_environment(self.manifest, VELLUMARK_MCP_PROFILE=""), stdin=lines)
        self.assertEqual((empty.returncode, empty.stdout, empty.stderr), (unset.returncode, unset.stdout, unset.stderr))
        responses = [json.loads(line) for line in unset.stdout.splitlines()]
        self.assertEqual(unset.returncode, 1)
        self.assertEqual([r["id"] for r in responses], [0, None, 1, 2, 3])
        self.assertEqual(responses[0]["error"],
                         {"code": "TOOL_NOT_FOUND", "message": "unsupported MCP method", "path": None})
        self.assertEqual(responses[3]["result"]["isError"], False)


if __name__ == "__main__":
    unittest.main()
