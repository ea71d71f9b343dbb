"""How start-up wires an authorization server into the HTTP endpoint, with
no authorization server reachable (the end-to-end runs with a real one and
the SDK clients live elsewhere): the server still starts and says why the
keys are missing, serves the protected-resource metadata without a token,
challenges a request without one, refuses any token it cannot check, keeps
accepting the static tokens, and refuses the variables where they cannot
apply.
"""
import json
import pathlib
import sys
import tempfile
import unittest

TESTS = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(TESTS / "support"))
from runtime import (HttpServer, provision_development, run_once, server_environment, unused_port,  # noqa: E402
                     wait_until)
from test_http import PREFIX, TOKENS, legacy, request  # noqa: E402

RESOURCE = "http://127.0.0.1:8931/mcp"
METADATA_URL = "http://127.0.0.1:8931/.well-known/oauth-protected-resource/mcp"
FORGED = "eyJhbGciOiJSUzI1NiIsImtpZCI6Im5vYm9keSJ9.eyJzdWIiOiJ4In0.c2lnbmF0dXJl"


class OAuthWiring(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.scratch = pathlib.Path(cls.enterClassContext(tempfile.TemporaryDirectory(prefix="vk-oauth-")))
        # No store either: nothing here reaches the catalogue.
        cls.manifest = provision_development(cls.scratch / "home", unused_port(), gateway_bind="127.0.0.1")
        cls.token_file = cls.scratch / "tokens"
        cls.token_file.write_text(TOKENS[0] + "\n")
        cls.token_file.chmod(0o600)
        cls.issuer = f"http://127.0.0.1:{unused_port()}"

    def serve(self, **env):
        return self.enterContext(HttpServer(
            self.manifest, VELLUMARK_OAUTH_ISSUER=self.issuer, VELLUMARK_OAUTH_RESOURCE=RESOURCE,
            VELLUMARK_OAUTH_SCOPES="mcp:call mcp:list", VELLUMARK_HTTP_TOKEN_FILE=self.token_file,
            VELLUMARK_LOG="requests", **env))

    def test_serves_and_challenges_without_a_reachable_issuer(self):
        server = self.serve()
        keys_lines = [line for line in server.stderr_text().splitlines()
                      if line.startswith("authorization server's keys unavailable: ")]
        self.assertEqual(len(keys_lines), 1, server.stderr_text())
        self.assertIn(self.issuer, keys_lines[0])

        for path in ("/.well-known/oauth-protected-resource", "/.well-known/oauth-protected-resource/mcp"):
            status, headers, body = request(server, "GET", path)
            self.assertEqual((status, headers.get("content-type")), (200, "application/json"), path)
            self.assertEqual(json.loads(body), {"resource": RESOURCE, "authorization_servers": [self.issuer],
                                                "scopes_supported": ["mcp:call", "mcp:list"],
                                                "bearer_methods_supported": ["header"]})

        ping = legacy(1, "ping")
        scope = 'scope="mcp:call mcp:list"'
        cases = [
            ("no token", {}, 401, f'Bearer resource_metadata="{METADATA_URL}", {scope}'),
            ("a token no key checks", {"Authorization": "Bearer " + FORGED}, 401,
             f'Bearer resource_metadata="{METADATA_URL}", error="invalid_token", {scope}'),
            ("a token in the query only", {}, 401, f'Bearer resource_metadata="{METADATA_URL}", {scope}'),
        ]
        static_refusal = None
        for what, headers, status, challenge in cases:
            with self.subTest(what):
                path = "/mcp?access_token=" + FORGED if "query" in what else "/mcp"
                got, answer_headers, body = server.post(ping, headers, path=path)
                self.assertEqual((got, answer_headers.get("www-authenticate")), (status, challenge))
                static_refusal = static_refusal or json.loads(body)
                self.assertEqual(json.loads(body), static_refusal)
        self.assertEqual(static_refusal["error"]["message"], "Unauthorized: a valid bearer token is required")

        status, _, body = server.post(ping, {"Authorization": "Bearer " + TOKENS[0]})
        self.assertEqual((status, json.loads(body).get("result")), (200, {}))
        # The request log names no principal for these, and never a token;
        # the metadata is no request to log.
        self.assertNotIn(FORGED, server.stderr_text())
        self.assertNotIn('"principal"', server.stderr_text())
        def logged():
            return [json.loads(line)["status"] for line in server.stderr_text().splitlines() if line.startswith("{")]
        wait_until(lambda: len(logged()) >= 4)
        self.assertEqual(logged(), [401, 401, 401, 200])

    def test_variables_are_refused_where_they_cannot_apply(self):
        cases = [
            ("over standard input and output", {"VELLUMARK_OAUTH_ISSUER": self.issuer},
             "VELLUMARK_OAUTH_* variables apply only when serving over HTTP"),
            ("resource without issuer", {"VELLUMARK_TRANSPORT": "http", "VELLUMARK_HTTP_PORT": "0",
                                         "VELLUMARK_OAUTH_RESOURCE": RESOURCE},
             "VELLUMARK_OAUTH_RESOURCE needs VELLUMARK_OAUTH_ISSUER"),
            ("plain http to another host", {"VELLUMARK_TRANSPORT": "http", "VELLUMARK_HTTP_PORT": "0",
                                            "VELLUMARK_OAUTH_ISSUER": "http://id.example",
                                            "VELLUMARK_OAUTH_RESOURCE": RESOURCE},
             "VELLUMARK_OAUTH_ISSUER must be an absolute https URL without query or fragment "
             "(http only for a loopback host)"),
        ]
        for what, env, refusal in cases:
            with self.subTest(what):
                done = run_once(env=server_environment(self.manifest, **env))
                self.assertEqual((done.returncode, done.stdout, done.stderr.decode()),
                                 (1, b"", PREFIX + refusal + "\n"))


if __name__ == "__main__":
    unittest.main()
