"""VELLUMARK_CATALOGUE_QUERY=targeted against a real catalogue store.

A call in targeted mode queries only the operations carrying its tool name or
capability; what the client sees and what the function receives must be the
same as when every call reads the whole catalogue. The catalogue is
tests/fixtures/catalogue/targeted-query.trig.
"""
import contextlib
import http.server
import json
import pathlib
import sys
import tempfile
import threading
import unittest
import urllib.error
import urllib.parse
import urllib.request

TESTS = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(TESTS / "support"))
from runtime import Server, provision_development, run_once, server_environment  # noqa: E402
from store import CatalogueStore  # noqa: E402

CATALOGUE = TESTS / "fixtures" / "catalogue" / "targeted-query.trig"
SOURCE = TESTS / "fixtures" / "source"
CAP = "https://targeted.example/capability#"
P = "https://targeted.example/predicate#"
MARKDOWN = "https://targeted.example/value#markdown"
AWKWARD_NAME = "say \"hi\" \\ {x} # > \u00e9\u4e2d\n\\u0041 'q'"
AWKWARD_CAPABILITY = "cap:\"{\\}\" #\t\u00fc \\U0001F600"
TARGETED = {"VELLUMARK_CATALOGUE_QUERY": "targeted"}
WHOLE_CATALOGUE_QUERY = (TESTS / "fixtures" / "catalogue-query.rq").read_text()
# The longest name or capability a targeted call looks up by itself, and the
# longest query it may send for one (kTargetedTextMaxBytes and
# kTargetedQueryMaxBytes).
TEXT_BOUND = 4 * 1024
QUERY_BOUND = 64 * 1024

# Texts that read as IRIs to a greater or lesser degree: a scheme, then a
# tail. Many are IRIs by the generic syntax that the store's own rules for
# their scheme refuse (no host, a bad host, a bad port, an empty URN).
SCHEMES = ["http", "https", "HTTP", "ftp", "file", "urn", "URN", "uuid", "mailto", "tag", "data", "x", "a+b.c-d",
           "ldap", "tel", "news", "jar"]
TAILS = ["", "x", ":", "::", "/", "//", "///", "/x", "//h", "//h/", "//-/", "//h.-/", "//-h/", "//300.1.1.1/",
         "//1.2.3.4/", "//[::1]/", "//[v1.x]/", "//h:80/", "//h:/", "//h:x/", "//u@h/", "//u:p@h:1/p?q#f",
         "//h/a/../b", "//h/./a", "//h/%41", "//h/%zz", "uuid:x", "x#f", "#", "?q", "x y", "\u00e9",
         "//H\u00e9/", "\\u0041", "//h/<x>"]
IRI_LIKE = [scheme + ":" + tail for scheme in SCHEMES for tail in TAILS] + [
    # Texts the store would resolve or normalise into a stored IRI: never
    # that IRI's text, so they must not find it.
    "https://targeted.example/x/../capability#roles", "https://targeted.example/./capability#roles",
    "capability#roles", "#roles", "",
]


def gateway(capability, constraints=(), inputs=(), parameters=()):
    """A gateway call; constraints, inputs and parameters as (name, data) pairs."""
    def values(pairs, name):
        return [{name: k, "value": {"kind": "json", "data": d}} for k, d in pairs]

    return ("vk_call_service", {
        "protocol": "vk.service.call.v1",
        "selection": {"capability": capability, "constraints": values(constraints, "predicate")},
        "inputs": values(inputs, "key"), "parameters": values(parameters, "key"), "context": {"trace": 7},
    })


