#!/usr/bin/env python3
"""Writes the wire corpus: tests/wire/requests/{base,current}.jsonl.gz.

    python3 tests/wire/generate.py

`base` holds requests without the current era's envelope (the default wire,
the standard profile's legacy era, and HTTP without version headers play it);
`current` holds the same requests carrying the 2026-07-28 envelope in
params._meta, plus the envelope's own faults (the standard profile's current
era and HTTP with the matching headers play it). Each record is one case:
its session, its name, the request line (text, or {"base64": ...} where it is
not UTF-8) and, for HTTP, the headers it is sent with.

The generator is deterministic (a fixed seed): running it again writes the
same bytes. Lines that end the default wire's loop (unparsable input) sit
alone in sessions of their own, after a first ordinary request.
"""

import base64
import gzip
import json
import pathlib
import random
import re

WIRE = pathlib.Path(__file__).resolve().parent
SEED = 20260728
MODERN = "2026-07-28"
ENVELOPE = {"io.modelcontextprotocol/protocolVersion": MODERN, "io.modelcontextprotocol/clientCapabilities": {}}
IDENTITY = {"environment_kind": "development", "release_version": None, "runtime_id": "development",
            "runtime_version": None, "semantic_revision": "test-revision"}  # runtime_version: filled in below
CAP = "https://testkit.example/capability#"
PRED = "https://testkit.example/predicate#"
FMT = "https://testkit.example/format#"
RESULT = "vk.service.result.v1"

rng = random.Random(SEED)


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def request(request_id, method, params=None, **extra):
    message = {"jsonrpc": "2.0", "id": request_id, "method": method}
    if params is not None:
        message["params"] = params
    message.update(extra)
    return message


def project_version():
    found = re.search(r"^project\(\S+ VERSION (\d+\.\d+\.\d+)", (WIRE.parents[1] / "CMakeLists.txt").read_text(), re.M)
    if found is None:
        raise SystemExit("no project version in CMakeLists.txt")
    return found.group(1)


class Corpus:
    """Cases in sessions. A case is (name, line bytes or a JSON value)."""

    def __init__(self):
        self.sessions = []  # (session name, [(case name, value)])

    def session(self, name, cases, size=40):
        """Adds `cases` as sessions of at most `size` cases each."""
        for start in range(0, len(cases), size):
            part = cases[start:start + size]
            suffix = f"#{start // size}" if len(cases) > size else ""
            self.sessions.append((name + suffix, part))

    def alone(self, name, cases):
        """Each case in a session of its own, after an ordinary first request."""
        opener = ("opener", request("open", "runtime/identity"))
        for case_name, value in cases:
            self.sessions.append((f"{name}/{case_name}", [opener, (case_name, value)]))


# -- tables ------------------------------------------------------------------

ID_VALUES = [
    ("zero", 0), ("one", 1), ("negative", -1), ("big", 9007199254740993), ("u64-max", 18446744073709551615),
    ("beyond-u64", 18446744073709551616), ("i64-min", -9223372036854775808), ("beyond-i64", -9223372036854775809),
    ("fraction", 1.5), ("negative-fraction", -0.25), ("tiny", 5e-324), ("huge-float", 1.7976931348623157e308),
    ("empty-string", ""), ("string", "abc"), ("spaces", "  "), ("escapes", "a\"b\\c\n\t\u0001"),
    ("unicode", "é漢字🙂"), ("nul", "\u0000"), ("long-string", "x" * 4096), ("numeric-string", "1"),
    ("null", None), ("true", True), ("false", False), ("empty-array", []), ("array", [1]),
    ("empty-object", {}), ("object", {"a": 1}),
]
# Number spellings that Python would rewrite: sent as raw text.
ENDING_IDS = {"overflow-exponent"}
RAW_IDS = [
    ("exponent", "1e3"), ("exponent-upper", "1E3"), ("exponent-plus", "1e+2"), ("exponent-minus", "25e-1"),
    ("negative-zero", "-0"), ("float-zero", "0.0"), ("trailing-zeros", "1.500"), ("long-fraction", "0.1000000000000000055511151231257827"),
    ("many-digits", "123456789012345678901234567890"), ("negative-exponent", "-1e-7"), ("big-exponent", "1e308"),
    ("overflow-exponent", "1e400"), ("underflow", "1e-400"), ("integer-with-exponent", "10E0"),
]

METHODS_CHEAP = ["runtime/identity", "ping", "initialize", "server/discover", "notifications/initialized",
                 "notifications/cancelled", "no/such/method", ""]
