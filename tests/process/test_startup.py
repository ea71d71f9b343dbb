"""Start-up of the built server and the installed-runtime preflight.

Every refusal before serving is one "{code}: {message}" line on standard
error, nothing on standard output and status 1. The runtimes point at a
catalogue port where nothing listens: neither start-up nor the preflight may
contact the store.
"""
import contextlib
import json
import pathlib
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
from runtime import (BINARY, Server, provision_development, provision_production, unused_port,  # noqa: E402
                     run_once, server_environment)

PREFLIGHT = "--installed-runtime"


@contextlib.contextmanager
def edited(path, old, new):
    """Replaces the one occurrence of `old` in the file for the block, then restores it."""
    original = path.read_text()
    if original.count(old) != 1:
        raise AssertionError(f"{path} holds {old!r} {original.count(old)} times")
    path.write_text(original.replace(old, new))
    try:
        yield
    finally:
        path.write_text(original)


class StartUp(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._scratch = tempfile.TemporaryDirectory(prefix="vk-startup-")
        scratch = pathlib.Path(cls._scratch.name)
        cls.port = unused_port()
        cls.development = pathlib.Path(provision_development(scratch / "dev", cls.port))
        # Not declared ready: the preflight must not need the readiness file.
        cls.install = scratch / "install"
        cls.production = pathlib.Path(
            provision_production(scratch / "prod", cls.install, port=cls.port, identity=False))

    @classmethod
    def tearDownClass(cls):
        cls._scratch.cleanup()

    def assert_refused(self, result, line):
        self.assertEqual((result.returncode, result.stdout, result.stderr.decode()), (1, b"", line + "\n"))

    def test_refusals_before_serving_are_one_report_line(self):
        missing = self.development.parent / "absent" / "runtime.toml"
        # Control characters in a quoted value are escaped: the report stays one line.
        unprintable = self.development.parent / "absent\nline\x01" / "runtime.toml"
        shown = str(unprintable).replace("\n", "\\n").replace("\x01", "\\u0001")
        release = f'release = "{self._release()}"'
        # (case, manifest pointer, file edit or None, modes, report line)
        cases = [
            ("pointer unset", None, None, ([], [PREFLIGHT]),
             "INVALID_RUNTIME_MANIFEST: required environment variable VELLUMARK_RUNTIME_MANIFEST is not set"),
            ("pointer to a missing file", missing, None, ([], [PREFLIGHT]),
             f"INVALID_RUNTIME_MANIFEST: cannot resolve runtime manifest '{missing}': "
             "No such file or directory (os error 2)"),
            ("pointer with control characters", unprintable, None, ([], [PREFLIGHT]),
             f"INVALID_RUNTIME_MANIFEST: cannot resolve runtime manifest '{shown}': "
             "No such file or directory (os error 2)"),
            ("manifest failing validation", self.development,
             (self.development, 'bind = "127.0.0.1"', 'bind = "0.0.0.0"'), ([], [PREFLIGHT]),
             "INVALID_RUNTIME_MANIFEST: Fuseki bind must be a loopback IP address"),
            # A message that quotes nothing can still carry a control character;
            # the report line escapes it where the line is written.
            ("runtime id with a line feed", self.development,
             (self.development, 'id = "development"\nkind = "development"', 'id = "dev\\nx"\nkind = "dev\\nx"'),
             ([],), "INVALID_RUNTIME_MANIFEST: manifest must be exactly <home>/runtimes/dev\\nx/runtime.toml"),
            ("identity error", self.production, (self.production, release, 'release = " "'), ([], [PREFLIGHT]),
             "INVALID_RUNTIME_IDENTITY: release version must not be empty"),
            ("readiness file missing", self.production, None, ([],),
             "STDIO_GATEWAY_INELIGIBLE: runtime readiness identity is absent"),
        ]
        for case, pointer, edit, modes, line in cases:
            with contextlib.ExitStack() as stack:
                if edit is not None:
                    stack.enter_context(edited(*edit))
                for args in modes:
                    with self.subTest(case=case, args=args):
                        self.assert_refused(run_once(args, env=server_environment(pointer)), line)

    def test_an_unreadable_readiness_identity_is_refused_in_one_fixed_text(self):
        # Whatever the parser finds wrong, the report is the same line: tools
        # and operators match it.
        identity_file = self.development.parent / "state" / "identity.json"
        original = identity_file.read_text()
        first_member = original.index('"', original.index("{"))
        repeated = original[:first_member] + '"runtime_id":"staging",' + original[first_member:]
        try:
            for case, content in [("empty", ""), ("cut short", original[:-3]), ("not JSON", "identity"),
                                  ("a member named twice", repeated)]:
                with self.subTest(case=case):
                    identity_file.write_text(content)
                    self.assert_refused(run_once([], env=server_environment(self.development)),
                                        "STDIO_GATEWAY_INELIGIBLE: runtime readiness identity is invalid")
        finally:
            identity_file.write_text(original)

    def test_with_every_variable_refused_each_is_reported_in_turn(self):
        # Each run has the variables of the rows before the reported one set
        # right and the rest wrong: the report names the first wrong one.
        # Over HTTP the profile is never read, so it stays wrong throughout.
        ineligible = "STDIO_GATEWAY_INELIGIBLE: "
        with tempfile.TemporaryDirectory(prefix="vk-startup-order-") as scratch:
            manifest = provision_development(pathlib.Path(scratch) / "dev", self.port, gateway_bind="127.0.0.1")
            missing = pathlib.Path(scratch) / "no-tokens"
            ahead = [  # (variable, wrong, right, report)
                ("VELLUMARK_LOG", "Requests", "", ineligible + 'VELLUMARK_LOG must be "requests" or unset'),
                ("VELLUMARK_EXECUTOR_CONTAINMENT", "none", "",
                 ineligible + 'VELLUMARK_EXECUTOR_CONTAINMENT must be "namespace", "tracked" or unset'),
                ("VELLUMARK_RUNTIME_MANIFEST", None, manifest,
                 "INVALID_RUNTIME_MANIFEST: required environment variable VELLUMARK_RUNTIME_MANIFEST is not set"),
                ("VELLUMARK_CATALOGUE_QUERY", "all", "",
                 ineligible + 'VELLUMARK_CATALOGUE_QUERY must be "targeted" or unset'),
                ("VELLUMARK_EXECUTOR_TIMEOUT_SECONDS", "", "30",
                 ineligible + "VELLUMARK_EXECUTOR_TIMEOUT_SECONDS must be a positive number"),
            ]
            behind = [
                ("VELLUMARK_CATALOGUE_TIMEOUT_SECONDS", "0", "30",
                 ineligible + "VELLUMARK_CATALOGUE_TIMEOUT_SECONDS must be a positive number"),
                ("VELLUMARK_CATALOGUE_MAX_BYTES", "0", "1000000",
                 ineligible + "VELLUMARK_CATALOGUE_MAX_BYTES must be a positive integer"),
            ]
            integer = ineligible + "{} must be an integer from {} to {}"
            listed = ineligible + "{} must be a comma-separated list without spaces inside entries"
            http_rows = [
                ("VELLUMARK_HTTP_PORT", "", "0",
                 ineligible + "VELLUMARK_HTTP_PORT must be set to a port from 0 to 65535"),
                ("VELLUMARK_HTTP_WORKERS", "0", "1", integer.format("VELLUMARK_HTTP_WORKERS", 1, 1024)),
                ("VELLUMARK_HTTP_QUEUE", "x", "1", integer.format("VELLUMARK_HTTP_QUEUE", 0, 65536)),
                ("VELLUMARK_HTTP_MAX_BODY_BYTES", "0", "1000",
                 integer.format("VELLUMARK_HTTP_MAX_BODY_BYTES", 1, 1 << 30)),
                ("VELLUMARK_HTTP_MAX_CONNECTIONS", "0", "10",
                 integer.format("VELLUMARK_HTTP_MAX_CONNECTIONS", 1, 65536)),
                ("VELLUMARK_HTTP_MAX_CONNECTIONS_PER_ADDRESS", "-1", "0",
                 integer.format("VELLUMARK_HTTP_MAX_CONNECTIONS_PER_ADDRESS", 0, 65536)),
                ("VELLUMARK_HTTP_MAX_BUFFERED_BYTES", "0", "100000",
                 integer.format("VELLUMARK_HTTP_MAX_BUFFERED_BYTES", 1, 1 << 40)),
                ("VELLUMARK_HTTP_IDLE_SECONDS", "0", "5", integer.format("VELLUMARK_HTTP_IDLE_SECONDS", 1, 86400)),
                ("VELLUMARK_HTTP_HEADER_SECONDS", "0", "5", integer.format("VELLUMARK_HTTP_HEADER_SECONDS", 1, 86400)),
                ("VELLUMARK_HTTP_SHUTDOWN_SECONDS", "86401", "1",
                 integer.format("VELLUMARK_HTTP_SHUTDOWN_SECONDS", 0, 86400)),
                ("VELLUMARK_HTTP_ALLOWED_ORIGINS", "a b", "", listed.format("VELLUMARK_HTTP_ALLOWED_ORIGINS")),
                ("VELLUMARK_HTTP_ALLOWED_HOSTS", "a b", "", listed.format("VELLUMARK_HTTP_ALLOWED_HOSTS")),
                ("VELLUMARK_HTTP_TOKEN_FILE", str(missing), "",
                 ineligible + "VELLUMARK_HTTP_TOKEN_FILE cannot be read: No such file or directory (os error 2)"),
            ]
            transport = ("VELLUMARK_TRANSPORT", "HTTP", "",
                         ineligible + 'VELLUMARK_TRANSPORT must be "http", "stdio" or unset')
            profile = ("VELLUMARK_MCP_PROFILE", "Standard", "",
                       ineligible + 'VELLUMARK_MCP_PROFILE must be "standard" or unset')
            output = "VELLUMARK_EXECUTOR_MAX_OUTPUT_BYTES"
            sequences = {
                "stdio": [transport, profile, *ahead,
                          (output, "0", "1000", ineligible + output + " must be a positive integer"), *behind],
                "http": [transport[:2] + ("http",) + transport[3:], *ahead,
                         (output, "x", "0", ineligible + output + " must be 0 or a positive integer"), *behind,
                         *http_rows],
            }
            for served, rows in sequences.items():
                for at, (name, _, _, report) in enumerate(rows):
                    with self.subTest(transport=served, variable=name):
                        env = server_environment(VELLUMARK_MCP_PROFILE="Standard")
                        for before, (other, wrong, right, _) in enumerate(rows):
                            value = right if before < at else wrong
                            if value is not None:
                                env[other] = str(value)
                        self.assert_refused(run_once(env=env), report)

    def test_empty_input_ends_serving_silently(self):
        result = run_once(env=server_environment(self.development))
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"", b""))

    def test_store_down_is_noticed_by_the_first_request_not_at_start_up(self):
        with Server(self.development) as server:
            listing = server.request("tools/list")
            self.assertEqual(listing["error"]["code"], "AUTHORITY_ERROR")
            self.assertTrue(listing["error"]["message"].startswith("backend error: Fuseki query failed: "),
                            listing["error"]["message"])
            self.assertNotIn("result", listing)
            self.assertEqual(server.request("runtime/identity")["result"]["runtime_id"], "development")
            self.assertEqual(server.finish(), (0, b"", b""))

    def test_the_http_client_is_loaded_by_the_first_catalogue_request_not_at_start_up(self):
        def loaded():
            return "/libcurl.so.4" in pathlib.Path(f"/proc/{server.process.pid}/maps").read_text()

        with Server(self.development) as server:
            self.assertEqual(server.request("runtime/identity")["result"]["runtime_id"], "development")
            self.assertFalse(loaded())
            self.assertIn("error", server.request("tools/list"))
            self.assertTrue(loaded())
            self.assertEqual(server.finish(), (0, b"", b""))

    def test_an_http_client_that_cannot_be_loaded_fails_each_catalogue_request(self):
        with tempfile.TemporaryDirectory(prefix="vk-nocurl-") as libraries:
            (pathlib.Path(libraries) / "libcurl.so.4").write_bytes(b"")
            expected = f"backend error: Fuseki query failed: {libraries}/libcurl.so.4: file too short"
            with Server(self.development, LD_LIBRARY_PATH=libraries) as server:
                requests = (("tools/list", None), ("tools/call", {"name": "anything"}), ("tools/list", None))
                for method, params in requests:
                    with self.subTest(method=method):
                        error = server.request(method, params)["error"]
                        self.assertEqual((error["code"], error["message"]), ("AUTHORITY_ERROR", expected))
                self.assertEqual(server.request("runtime/identity")["result"]["runtime_id"], "development")
                self.assertEqual(server.finish(), (0, b"", b""))

    def test_preflight_refuses_a_development_manifest_without_a_code(self):
        self.assert_refused(run_once([PREFLIGHT], env=server_environment(self.development)),
                            "installed-runtime preflight requires a production manifest")

    def test_preflight_reports_an_installed_production_runtime_on_one_compact_line(self):
        result = run_once([PREFLIGHT], env=server_environment(self.production))
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        text = result.stdout.decode()
        self.assertTrue(text.endswith("\n") and text.count("\n") == 1, text)
        report = json.loads(text)
        # Compact and key-sorted: exactly what a compact sorted writer makes of the same value.
        self.assertEqual(text, json.dumps(report, separators=(",", ":"), sort_keys=True) + "\n")
        self.assertEqual(sorted(report), ["composition", "identity"])

        install = self.install.resolve()
        self.assertEqual(report["composition"], {
            "environment_root": str(install / "env"),
            "fuseki_query_endpoint": f"http://127.0.0.1:{self.port}/catalogue/query",
            "installation_root": str(install),
            "mcp_executable": str(install / "env" / "bin" / "vk-service-mcp-server"),
            "python_executable": str(install / "env" / "bin" / "python"),
            "source_root": str(install),
        })
        identity = report["identity"]
        self.assertEqual(sorted(identity), ["environment_kind", "release_version", "runtime_id",
                                            "runtime_version", "semantic_revision"])
        self.assertEqual((identity["runtime_id"], identity["environment_kind"], identity["semantic_revision"]),
                         ("production", "production", "test-revision"))
        self.assertIsInstance(identity["release_version"], str)
        self.assertEqual(identity["release_version"], self._release())

    def test_closed_standard_output_mid_session_is_reported_not_a_signal_death(self):
        process = subprocess.Popen([BINARY], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   env=server_environment(self.development))
        request = b'{"jsonrpc":"2.0","id":1,"method":"runtime/identity"}\n'
        try:
            process.stdin.write(request)
            process.stdin.flush()
            self.assertIn(b'"result"', process.stdout.readline())
            process.stdout.close()
            process.stdin.write(request)
            process.stdin.close()
            status = process.wait(timeout=60)
            error = process.stderr.read().decode()
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
            process.stderr.close()
        self.assertEqual(status, 1)
        self.assertTrue(error.startswith("AUTHORITY_ERROR: ") and error.count("\n") == 1, error)

    def _release(self):
        """The release version the production manifest carries."""
        for line in self.production.read_text().splitlines():
            if line.startswith("release = "):
                return json.loads(line.removeprefix("release = "))
        raise AssertionError("the production manifest has no release version")


if __name__ == "__main__":
    unittest.main()