# (case, tool name, arguments)
CALLS = [
    ("every role", "roles", {"in_required": 1, "in_optional": [2], "par_required": "3", "par_optional": None}),
    ("required parameter missing", "roles", {"in_required": 1}),
    ("an output given as an argument", "roles", {"in_required": 1, "par_required": 2, "out_required": 3}),
    ("unknown argument", "roles", {"in_required": 1, "par_required": 2, "nope": 3}),
    ("shared tool name", "shared", {"q": 1}),
    ("two capabilities by name", "both", {"q": 1}),
    ("no constraints", "bare", {"q": 1}),
    ("spread over graphs", "spread", {"q": 1}),
    ("awkward name", AWKWARD_NAME, {"q": 1}),
    ("language-tagged name", "tagged", {"q": 1}),
    ("typed name", "typed", {"q": 1}),
    ("name only in a graph without the operation", "roles_alias", {}),
    ("unknown name", "nope", {}),
    ("gateway: roles", *gateway(CAP + "roles", inputs=[("in_required", {"a": 1})], parameters=[("par_required", 2)])),
    ("gateway: shared capability", *gateway(CAP + "convert", inputs=[("q", 1)])),
    ("gateway: object constraint", *gateway(CAP + "convert", [(P + "format", MARKDOWN)], [("q", 1)])),
    ("gateway: literal constraint as a number", *gateway(CAP + "convert", [(P + "level", 3)], [("q", 1)])),
    ("gateway: both constraints", *gateway(CAP + "convert", [(P + "level", "3"), (P + "format", MARKDOWN)])),
    ("gateway: unmatched constraint", *gateway(CAP + "convert", [(P + "level", 4)], [("q", 1)])),
    ("gateway: literal capability", *gateway("plain:convert", [(P + "level", 3)], [("q", 1)])),
    ("gateway: constraint in the other graph", *gateway(CAP + "shared-b", [(P + "level", 3)], [("q", 1)], [("p", 2)])),
    ("gateway: constraint against none", *gateway(CAP + "shared-a", [(P + "level", 3)], [("q", 1)])),
    ("gateway: spread, first graph", *gateway(CAP + "spread-one", inputs=[("q", 1)], parameters=[("p", 2)])),
    ("gateway: spread, second graph", *gateway(CAP + "spread-two", inputs=[("q", 1)])),
    ("gateway: awkward capability", *gateway(AWKWARD_CAPABILITY, inputs=[("q", 1)])),
    ("gateway: language-tagged capability", *gateway("tagged:capability", inputs=[("q", 1)])),
    ("gateway: typed capability", *gateway("typed:capability", inputs=[("q", 1)])),
    ("gateway: unknown capability", *gateway(CAP + "nope")),
]


class RecordingForwarder:
    """A loopback endpoint that passes each query on to the store and keeps its text."""

    def __init__(self, endpoint):
        self.endpoint = endpoint
        self.queries = []
        forwarder = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers["Content-Length"]))
                forwarder.queries.append(urllib.parse.parse_qs(body.decode())["query"][0])
                request = urllib.request.Request(forwarder.endpoint, data=body, headers={
                    "Content-Type": self.headers["Content-Type"], "Accept": self.headers["Accept"]})
                try:
                    with urllib.request.urlopen(request, timeout=120) as answer:
                        status, content = answer.status, answer.read()
                except urllib.error.HTTPError as refusal:
                    status, content = refusal.code, refusal.read()
                self.send_response(status)
                self.send_header("Content-Type", "application/sparql-results+json")
                self.send_header("Content-Length", str(len(content)))
                self.end_headers()
                self.wfile.write(content)

            def log_message(self, *args):
                pass

        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc_info):
        self._server.shutdown()
        self._thread.join()
        self._server.server_close()
        return False