UNKNOWN_METHODS = ["", " ", "tools/List", "TOOLS/LIST", "tools/list ", " tools/list", "tools/", "tools",
                   "tools/call/x", "runtime/", "runtime/identity/", "resources/list", "prompts/list",
                   "completion/complete", "logging/setLevel", "notifications/message", "subscriptions/listen",
                   "tasks/get", "tasks/list", "rpc.discover", "\u0000", "méthode", "工具/列表", "🙂", "a" * 300,
                   "tools/list\u0000", "tools\\/list", "$/cancelRequest", "sampling/createMessage"]

TOOLS_SAFE = ["noise", "raise_error", "exit_nonzero", "kill_self", "ignore_input", "protocol_v2", "envelope"]


def gateway(capability, constraints=(), inputs=(), parameters=(), context=None, protocol="vk.service.call.v1"):
    return {"protocol": protocol,
            "selection": {"capability": capability,
                          "constraints": [{"predicate": p, "value": {"kind": "json", "data": d}} for p, d in constraints]},
            "inputs": [{"key": k, "value": {"kind": "json", "data": d}} for k, d in inputs],
            "parameters": [{"key": k, "value": {"kind": "json", "data": d}} for k, d in parameters],
            "context": {} if context is None else context}


def result_envelope(outputs=(), ok=True, diagnostics=(), metadata=None):
    return {"protocol": RESULT, "ok": ok, "outputs": [{"key": k, "value": {"kind": "json", "data": d}} for k, d in outputs],
            "diagnostics": list(diagnostics), "metadata": {} if metadata is None else metadata}


def mutations(value, path=()):
    """Every one-step mutation of a JSON object tree: (label, mutated copy)."""
    replacements = [("null", None), ("true", True), ("zero", 0), ("string", "x"), ("array", []), ("object", {})]
    if isinstance(value, dict):
        for key in list(value):
            label = "/".join((*path, key))
            without = {k: v for k, v in value.items() if k != key}
            yield f"drop {label}", without
            for name, replacement in replacements:
                if type(replacement) is not type(value[key]) or replacement != value[key]:
                    yield f"{label}={name}", {**value, key: replacement}
            for name, inner in mutations(value[key], (*path, key)):
                yield name, {**value, key: inner}
        yield f"extra key at /{'/'.join(path)}", {**value, "unexpected": 1}
    elif isinstance(value, list) and value:
        for name, inner in mutations(value[0], (*path, "0")):
            yield name, [inner, *value[1:]]


def random_json(depth=0):
    """A random JSON value, small."""
    kind = rng.randrange(8 if depth < 3 else 5)
    if kind == 0:
        return None
    if kind == 1:
        return rng.choice([True, False])
    if kind == 2:
        return rng.choice([0, 1, -1, 2 ** 31, -(2 ** 53), rng.randrange(-10 ** 6, 10 ** 6), rng.random() * 1000])
    if kind in (3, 4):
        alphabet = "ab \"\\/\n\t\u0000é漢🙂{}[]:,"
        return "".join(rng.choice(alphabet) for _ in range(rng.randrange(0, 12)))
    if kind == 5:
        return [random_json(depth + 1) for _ in range(rng.randrange(0, 4))]
    return {rng.choice(["a", "b", "id", "method", "params", "jsonrpc", "_meta", "é"]): random_json(depth + 1)
            for _ in range(rng.randrange(0, 4))}


def nested(depth, leaf=1, kind="array"):
    text = compact(leaf)
    for _ in range(depth):
        text = f"[{text}]" if kind == "array" else f'{{"k":{text}}}'
    return text


