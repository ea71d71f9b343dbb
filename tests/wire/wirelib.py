"""Runs the wire corpus against the built server; shared by record.py and
tests/process/test_wire_corpus.py.

The corpus (requests/*.jsonl.gz, written by generate.py) is a list of cases,
each one request line (bytes, without its line feed) in a named session.
A session is one server process fed all its lines at once on standard input;
after every case line a boundary line (a legacy `ping` with the id
BOUNDARY) is sent, so that standard output can be cut back into the answer of
each case. Over HTTP every case is one POST of its line as the body.

The server serves tests/fixtures/catalogue/test-services.trig from a real
local store, with the services of tests/fixtures/source, in a development
runtime provisioned in a fresh scratch directory. The scratch path and the
ports differ from run to run; `Runtime.normalise` replaces them with fixed
placeholders, so a recording is the same bytes on every run.
"""

import base64
import concurrent.futures
import contextlib
import gzip
import http.client
import json
import os
import pathlib
import re
import sys
import tempfile

WIRE = pathlib.Path(__file__).resolve().parent
TESTS = WIRE.parent
sys.path.insert(0, str(TESTS / "support"))
from runtime import HttpServer, provision_development, run_once, server_environment  # noqa: E402
from store import CatalogueStore  # noqa: E402

CATALOGUE = TESTS / "fixtures" / "catalogue" / "test-services.trig"
SOURCE = TESTS / "fixtures" / "source"
REQUESTS = WIRE / "requests"
RECORDINGS = WIRE / "recordings"
BOUNDARY = "~case-boundary~"
BOUNDARY_LINE = b'{"jsonrpc":"2.0","id":"' + BOUNDARY.encode() + b'","method":"ping"}'
MODERN = "2026-07-28"
# Sessions run side by side; each is its own process, and the store is only read.
PARALLEL = 3

# (recording name, request file, extra environment) of the stdio runs.
STDIO_RUNS = (
    ("stdio-default", "base", {}),
    ("stdio-standard-legacy", "base", {"VELLUMARK_MCP_PROFILE": "standard"}),
    ("stdio-standard-current", "current", {"VELLUMARK_MCP_PROFILE": "standard"}),
)
# (recording name, request file) of the HTTP runs (always the standard profile).
HTTP_RUNS = (
    ("http-legacy", "base"),
    ("http-current", "current"),
)
# Response headers recorded over HTTP; Mcp-Session-Id only by its presence.
KEPT_HEADERS = ("content-type", "allow", "www-authenticate", "retry-after", "connection")
SESSION_HEADER = "mcp-session-id"
# The sentence closing the description of a tool offered under several
# capabilities names them in the order the store returns them, which varies
# from query to query; the recordings hold them sorted.
CAPABILITY_LIST = re.compile(rb"(instead of this tool: )([^\"\\]*?)(\.)(?=[\"\\])")
# Services may run at most this long: a bound against hanging, never reached.
SERVICE_BOUND_SECONDS = 60


# -- bytes in JSON ---------------------------------------------------------

def pack(data):
    """Bytes as a JSON value: the text when it is UTF-8, else {"base64": ...}."""
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        return {"base64": base64.b64encode(data).decode()}


def unpack(value):
    return base64.b64decode(value["base64"]) if isinstance(value, dict) else value.encode("utf-8")


def read_gzip_json(path):
    with gzip.open(path, "rt", encoding="utf-8") as stream:
        return json.load(stream)


def write_gzip_json(path, value):
    """Writes `value` as gzip'd JSON, the same bytes for the same value (no file name or time inside)."""
    text = json.dumps(value, ensure_ascii=False, indent=0, sort_keys=True).encode("utf-8")
    with open(path, "wb") as raw, gzip.GzipFile(filename="", mode="wb", fileobj=raw, mtime=0, compresslevel=9) as out:
        out.write(text)


def load_requests(name):
    """The cases of requests/{name}.jsonl.gz: dicts with session, case, line (bytes), http_headers."""
    cases = []
    with gzip.open(REQUESTS / f"{name}.jsonl.gz", "rt", encoding="utf-8") as stream:
        for text in stream:
            record = json.loads(text)
            record["line"] = unpack(record["line"])
            cases.append(record)
    return cases


def sessions_of(cases):
    """The cases grouped by session, in corpus order."""
    grouped = {}
    for case in cases:
        grouped.setdefault(case["session"], []).append(case)
    return list(grouped.items())


# -- the runtime -------------------------------------------------------------

