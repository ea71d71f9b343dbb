"""The metrics endpoint (VELLUMARK_HTTP_METRICS=on) of the HTTP mode.

The server runs against the real local store, with the sample catalogue and
the stamping service of tests/fixtures/stamps (a run that waits for the
test's mark, so only a cancellation ends it early). After a run of known
calls, refusals, posted cancellations and a client that goes away, the
scrape must pass promtool's check and every count must have moved by
exactly what the run did; the scrapes themselves count nothing. The endpoint exists only when switched on,
needs no token, and is screened by Host and Origin like /mcp.
"""
import json
import pathlib
import re
import subprocess
import tempfile
import unittest

from test_http import (CATALOGUES, FIXTURES, GUARD, PREFIX, TOKENS, legacy, media_type, modern, modern_headers,
                       request)
from test_http_cancellation import STREAM, Call, cancel_of
from runtime import BINARY, HttpServer, merged_source, provision_development, server_environment, wait_until
from store import CatalogueStore

CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8"
SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$')
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"')


def samples(text):
    """{(name, ((label, value), ...)): value} of an exposition."""
    found = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        match = SAMPLE.match(line)
        assert match, line
        labels = tuple(sorted(LABEL.findall(match.group(2) or "")))
        found[(match.group(1), labels)] = float(match.group(3))
    return found


def key(name, **labels):
    return name, tuple(sorted(labels.items()))


def requests(method, era, outcome, status):
    return key("vellumark_http_requests_total", method=method, era=era, outcome=outcome, status=str(status))