def build(version):
    identity = {**IDENTITY, "runtime_version": version}
    corpus = Corpus()

    # -- every method, plainly ---------------------------------------------------
    plain = [
        ("tools/list", request(1, "tools/list")),
        ("tools/list empty params", request(2, "tools/list", {})),
        ("tools/list cursor", request(3, "tools/list", {"cursor": "abc"})),
        ("tools/list cursor null", request(4, "tools/list", {"cursor": None})),
        ("tools/list extra param", request(5, "tools/list", {"extra": True})),
        ("tools/list array params", request(6, "tools/list", [])),
        ("runtime/identity", request(7, "runtime/identity")),
        ("runtime/identity params", request(8, "runtime/identity", {"x": 1})),
        ("runtime/identity array params", request(9, "runtime/identity", [1, 2])),
        ("ping", request(10, "ping")),
        ("ping params", request(11, "ping", {"x": 1})),
        ("server/discover", request(12, "server/discover")),
        ("initialize bare", request(13, "initialize")),
        ("initialized notification", {"jsonrpc": "2.0", "method": "notifications/initialized"}),
        ("initialized with id", request(14, "notifications/initialized")),
        ("cancelled notification", {"jsonrpc": "2.0", "method": "notifications/cancelled",
                                    "params": {"requestId": "never-sent", "reason": "test"}}),
        ("progress notification", {"jsonrpc": "2.0", "method": "notifications/progress",
                                   "params": {"progressToken": 1, "progress": 1}}),
        ("unknown notification", {"jsonrpc": "2.0", "method": "notifications/whatever"}),
        ("client response", {"jsonrpc": "2.0", "id": 15, "result": {}}),
        ("client error response", {"jsonrpc": "2.0", "id": 16, "error": {"code": -1, "message": "no"}}),
    ]
    corpus.session("methods", plain)

    versions = ["2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05", MODERN, "2099-01-01", "", "latest", 20251125,
                None, ["2025-11-25"]]
    initialize = []
    for index, v in enumerate(versions):
        initialize.append((f"initialize version {compact(v)}", request(100 + index, "initialize", {
            "protocolVersion": v, "capabilities": {}, "clientInfo": {"name": "wire", "version": "1"}})))
    for label, params in [("no version", {"capabilities": {}}), ("capabilities null", {"protocolVersion": "2025-06-18", "capabilities": None}),
                          ("clientInfo odd", {"protocolVersion": "2025-06-18", "clientInfo": {"name": 1}}),
                          ("array params", ["2025-06-18"]), ("null params", None), ("string params", "2025-06-18")]:
        message = request(120 + len(initialize), "initialize")
        message["params"] = params
        initialize.append((f"initialize {label}", message))
    corpus.session("initialize", initialize)

    corpus.session("unknown-methods", [(f"method {compact(m)[:60]}", request(200 + i, m)) for i, m in enumerate(UNKNOWN_METHODS)])

    # -- ids of every type -----------------------------------------------------
    id_cases = []
    risky = []  # lines the default wire's parser refuses: each in a session of its own
    for method in ("runtime/identity", "no/such/method", "ping"):
        for label, value in ID_VALUES:
            id_cases.append((f"{method} id {label}", request(value, method)))
        for label, raw in RAW_IDS:
            (risky if label in ENDING_IDS else id_cases).append((f"{method} raw id {label}",
                             ('{"jsonrpc":"2.0","id":' + raw + ',"method":"' + method + '"}').encode()))
    id_cases.append(("no id identity", {"jsonrpc": "2.0", "method": "runtime/identity"}))
    id_cases.append(("no id unknown", {"jsonrpc": "2.0", "method": "no/such/method"}))
    id_cases.append(("id after method", b'{"method":"runtime/identity","jsonrpc":"2.0","id":"late"}'))
    id_cases.append(("duplicate id", b'{"jsonrpc":"2.0","id":1,"id":2,"method":"runtime/identity"}'))
    id_cases.append(("duplicate method", b'{"jsonrpc":"2.0","id":3,"method":"ping","method":"runtime/identity"}'))
    corpus.session("ids", id_cases)
    corpus.alone("ending-ids", risky)

    # -- envelopes --------------------------------------------------------------
    envelopes = []
    for label, value in [("missing", None), ("1.0", "1.0"), ("2", "2"), ("number 2.0", 2.0), ("2.0 with space", "2.0 "),
                         ("null", "null"), ("array", ["2.0"]), ("object", {"v": "2.0"}), ("true", True), ("empty", "")]:
        message = {"id": 1, "method": "runtime/identity"} if label == "missing" else {"jsonrpc": value, "id": 1, "method": "runtime/identity"}
        envelopes.append((f"jsonrpc {label}", message))
        if label != "missing":
            envelopes.append((f"jsonrpc {label} json null", {"jsonrpc": None, "id": 2, "method": "ping"}) if label == "null" else
                             (f"jsonrpc {label} unknown method", {"jsonrpc": value, "id": 2, "method": "x/y"}))
    for label, value in [("missing", ...), ("null", None), ("number", 7), ("array", ["tools/list"]), ("object", {"m": 1}),
                         ("true", True), ("empty", "")]:
        message = {"jsonrpc": "2.0", "id": 3}
        if value is not ...:
            message["method"] = value
        envelopes.append((f"method {label}", message))
    for label, value in [("null", None), ("number", 1), ("string", "x"), ("true", True), ("array", []), ("nested array", [[1]]),
                         ("object", {})]:
        envelopes.append((f"params {label} identity", {"jsonrpc": "2.0", "id": 4, "method": "runtime/identity", "params": value}))
        envelopes.append((f"params {label} call", {"jsonrpc": "2.0", "id": 5, "method": "tools/call", "params": value}))
        envelopes.append((f"params {label} verified", {"jsonrpc": "2.0", "id": 6, "method": "runtime/verified-request", "params": value}))
    for label, value in [("number", 1), ("string", "s"), ("null", None), ("true", True), ("empty array", []),
                         ("batch", [request(1, "runtime/identity"), request(2, "ping")]), ("empty object", {}),
                         ("only id", {"id": 9}), ("only jsonrpc", {"jsonrpc": "2.0"}), ("result and error", {"jsonrpc": "2.0", "id": 1, "result": 1, "error": {}}),
                         ("extra members", {"jsonrpc": "2.0", "id": 8, "method": "runtime/identity", "x": [1], "_meta": {}})]:
        envelopes.append((f"top-level {label}", value))
    corpus.session("envelopes", envelopes, size=30)

    # Random envelopes around cheap methods (ids, params, extra members).
    randomised = []
    for index in range(1500):
        message = {}
        for key in rng.sample(["jsonrpc", "id", "method", "params", "extra"], rng.randrange(1, 6)):
            if key == "jsonrpc":
                message[key] = "2.0" if rng.random() < 0.8 else random_json()
            elif key == "method":
                message[key] = rng.choice(METHODS_CHEAP) if rng.random() < 0.85 else random_json()
            elif key == "id":
                message[key] = random_json() if rng.random() < 0.5 else rng.randrange(-10 ** 12, 10 ** 12)
            else:
                message[key] = random_json()
        if message.get("method") == "notifications/cancelled" and isinstance(message.get("params"), dict):
            message["params"] = {k: v for k, v in message["params"].items() if k != "requestId"}
        if not isinstance(message.get("id"), (int, str)) or message.get("id") == 0:
            pass
        randomised.append((f"random envelope {index}", message))
    corpus.session("random-envelopes", randomised, size=100)

    # -- runtime/verified-request ----------------------------------------------------
    verified = [
        ("verified tools/list", request(1, "runtime/verified-request", {"expected_identity": identity, "method": "tools/list", "params": {}})),
        ("verified tools/list no params", request(2, "runtime/verified-request", {"expected_identity": identity, "method": "tools/list"})),
        ("verified tools/call", request(3, "runtime/verified-request", {"expected_identity": identity, "method": "tools/call",
                                                                          "params": {"name": "noise", "arguments": {"payload": 1}}})),
        ("verified unknown tool", request(4, "runtime/verified-request", {"expected_identity": identity, "method": "tools/call",
                                                                            "params": {"name": "no_such_tool"}})),
        ("verified gateway", request(5, "runtime/verified-request", {"expected_identity": identity, "method": "tools/call",
                                                                       "params": {"name": "vk_call_service",
                                                                                  "arguments": gateway(CAP + "noise", inputs=[("payload", 1)])}})),
    ]
    for index, inner in enumerate(["runtime/identity", "runtime/verified-request", "ping", "initialize", "tools/List", "", None, 1, []]):
        verified.append((f"verified inner {compact(inner)}", request(10 + index, "runtime/verified-request",
                                                                      {"expected_identity": identity, "method": inner, "params": {}})))
    for key in identity:
        for label, replacement in [("other", "other"), ("null", None), ("number", 1), ("case", str(identity[key]).upper())]:
            if replacement == identity[key]:
                continue
            verified.append((f"identity {key} {label}", request(30, "runtime/verified-request", {
                "expected_identity": {**identity, key: replacement}, "method": "tools/list", "params": {}})))
        verified.append((f"identity without {key}", request(31, "runtime/verified-request", {
            "expected_identity": {k: v for k, v in identity.items() if k != key}, "method": "tools/list", "params": {}})))
    for label, value in [("extra key", {**identity, "extra": 1}), ("null", None), ("array", [identity]), ("string", "development"),
                         ("empty", {})]:
        verified.append((f"identity {label}", request(32, "runtime/verified-request", {"expected_identity": value, "method": "tools/list"})))
    verified.append(("verified no identity", request(33, "runtime/verified-request", {"method": "tools/list"})))
    verified.append(("verified no method", request(34, "runtime/verified-request", {"expected_identity": identity})))
    verified.append(("verified params array", request(35, "runtime/verified-request", {"expected_identity": identity, "method": "tools/list", "params": []})))
    verified.append(("verified params string", request(36, "runtime/verified-request", {"expected_identity": identity, "method": "tools/list", "params": "x"})))
    verified.append(("verified extra member", request(37, "runtime/verified-request", {"expected_identity": identity, "method": "tools/list", "other": 1})))
    corpus.session("verified-request", verified, size=30)

    # -- catalogue tools by name -----------------------------------------------------
    calls = []
    for tool in TOOLS_SAFE:
        calls.append((f"call {tool}", request(f"call-{tool}", "tools/call", {"name": tool, "arguments": {"payload": {"x": 1}}})))
    calls += [
        ("call echo", request("echo", "tools/call", {"name": "echo", "arguments": {"a": "é\u0000\n", "b": [1, 2.5, None]}})),
        ("call echo without required", request("echo-missing", "tools/call", {"name": "echo", "arguments": {"b": 1}})),
        ("call echo extra argument", request("echo-extra", "tools/call", {"name": "echo", "arguments": {"a": 1, "z": 2}})),
        ("call echo no arguments", request("echo-none", "tools/call", {"name": "echo"})),
        ("call echo arguments null", request("echo-null", "tools/call", {"name": "echo", "arguments": None})),
        ("call echo arguments array", request("echo-array", "tools/call", {"name": "echo", "arguments": [1]})),
        ("call echo arguments string", request("echo-string", "tools/call", {"name": "echo", "arguments": "a"})),
        ("call twin", request("twin", "tools/call", {"name": "twin", "arguments": {"q": 1}})),
        ("call multi", request("multi", "tools/call", {"name": "multi", "arguments": {"q": 1}})),
        ("call lookup_answer", request("la", "tools/call", {"name": "lookup_answer", "arguments": {"q": "?"}})),
        ("call lookup_markdown", request("lm", "tools/call", {"name": "lookup_markdown", "arguments": {"q": "?"}})),
        ("call gateway no arguments", request("g0", "tools/call", {"name": "vk_call_service"})),
        ("call meta in params", request("m", "tools/call", {"name": "noise", "arguments": {"payload": 1}, "_meta": {"progressToken": 1}})),
    ]
    for index, name in enumerate(["no_such_tool", "", " noise", "noise ", "NOISE", "é", "工具", "🙂", "a\u0000b", "a\"b",
                                  "x" * 1000, "vk_call_service ", "../noise", "noise\n"]):
        calls.append((f"unknown tool {compact(name)[:40]}", request(f"unknown-{index}", "tools/call", {"name": name})))
    for label, value in [("null", None), ("number", 1), ("array", ["noise"]), ("object", {"n": 1}), ("true", True)]:
        calls.append((f"tool name {label}", request("bad-name", "tools/call", {"name": value, "arguments": {}})))
    calls.append(("tool name missing", request("no-name", "tools/call", {"arguments": {}})))
    for label, value in [("null", None), ("number", 1), ("array", []), ("string", "x")]:
        calls.append((f"tool arguments {label}", request("bad-args", "tools/call", {"name": "noise", "arguments": value})))
    corpus.session("catalogue-calls", calls, size=20)

    # What services hand back: results, bad result envelopes, odd data through the executor.
    good = result_envelope([("n", 1)])
    envelopes_back = [("valid", good), ("not ok", result_envelope(ok=False, diagnostics=[{"message": "no"}])),
                      ("with metadata", result_envelope(metadata={"tool_name": "someone_else", "x": [1]})),
                      ("null", None), ("number", 3), ("string", "x"), ("array", [good])]
    envelopes_back += [(f"envelope {label}", value) for label, value in mutations(good)][:60]
    data_values = [("big integer", 123456789012345678901234567890), ("u64 max", 18446744073709551615),
                   ("negative big", -9223372036854775809), ("float", 0.1), ("exponent float", 1e300), ("tiny float", 5e-324),
                   ("escapes", "\"\\/\b\f\n\r\t\u0000\u001f\u007f"), ("unicode", "é漢字🙂\u2028\u2029\ufeff"),
                   ("nested", nested(20)), ("string 64k", "s" * 65536)]
    for label, data in data_values:
        envelopes_back.append((f"data {label}", result_envelope([("d", json.loads(data) if label == "nested" else data)])))
    returned = [(f"service returns {label}", request(f"ret-{index}", "tools/call", {"name": "envelope", "arguments": {"payload": value}}))
                for index, (label, value) in enumerate(envelopes_back)]
    corpus.session("service-results", returned, size=20)

    # -- the gateway tool -----------------------------------------------------------
    base_call = gateway(CAP + "noise", inputs=[("payload", 1)])
    gateways = [
        ("gateway noise", base_call),
        ("gateway envelope", gateway(CAP + "envelope", inputs=[("payload", good)])),
        ("gateway raise", gateway(CAP + "raise", inputs=[("payload", 1)])),
        ("gateway exit", gateway(CAP + "exit", inputs=[("payload", 1)])),
        ("gateway kill", gateway(CAP + "kill", inputs=[("payload", 1)])),
        ("gateway v2", gateway(CAP + "v2", inputs=[("payload", 1)])),
        ("gateway twin ambiguous", gateway(CAP + "twin", inputs=[("q", 1)])),
        ("gateway multi one", gateway(CAP + "multi-one", inputs=[("q", 1)])),
        ("gateway lookup ambiguous", gateway(CAP + "lookup", inputs=[("q", 1)])),
        ("gateway lookup answer", gateway(CAP + "lookup", [(PRED + "answer", "42")], inputs=[("q", 1)])),
        ("gateway lookup answer number", gateway(CAP + "lookup", [(PRED + "answer", 42)], inputs=[("q", 1)])),
        ("gateway lookup markdown", gateway(CAP + "lookup", [(PRED + "format", FMT + "Markdown")], inputs=[("q", 1)])),
        ("gateway lookup no match", gateway(CAP + "lookup", [(PRED + "answer", "41")], inputs=[("q", 1)])),
        ("gateway lookup two constraints", gateway(CAP + "lookup", [(PRED + "answer", "42"), (PRED + "format", FMT + "Markdown")], inputs=[("q", 1)])),
        ("gateway unknown capability", gateway(CAP + "nothing", inputs=[("payload", 1)])),
        ("gateway empty capability", gateway("", inputs=[("payload", 1)])),
        ("gateway wrong protocol", gateway(CAP + "noise", inputs=[("payload", 1)], protocol="vk.service.call.v2")),
        ("gateway missing input", gateway(CAP + "noise")),
        ("gateway unknown input", gateway(CAP + "noise", inputs=[("payload", 1), ("other", 2)])),
        ("gateway duplicate input", gateway(CAP + "noise", inputs=[("payload", 1), ("payload", 2)])),
        ("gateway unknown parameter", gateway(CAP + "noise", inputs=[("payload", 1)], parameters=[("p", 1)])),
        ("gateway context", gateway(CAP + "noise", inputs=[("payload", 1)], context={"trace": "é", "n": [1]})),
        ("gateway echo", gateway(CAP + "echo", inputs=[("a", "x")], parameters=[("b", True)])),
    ]
    for label, mutated in mutations(base_call):
        gateways.append((f"gateway payload {label}", mutated))
    gateways.append(("gateway input kind text", {**base_call, "inputs": [{"key": "payload", "value": {"kind": "text", "data": "x"}}]}))
    gateway_cases = [(label, request(f"gw-{index}", "tools/call", {"name": "vk_call_service", "arguments": arguments}))
                     for index, (label, arguments) in enumerate(gateways)]
    corpus.session("gateway", gateway_cases, size=20)

    # -- escapes, unicode, big numbers, huge strings (cheap methods) -----------------
    texts = []
    for index, raw in enumerate([
        '{"jsonrpc":"2.0","id":"\\u0041\\u00e9\\u6f22\\ud83d\\ude42","method":"runtime/identity"}',
        '{"jsonrpc":"2.0","id":"\\/\\b\\f\\n\\r\\t","method":"ping"}',
        '{"jsonrpc":"\\u0032.0","id":1,"method":"runtime\\/identity"}',
        '{"jsonrpc":"2.0","id":1,"method":"runtime/identit\\u0079"}',
        '{"\\u006aSONRPC":"2.0","id":1,"method":"runtime/identity"}',
        '{"jsonrpc":"2.0","id":"\\uD83D\\uDE42","method":"x"}',
        '{"jsonrpc":"2.0","id":"\\u0000","method":"x"}',
        ' \t {"jsonrpc":"2.0","id":1,"method":"runtime/identity"} \t ',
        '{ "jsonrpc" : "2.0" , "id" : 1 , "method" : "ping" }',
        '{"jsonrpc":"2.0","id":1,"method":"runtime/identity","params":{"n":123456789012345678901234567890}}',
        '{"jsonrpc":"2.0","id":1,"method":"no/such","params":{"n":-0.0e-0}}',
        '{"jsonrpc":"2.0","id":"é","method":"no/such","params":{"s":"' + "\\u00e9" * 500 + '"}}',
        '\r{"jsonrpc":"2.0","id":1,"method":"ping"}\r',
    ]):
        texts.append((f"text {index}", raw.encode()))
    for size in (1024, 65536, 1048576):
        texts.append((f"huge method {size}", request(1, "m" * size)))
        texts.append((f"huge id {size}", request("i" * size, "runtime/identity")))
        texts.append((f"huge params {size}", request(2, "runtime/identity", {"s": "p" * size})))
        texts.append((f"huge unicode id {size}", request("é" * (size // 2), "ping")))
    texts.append(("huge escapes", request("\n" * 100000, "no/such")))
    corpus.session("texts", texts, size=10)

    depth_cases = []
    for depth in (1, 10, 64, 100, 125):
        depth_cases.append((f"params nested arrays {depth}",
                            ('{"jsonrpc":"2.0","id":1,"method":"runtime/identity","params":{"x":' + nested(depth) + "}}").encode()))
        depth_cases.append((f"id nested objects {depth}",
                            ('{"jsonrpc":"2.0","id":' + nested(depth, kind="object") + ',"method":"runtime/identity"}').encode()))
    corpus.session("nesting", depth_cases, size=12)

    # Depths around and beyond what a parser may accept: each alone, since it may end the default wire.
    deep = []
    for depth in (126, 127, 128, 129, 200, 1000, 100000):
        deep.append((f"params nested arrays {depth}",
                     ('{"jsonrpc":"2.0","id":1,"method":"runtime/identity","params":{"x":' + nested(depth) + "}}").encode()))
        deep.append((f"nested objects {depth}", ('{"jsonrpc":"2.0","id":2,"method":"ping","params":' + nested(depth, kind="object") + "}").encode()))
    corpus.alone("deep", deep)

    # -- lines that end the default wire ------------------------------------------------
    ending = [(label, raw) for label, raw in [
        ("open brace", b"{"), ("close brace", b"}"), ("truncated string", b'{"id":2,"method":"runtime/iden'),
        ("trailing characters", b'{"id":2,"method":"runtime/identity"}{'), ("two objects", b"{}{}"),
        ("trailing comma", b'{"id":1,"method":"ping",}'), ("single quotes", b"{'id':1}"), ("bare word", b"hello"),
        ("nan", b'{"id":NaN,"method":"ping"}'), ("infinity", b'{"id":Infinity,"method":"ping"}'),
        ("leading zero", b'{"id":01,"method":"ping"}'), ("plus number", b'{"id":+1,"method":"ping"}'),
        ("dot number", b'{"id":.5,"method":"ping"}'), ("hex number", b'{"id":0x10,"method":"ping"}'),
        ("raw control in string", b'{"id":"a\tb","method":"ping"}'), ("raw newline escape bad", b'{"id":"\\x","method":"ping"}'),
        ("lone high surrogate", b'{"id":"\\ud800","method":"ping"}'), ("lone low surrogate", b'{"id":"\\udc00","method":"ping"}'),
        ("short unicode escape", b'{"id":"\\u12","method":"ping"}'), ("invalid utf-8", b"\xe2\x82"),
        ("invalid utf-8 in string", b'{"id":"\xff","method":"ping"}'), ("overlong utf-8", b'{"id":"\xc0\xaf","method":"ping"}'),
        ("utf-8 surrogate", b'{"id":"\xed\xa0\x80","method":"ping"}'), ("nul byte", b"\x00"),
        ("comment", b'{"id":1,"method":"ping"} // c'), ("unquoted key", b'{id:1,"method":"ping"}'),
        ("unclosed array", b"[1,2"), ("colon missing", b'{"id" 1}'), ("true misspelt", b'{"id":tru,"method":"ping"}'),
        ("empty line", b""), ("whitespace line", b" \t "), ("huge truncated", b'{"id":"' + b"x" * 1048576),
        ("form feed", b'\x0c{"id":1,"method":"ping"}'),
        ("byte order mark", '\ufeff{"jsonrpc":"2.0","id":1,"method":"runtime/identity"}'.encode()),
        ("number out of range in params", b'{"jsonrpc":"2.0","id":1,"method":"runtime/identity","params":{"n":1e400}}'),
    ]]
    corpus.alone("ending", ending)
    return corpus


def http_headers(message, era):
    """The headers a well-behaved client sends with `message` over HTTP."""
    if era != "current" or not isinstance(message, dict):
        return {}
    params = message.get("params")
    meta = params.get("_meta") if isinstance(params, dict) else None
    if not isinstance(meta, dict):
        return {}
    headers = {}
    version = meta.get("io.modelcontextprotocol/protocolVersion")
    if isinstance(version, str) and version.isascii() and version.isprintable():
        headers["MCP-Protocol-Version"] = version
    method = message.get("method")
    if isinstance(method, str) and method and method.isascii() and method.isprintable() and len(method) < 1000:
        headers["Mcp-Method"] = method
    name = params.get("name")
    if method == "tools/call" and isinstance(name, str) and len(name) < 1000:
        if name and name.isascii() and name.isprintable() and name == name.strip():
            headers["Mcp-Name"] = name
        else:
            headers["Mcp-Name"] = "=?base64?" + base64.b64encode(name.encode()).decode() + "?="
    return headers


def with_envelope(message):
    """`message` as a current-era request, where it has object params (or none)."""
    if not isinstance(message, dict) or message.get("method") is None:
        return message
    params = message.get("params", {})
    if not isinstance(params, dict):
        return message
    meta = params.get("_meta", {})
    if not isinstance(meta, dict):
        return message
    return {**message, "params": {**params, "_meta": {**ENVELOPE, **meta}}}


def current_era_faults(identity):
    cases = []
    base = ENVELOPE
    for label, meta in [("version 2025-11-25", {**base, "io.modelcontextprotocol/protocolVersion": "2025-11-25"}),
                        ("version future", {**base, "io.modelcontextprotocol/protocolVersion": "2099-01-01"}),
                        ("version empty", {**base, "io.modelcontextprotocol/protocolVersion": ""}),
                        ("version number", {**base, "io.modelcontextprotocol/protocolVersion": 20260728}),
                        ("version null", {**base, "io.modelcontextprotocol/protocolVersion": None}),
                        ("no capabilities", {"io.modelcontextprotocol/protocolVersion": MODERN}),
                        ("capabilities null", {**base, "io.modelcontextprotocol/clientCapabilities": None}),
                        ("capabilities array", {**base, "io.modelcontextprotocol/clientCapabilities": []}),
                        ("capabilities filled", {**base, "io.modelcontextprotocol/clientCapabilities": {"x": {"y": 1}}}),
                        ("clientInfo", {**base, "io.modelcontextprotocol/clientInfo": {"name": "wire", "version": "1"}}),
                        ("clientInfo odd", {**base, "io.modelcontextprotocol/clientInfo": 5}),
                        ("other meta", {**base, "progressToken": 7, "vellumark.dev/x": 1}),
                        ("only capabilities", {"io.modelcontextprotocol/clientCapabilities": {}})]:
        for method, params in [("tools/list", {}), ("runtime/identity", {}), ("server/discover", {}),
                               ("tools/call", {"name": "no_such_tool"}), ("ping", {})]:
            cases.append((f"era {label} {method}", request(f"era-{len(cases)}", method, {**params, "_meta": meta})))
    for label, meta in [("null", None), ("array", []), ("string", "2026-07-28"), ("empty", {})]:
        cases.append((f"era meta {label}", request("meta", "tools/list", {"_meta": meta})))
    for method in ["initialize", "ping", "subscriptions/listen", "tasks/get", "tasks/list", "resources/list", "no/such",
                   "notifications/initialized", "server/discover", "runtime/verified-request"]:
        cases.append((f"era method {method}", request(f"m-{method}", method, {"_meta": ENVELOPE})))
    cases.append(("era verified", request("v", "runtime/verified-request", {"expected_identity": identity, "method": "tools/list",
                                                                           "params": {"_meta": ENVELOPE}, "_meta": ENVELOPE})))
    cases.append(("era notification", {"jsonrpc": "2.0", "method": "notifications/initialized", "params": {"_meta": ENVELOPE}}))
    return cases


def encode_case(value):
    return value if isinstance(value, bytes) else compact(value).encode("utf-8")


def write(path, records):
    with open(path, "wb") as raw, gzip.GzipFile(filename="", mode="wb", fileobj=raw, mtime=0, compresslevel=9) as out:
        for record in records:
            out.write((json.dumps(record, ensure_ascii=False, sort_keys=True) + "\n").encode("utf-8"))


def main():
    version = project_version()
    corpus = build(version)
    identity = {**IDENTITY, "runtime_version": version}
    out = WIRE / "requests"
    out.mkdir(exist_ok=True)
    for era in ("base", "current"):
        records = []
        sessions = list(corpus.sessions)
        if era == "current":
            sessions.insert(0, ("era", current_era_faults(identity)))
        for session, cases in sessions:
            for case_name, value in cases:
                if era == "current" and not isinstance(value, bytes):
                    value = with_envelope(value)
                line = encode_case(value)
                assert b"\n" not in line and b"~case-boundary~" not in line, case_name
                try:
                    text = line.decode("utf-8")
                except UnicodeDecodeError:
                    text = {"base64": base64.b64encode(line).decode()}
                records.append({"session": session, "case": case_name, "line": text,
                                "http_headers": http_headers(value if not isinstance(value, bytes) else None, era)})
        names = [(r["session"], r["case"]) for r in records]
        assert len(names) == len(set(names)), "case names repeat within a session"
        write(out / f"{era}.jsonl.gz", records)
        print(f"{era}: {len(records)} cases in {len({r['session'] for r in records})} sessions")


if __name__ == "__main__":
    main()
