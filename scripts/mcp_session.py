#!/usr/bin/env python3
"""Plays a short, readable MCP session against the server.

Usage: mcp_session.py BINARY

The server is started as the process tests start it (tests/support/runtime.py):
VELLUMARK_RUNTIME_MANIFEST must point at a provisioned runtime whose catalogue
store is running. Each
request is printed with what it shows, then the response, both pretty-printed.
Exits non-zero if any response is not what the session expects.
"""
import json
import os
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "support"))
import runtime  # noqa: E402

CAPABILITY = "https://ironharbour.example/ns/capability#"
PRIVACY = "https://ironharbour.example/ns/privacy#"


def main():
    with runtime.Server(os.environ["VELLUMARK_RUNTIME_MANIFEST"], binary=sys.argv[1]) as server:
        play(server)


def play(server):
    next_id = 0
    failures = []

    def request(title, method, params=None, expect="result"):
        nonlocal next_id
        next_id += 1
        message = {"jsonrpc": "2.0", "id": next_id, "method": method}
        if params is not None:
            message["params"] = params
        print(f"\n=== {title}")
        print("--> " + json.dumps(message, indent=2, ensure_ascii=False).replace("\n", "\n    "))
        line = server.send_line(json.dumps(message, separators=(",", ":")).encode())
        if not line:
            print("<-- (no response; the server ended)")
            print(server.process.stderr.read().decode(errors="replace"), file=sys.stderr)
            sys.exit(1)
        response = json.loads(line)
        print("<-- " + json.dumps(response, indent=2, ensure_ascii=False).replace("\n", "\n    "))
        if expect not in response or (expect == "result" and response["result"].get("isError")):
            failures.append(title)
        return response

    identity = request("Which runtime is this? (runtime/identity)", "runtime/identity")["result"]
    request("What tools are there? (tools/list)", "tools/list")
    request(
        "Call a catalogue tool by its name",
        "tools/call",
        {"name": "text_word_count", "arguments": {"text": "The quick brown fox\njumps over the lazy dog."}},
    )
    request(
        "Ask the gateway for a service by capability and constraint, not by name",
        "tools/call",
        {
            "name": "vk_call_service",
            "arguments": {
                "protocol": "vk.service.call.v1",
                "selection": {
                    "capability": CAPABILITY + "text-redaction",
                    "constraints": [
                        {"predicate": PRIVACY + "redacts", "value": {"kind": "json", "data": PRIVACY + "EmailAddress"}}
                    ],
                },
                "inputs": [{"key": "text", "value": {"kind": "json", "data": "Write to ops@example.org or me@example.com."}}],
                "parameters": [],
                "context": {},
            },
        },
    )
    request(
        "Pin the runtime: the call runs only if the identity matches (runtime/verified-request)",
        "runtime/verified-request",
        {
            "expected_identity": identity,
            "method": "tools/call",
            "params": {"name": "text_slugify", "arguments": {"text": "Hello, Wörld: MCP over stdio!"}},
        },
    )
    request(
        "A refused call: this operation has two capabilities, so only the gateway can reach it",
        "tools/call",
        {"name": "document_reading_stats", "arguments": {"text": "Some words."}},
        expect="error",
    )

    status, _, stderr = server.finish()
    if status != 0:
        print(f"server exited with status {status}: {stderr.decode(errors='replace')}", file=sys.stderr)
        sys.exit(1)
    if failures:
        print("\nunexpected responses: " + "; ".join(failures), file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