class Metrics(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.scratch = pathlib.Path(cls.enterClassContext(tempfile.TemporaryDirectory(prefix="vk-metrics-")))
        source = merged_source(cls.scratch / "source", FIXTURES)
        store = cls.enterClassContext(CatalogueStore(CATALOGUES, dataset="services"))
        cls.manifest = provision_development(cls.scratch / "home", store.port, dataset=store.dataset, source=source,
                                             gateway_bind="127.0.0.1")
        cls.token_file = cls.scratch / "tokens"
        cls.token_file.write_text(TOKENS[0] + "\n")
        cls.token_file.chmod(0o600)

    def serve(self, **env):
        return self.enterContext(HttpServer(self.manifest, VELLUMARK_EXECUTOR_TIMEOUT_SECONDS=120, **env))

    def scrape(self, server):
        """The exposition, after promtool found nothing to say of it."""
        status, headers, body = request(server, "GET", "/metrics")
        self.assertEqual((status, headers.get("content-type")), (200, CONTENT_TYPE), body)
        checked = subprocess.run(["promtool", "check", "metrics"], input=body, capture_output=True, timeout=GUARD)
        self.assertEqual((checked.returncode, checked.stdout + checked.stderr), (0, b""), body.decode())
        return samples(body.decode())

    def test_counts_follow_a_mixed_run(self):
        server = self.serve(VELLUMARK_HTTP_METRICS="on", VELLUMARK_HTTP_TOKEN_FILE=self.token_file,
                            VELLUMARK_HTTP_WORKERS=2)
        bearer = {"Authorization": f"Bearer {TOKENS[0]}"}
        before = self.scrape(server)

        calls = 3
        slugify = {"name": "text_slugify", "arguments": {"text": "A b"}}
        for i in range(calls):
            self.assertEqual(server.post(legacy(i, "tools/call", slugify), bearer)[0], 200)
        self.assertEqual(server.post(modern(9, "tools/list"), {**bearer, **modern_headers("tools/list")})[0], 200)
        refusals = [({}, 401), ({}, 401), ({"Authorization": "Bearer not-ours"}, 401),
                    ({**bearer, "Host": "evil.example"}, 403)]
        for headers, status in refusals:
            self.assertEqual(server.post(legacy(20, "tools/list"), headers)[0], status)
        # A method no one knows is counted as "other", never by its text.
        self.assertEqual(server.post(legacy(21, 'made/up"\nmethod'), bearer)[0], 200)

        status, got, _ = server.post(legacy("init", "initialize", {
            "protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "t", "version": "1"}}), bearer)
        self.assertEqual(status, 200)
        session = {**bearer, "Mcp-Session-Id": got["mcp-session-id"]}
        cancels = 2
        for request_id in range(30, 30 + cancels):
            call = Call(self, server, request_id, session)
            self.assertTrue(wait_until(call.started, GUARD), "the run did not start")
            self.assertEqual(server.post(cancel_of(request_id), session)[::2], (202, b""))
            status, headers, body = call.answer()
            self.assertEqual((status, media_type(headers), body), (200, STREAM, b""))

        # A client that goes away cancels its call.
        gone = Call(self, server, 40, bearer)
        self.assertTrue(wait_until(gone.started, GUARD), "the run did not start")
        gone.connection.close()
        disconnected = key("vellumark_http_cancellations_total", cause="disconnect")
        self.assertTrue(wait_until(lambda: self.scrape(server)[disconnected] == before[disconnected] + 1, GUARD))

        after = self.scrape(server)
        moved = {name: after.get(name, 0) - before.get(name, 0)
                 for name in after.keys() | before.keys() if not name[0].startswith("process_")}
        expected = {
            requests("tools/call", "legacy", "ok", 200): calls,
            requests("tools/list", "current", "ok", 200): 1,
            requests("none", "none", "refused", 401): 3,
            requests("none", "none", "refused", 403): 1,
            requests("other", "legacy", "TOOL_NOT_FOUND", 200): 1,
            requests("initialize", "legacy", "ok", 200): 1,
            requests("tools/call", "legacy", "cancelled", 200): cancels,
            key("vellumark_http_cancellations_total", cause="posted"): cancels,
            disconnected: 1,
            requests("tools/call", "legacy", "cancelled", "none"): 1,
            key("vellumark_http_token_refusals_total", reason="missing"): 2,
            key("vellumark_http_token_refusals_total", reason="invalid"): 1,
            key("vellumark_http_request_duration_seconds_count", method="tools/call"): calls + cancels + 1,
            key("vellumark_http_request_duration_seconds_count", method="tools/list"): 1,
            key("vellumark_http_request_duration_seconds_count", method="initialize"): 1,
            key("vellumark_http_request_duration_seconds_count", method="other"): 1,
            key("vellumark_store_query_duration_seconds_count"): calls + cancels + 2,
            key("vellumark_service_run_duration_seconds_count"): calls + cancels + 1,
        }
        counted = {name: value for name, value in moved.items()
                   if value != 0 and not name[0].endswith(("_bucket", "_sum"))}
        self.assertEqual(counted, expected)
        # Each run waited for its cancellation: the runs' time covers the waits.
        self.assertGreater(moved[key("vellumark_service_run_duration_seconds_sum")], 0)
        for gauge in ("vellumark_http_requests_in_flight", "vellumark_http_queue_depth"):
            self.assertEqual(after[key(gauge)], 0, gauge)
        self.assertGreater(after[key("process_resident_memory_bytes")], 1 << 20)
        self.assertGreater(after[key("process_open_fds")], 2)

    def test_the_endpoint_is_opt_in_and_screened(self):
        for value in (None, "", "off"):
            with self.subTest(VELLUMARK_HTTP_METRICS=value):
                env = {} if value is None else {"VELLUMARK_HTTP_METRICS": value}
                with HttpServer(self.manifest, **env) as server:
                    self.assertEqual(request(server, "GET", "/metrics"), request(server, "GET", "/elsewhere"))
                    self.assertEqual(request(server, "GET", "/metrics")[0], 404)

        server = self.serve(VELLUMARK_HTTP_METRICS="on", VELLUMARK_HTTP_TOKEN_FILE=self.token_file)
        rows = [
            ("GET without a token", "GET", {}, 200),
            ("HEAD without a token", "HEAD", {}, 200),
            ("a POST", "POST", {}, 405),
            ("a foreign Host", "GET", {"Host": "evil.example"}, 403),
            ("a foreign Origin", "GET", {"Origin": "https://evil.example"}, 403),
        ]
        for case, method, headers, status in rows:
            with self.subTest(case):
                got, got_headers, body = request(server, method, "/metrics", headers)
                self.assertEqual(got, status, body)
                if status == 200:
                    self.assertEqual(got_headers.get("content-type"), CONTENT_TYPE)
                    self.assertEqual(body.startswith(b"# HELP "), method == "GET", body[:100])
                else:
                    self.assertEqual(json.loads(body)["id"], None)
        self.assertEqual(request(server, "POST", "/metrics")[1].get("allow"), "GET, HEAD")

        for value in ("ON", "yes", "1", " on"):
            with self.subTest(refused=value):
                environment = server_environment(self.manifest, VELLUMARK_TRANSPORT="http", VELLUMARK_HTTP_PORT="0",
                                                 VELLUMARK_HTTP_METRICS=value)
                done = subprocess.run([BINARY], stdin=subprocess.DEVNULL, capture_output=True, env=environment,
                                      timeout=GUARD)
                self.assertEqual((done.returncode, done.stdout, done.stderr.decode()),
                                 (1, b"", PREFIX + 'VELLUMARK_HTTP_METRICS must be "on", "off" or unset\n'))


if __name__ == "__main__":
    unittest.main()