class Runtime:
    """The store and the provisioned runtime the corpus is played against."""

    def __enter__(self):
        self._stack = contextlib.ExitStack()
        with self._stack:
            scratch = self._stack.enter_context(tempfile.TemporaryDirectory(prefix="vk-wire-"))
            self.scratch = os.path.realpath(scratch)
            self.store = self._stack.enter_context(CatalogueStore([CATALOGUE]))
            self.manifest = provision_development(pathlib.Path(self.scratch) / "home", self.store.port,
                                                  dataset=self.store.dataset, source=SOURCE,
                                                  gateway_bind="127.0.0.1")
            self._stack = self._stack.pop_all()
        return self

    def __exit__(self, *exc_info):
        self._stack.close()
        return False

    def normalise(self, data, http_port=None):
        """`data` with the scratch path and the ports replaced by placeholders,
        and lists of capabilities in tool descriptions sorted."""
        data = CAPABILITY_LIST.sub(lambda m: m.group(1) + b", ".join(sorted(m.group(2).split(b", "))) + m.group(3), data)
        data = data.replace(self.scratch.encode(), b"<scratch>")
        data = data.replace(b"127.0.0.1:%d" % self.store.port, b"127.0.0.1:<store-port>")
        if http_port is not None:
            data = data.replace(b"127.0.0.1:%d" % http_port, b"127.0.0.1:<http-port>")
        return data

    # -- stdio ---------------------------------------------------------------

    def play_session(self, cases, env):
        """One session over stdio: {session, status, stderr, answers: [per case], rest}."""
        stdin = b"".join(case["line"] + b"\n" + BOUNDARY_LINE + b"\n" for case in cases)
        done = run_once(env=server_environment(self.manifest, VELLUMARK_EXECUTOR_TIMEOUT_SECONDS=SERVICE_BOUND_SECONDS,
                                               **env), stdin=stdin, timeout=600)
        out = self.normalise(done.stdout)
        answers, current = [], []
        marker = b'"id":"' + BOUNDARY.encode() + b'"'
        for line in out.splitlines(keepends=True):
            if marker in line and len(answers) < len(cases):
                current.append(line)
                answers.append(pack(b"".join(current)))
                current = []
            else:
                current.append(line)
        return {"session": cases[0]["session"], "status": done.returncode,
                "stderr": pack(self.normalise(done.stderr)),
                "answers": [{"case": case["case"], "out": answers[i] if i < len(answers) else None}
                            for i, case in enumerate(cases)],
                "rest": pack(b"".join(current))}

    def play_stdio(self, request_name, env):
        sessions = sessions_of(load_requests(request_name))
        with concurrent.futures.ThreadPoolExecutor(PARALLEL) as pool:
            return list(pool.map(lambda item: self.play_session(item[1], env), sessions))

    # -- HTTP ------------------------------------------------------------------

    def play_http(self, request_name):
        cases = load_requests(request_name)
        with HttpServer(self.manifest, VELLUMARK_HTTP_WORKERS=PARALLEL,
                        VELLUMARK_EXECUTOR_TIMEOUT_SECONDS=SERVICE_BOUND_SECONDS) as server:
            with concurrent.futures.ThreadPoolExecutor(PARALLEL) as pool:
                return list(pool.map(lambda case: self.post(server, case), cases))

    def post(self, server, case):
        headers = {"Content-Type": "application/json", "Accept": "application/json, text/event-stream",
                   **case.get("http_headers", {})}
        connection = http.client.HTTPConnection(server.host, server.port, timeout=600)
        try:
            connection.request("POST", "/mcp", body=case["line"], headers=headers)
            response = connection.getresponse()
            received = {k.lower(): v for k, v in response.getheaders()}
            body = response.read()
        finally:
            connection.close()
        kept = {name: received[name] for name in KEPT_HEADERS if name in received}
        for name in received:
            if name.startswith("mcp-") and name != SESSION_HEADER:
                kept[name] = received[name]
        if SESSION_HEADER in received:
            kept[SESSION_HEADER] = "<present>"
        return {"session": case["session"], "case": case["case"], "status": response.status, "headers": kept,
                "body": pack(self.normalise(body, server.port))}


def play_all(runtime):
    """Every recording of the corpus: {recording name: value}."""
    recordings = {}
    for name, request_name, env in STDIO_RUNS:
        recordings[name] = runtime.play_stdio(request_name, env)
    for name, request_name in HTTP_RUNS:
        recordings[name] = runtime.play_http(request_name)
    return recordings


def recording_path(name):
    return RECORDINGS / f"{name}.json.gz"