class TargetedQuery(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with contextlib.ExitStack() as stack:
            scratch = pathlib.Path(stack.enter_context(tempfile.TemporaryDirectory(prefix="vk-targeted-")))
            store = cls.store = stack.enter_context(CatalogueStore([CATALOGUE]))
            cls.manifest = provision_development(scratch / "home", store.port, dataset=store.dataset, source=SOURCE)
            cls._resources = stack.pop_all()

    @classmethod
    def tearDownClass(cls):
        cls._resources.close()

    def responses(self, calls, manifest=None, **env):
        """The raw response line of each (name, arguments) call, through one server."""
        with Server(manifest or self.manifest, **env) as server:
            lines = [server.send_line(json.dumps({"jsonrpc": "2.0", "id": index, "method": "tools/call",
                                                  "params": {"name": name, "arguments": arguments}},
                                                 separators=(",", ":")).encode())
                     for index, (name, arguments) in enumerate(calls)]
            self.assertEqual(server.finish(), (0, b"", b""))
        return lines

    def test_every_call_answers_the_same_in_both_modes(self):
        calls = [(name, arguments) for _, name, arguments in CALLS]
        whole = self.responses(calls)
        targeted = self.responses(calls, **TARGETED)
        for (case, _, _), expected, seen in zip(CALLS, whole, targeted):
            with self.subTest(case=case):
                self.assertEqual(seen, expected)
        # The catalogue is meant to reach both resolutions and refusals.
        outcomes = {case: json.loads(line) for (case, _, _), line in zip(CALLS, whole)}
        for case in ("every role", "awkward name", "language-tagged name", "typed name", "gateway: literal capability",
                     "gateway: typed capability",
                     "gateway: constraint in the other graph", "gateway: awkward capability",
                     # Its parameter is declared in the other graph only.
                     "gateway: spread, first graph"):
            self.assertIs(outcomes[case]["result"]["isError"], False, case)
        request = outcomes["gateway: constraint in the other graph"]["result"]["content"]["outputs"][0]
        self.assertEqual(request["value"]["data"]["operation"]["iri"], "https://targeted.example/op/shared-b")
        for case, message in (
                ("shared tool name", "backend error: service tool name shared resolved ambiguously to 2 operations"),
                ("spread over graphs", "backend error: service tool spread has multiple capabilities and cannot be "
                                       "called as a dynamic MCP tool without an explicit primary capability"),
                ("gateway: shared capability", "backend error: service request resolved ambiguously to 2 operations"),
                ("name only in a graph without the operation", "tool not found: roles_alias")):
            self.assertEqual(outcomes[case]["error"]["message"], message, case)

    def test_iri_like_texts_answer_as_in_the_whole_catalogue_mode(self):
        calls = []
        for text in IRI_LIKE:
            calls.append((text, {"q": 1}))
            calls.append(gateway(text, inputs=[("q", 1)]))
        whole = self.responses(calls)
        targeted = self.responses(calls, **TARGETED)
        for index, (expected, seen) in enumerate(zip(whole, targeted)):
            with self.subTest(text=IRI_LIKE[index // 2], by="capability" if index % 2 else "tool name"):
                self.assertEqual(seen, expected)
        # The fixture's operation named http:x, with capability urn:uuid:x, is
        # found both ways.
        for index in (2 * IRI_LIKE.index("http:x"), 2 * IRI_LIKE.index("urn:uuid:x") + 1):
            response = json.loads(whole[index])
            self.assertIs(response["result"]["isError"], False, IRI_LIKE[index // 2])
            request = response["result"]["content"]["outputs"][0]["value"]["data"]
            self.assertEqual(request["operation"]["iri"], "https://targeted.example/op/iri-like")

    def test_a_text_beyond_the_bound_reads_the_whole_catalogue(self):
        texts = [
            ("at the bound", "a" * TEXT_BOUND, False),
            ("one byte beyond", "a" * (TEXT_BOUND + 1), True),
            ("three megabytes of a", "a" * 3_000_000, True),
            ("a million and a half code point escapes", "\\u" * 1_500_000, True),
        ]
        with contextlib.ExitStack() as stack:
            forwarder = stack.enter_context(RecordingForwarder(self.store.query_endpoint))
            scratch = pathlib.Path(stack.enter_context(tempfile.TemporaryDirectory(prefix="vk-targeted-")))
            manifest = provision_development(scratch / "home", forwarder.port, dataset=self.store.dataset,
                                             source=SOURCE)
            for case, text, whole_catalogue in texts:
                # A capability must have a scheme; this one is as long as the name.
                calls = [(text, {"q": 1}), gateway("urn:" + text[4:], inputs=[("q", 1)])]
                with self.subTest(case=case):
                    expected = self.responses(calls, manifest=manifest)
                    forwarder.queries.clear()
                    self.assertEqual(self.responses(calls, manifest=manifest, **TARGETED), expected)
                    if whole_catalogue:
                        self.assertEqual(forwarder.queries, [WHOLE_CATALOGUE_QUERY] * 2)
                    else:
                        self.assertNotIn(WHOLE_CATALOGUE_QUERY, forwarder.queries)
                        self.assertLessEqual(max(len(query.encode()) for query in forwarder.queries), QUERY_BOUND)

    def test_client_text_only_ever_matches_as_text(self):
        texts = [
            ('a quote', 'x" } } SELECT * WHERE { ?s ?p ?o } #'),
            ("single quote", "x' ."),
            ("backslashes", "back\\slash\\"),
            ("an escaped-looking quote", 'x\\"'),
            ("code point escapes", "\\u0022) } #"),
            ("long code point escape", "\\U00000022"),
            ("escape of an escape", "\\\\u0022"),
            ("angle bracket", "<urn:x> >"),
            ("braces", "{ } {{"),
            ("line feeds and returns", "a\nb\r\nc"),
            ("other control characters", "nul\x00tab\there\bback\fform\x01\x1f\x7f"),
            ("hash", "# comment"),
            ("non-ASCII", "\u00e9\u4e2d\U0001F600"),
            ("not an IRI: leading colon", ":x"),
            ("not an IRI: digit scheme", "1urn:x"),
            ("not an IRI: bad percent", "urn:%zz"),
            ("not an IRI: short percent", "urn:x%4"),
            ("not an IRI: space", "urn:a b"),
            ("not an IRI: two fragments", "urn:x#a#b"),
            ("not an IRI: port", "http://host:8o/"),
            ("not an IRI: IP literal", "http://[::1]/"),
            # Written into the query as IRIs: the store must take them.
            ("IRI: scheme only", "foo:"),
            ("IRI: every part", "http://user:pw@host:8080/p/a;t%41?q=1&r#f/?"),
            ("IRI: empty port, upper case", "HTTP://HOST:/"),
            ("IRI: sub-delimiters", "x:a'b(c)*+,;=!$&~"),
            ("IRI: mail", "mailto:a@b.example"),
        ]
        calls = []
        for _, text in texts:
            calls.append((text, {}))
            calls.append(gateway(text if ":" in text else "x:" + text))
        lines = self.responses(calls, **TARGETED)
        for index, (case, text) in enumerate(texts):
            with self.subTest(case=case):
                by_name, by_capability = (json.loads(line) for line in lines[2 * index:2 * index + 2])
                capability = text if ":" in text else "x:" + text
                self.assertEqual(by_name["error"], {"code": "TOOL_NOT_FOUND", "message": f"tool not found: {text}",
                                                    "path": None})
                self.assertEqual(by_capability["error"], {
                    "code": "AUTHORITY_ERROR", "path": None,
                    "message": f"tool not found: no service operation matches capability {capability}"})

    def test_a_plain_term_hides_the_same_text_as_a_tagged_literal(self):
        # The one place the modes part: a targeted call looks for the plain
        # term first and compares every stored text only when no operation
        # carries it.
        calls = [("mixed", {"q": 1}), gateway(CAP + "mixed", inputs=[("q", 1)])]
        whole = [json.loads(line) for line in self.responses(calls)]
        targeted = [json.loads(line) for line in self.responses(calls, **TARGETED)]
        self.assertEqual([response["error"]["message"] for response in whole], [
            "backend error: service tool name mixed resolved ambiguously to 2 operations",
            "backend error: service request resolved ambiguously to 2 operations"])
        for response in targeted:
            request = response["result"]["content"]["outputs"][0]["value"]["data"]
            self.assertEqual(request["operation"]["iri"], "https://targeted.example/op/mixed-plain")

    def test_the_mode_is_targeted_or_unset(self):
        refused = "STDIO_GATEWAY_INELIGIBLE: VELLUMARK_CATALOGUE_QUERY must be \"targeted\" or unset\n"
        for value in ("Targeted", "full", " targeted", "targeted "):
            with self.subTest(value=value):
                result = run_once(env=server_environment(self.manifest, VELLUMARK_CATALOGUE_QUERY=value))
                self.assertEqual((result.returncode, result.stdout, result.stderr.decode()), (1, b"", refused))
        # Empty is the same as unset.
        listing = self.responses([("bare", {"q": 1})], VELLUMARK_CATALOGUE_QUERY="")
        self.assertEqual(listing, self.responses([("bare", {"q": 1})]))


if __name__ == "__main__":
    unittest.main()
