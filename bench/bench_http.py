"""HTTP benchmark driver, used by scripts/bench-http.sh.

The server reads its runtime from VELLUMARK_RUNTIME_MANIFEST (the sample
catalogue and the sleeping service of tests/fixtures/runaway, on the real
local store); BINARY is the server. Every call is a current-era tools/call
of text_slugify, as bench/http_call.lua sends it. Each command prints one
JSON object.

    bench_http.py call BINARY ROUNDS
        An HTTP tools/call (one kept-alive connection) against the same
        call over stdio (standard profile, current era), both servers on
        the runtime at once, alternating which goes first; medians, and the
        ratio as the median of per-round ratios.
    bench_http.py load BINARY LUA SECONDS
        wrk with 1, 2, 4 and 8 connections for SECONDS each against one
        server with its default workers: calls per second, p50 and p99.
    bench_http.py hung BINARY ROUNDS CALLS
        CALLS calls of one client with no other request in flight, then
        CALLS while a call of sleep_with_grandchild (sleeps a minute) is in
        flight on another connection, which is then closed (cancelling it);
        ROUNDS times. p50 of each side.
    bench_http.py idle BINARY CONNECTIONS
        Peak resident memory (VmHWM) of a server that answered one call,
        with CONNECTIONS kept-alive connections open and idle (each asked
        GET /healthz once) against a server without them.
    bench_http.py oauth BINARY ROUNDS
        One server taking both a static token (VELLUMARK_HTTP_TOKEN_FILE)
        and the tokens of an OAuth authorization server (oidc-provider, as
        the OAuth tests run it): the call with an issuer's JWT against the
        same call with the static token, alternating which goes first, then
        the same for a ping (25 times the rounds), where the server's own
        work is all there is; medians, and each ratio as the median of
        per-round ratios.
    bench_http.py report RESULTS_DIR
        Prints the results the script gathered as a table.
"""

import http.client
import json
import os
import pathlib
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "support"))
import runtime  # noqa: E402
from idp import AGENT, CALL_SCOPE, Idp  # noqa: E402
from bench_process import (CURRENT_ERA, paired_ratio, print_table, round_trip, serving, status_kib,  # noqa: E402
                           summary)

WARM_UP = 5
PINGS_A_CALL = 25  # rounds of pings for each round of calls: a ping takes well under a millisecond
TOOL = "text_slugify"
ARGUMENTS = {"text": "Hello World, MCP over HTTP"}
HEADERS = {"Content-Type": "application/json", "Accept": "application/json, text/event-stream",
           "MCP-Protocol-Version": CURRENT_ERA["io.modelcontextprotocol/protocolVersion"],
           "Mcp-Method": "tools/call"}
# A hung call must outlast every measurement; only closing its connection ends it.
SERVER_ENV = {"VELLUMARK_EXECUTOR_TIMEOUT_SECONDS": "300"}


def http_server(binary, **extra_env):
    """The server over HTTP on a free port (tests/support/runtime.py's harness)."""
    return runtime.HttpServer(os.environ["VELLUMARK_RUNTIME_MANIFEST"], binary=binary, **SERVER_ENV, **extra_env)


def call_body(request_id, name=TOOL, arguments=None):
    params = {"name": name, "arguments": ARGUMENTS if arguments is None else arguments, "_meta": CURRENT_ERA}
    return json.dumps({"jsonrpc": "2.0", "id": request_id, "method": "tools/call", "params": params}).encode()


class Client:
    """One kept-alive connection to the server, timing each call from sending to the whole response."""

    def __init__(self, server, token=None):
        self.connection = http.client.HTTPConnection(server.host, server.port, timeout=600)
        self.next_id = 0
        self.headers = {**HEADERS, "Mcp-Name": TOOL}
        if token is not None:
            self.headers["Authorization"] = f"Bearer {token}"

    def call(self):
        self.next_id += 1
        body = call_body(self.next_id)
        started = time.perf_counter()
        self.connection.request("POST", "/mcp", body=body, headers=self.headers)
        response = self.connection.getresponse()
        payload = response.read()
        elapsed = time.perf_counter() - started
        decoded = json.loads(payload)
        if response.status != 200 or decoded.get("result", {}).get("isError") is not False:
            raise SystemExit(f"HTTP tools/call failed ({response.status}): {decoded}")
        return elapsed

    def ping(self):
        """A ping (the legacy era has it): the server's own work only (no store, no service run)."""
        self.next_id += 1
        body = json.dumps({"jsonrpc": "2.0", "id": self.next_id, "method": "ping"}).encode()
        headers = {k: v for k, v in self.headers.items() if k in ("Content-Type", "Accept", "Authorization")}
        started = time.perf_counter()
        self.connection.request("POST", "/mcp", body=body, headers=headers)
        response = self.connection.getresponse()
        payload = response.read()
        elapsed = time.perf_counter() - started
        if response.status != 200 or "result" not in json.loads(payload):
            raise SystemExit(f"HTTP ping failed ({response.status}): {payload[:300]!r}")
        return elapsed

    def close(self):
        self.connection.close()


def compare_call(binary, rounds):
    params = {"name": TOOL, "arguments": ARGUMENTS, "_meta": CURRENT_ERA}
    with serving(binary, VELLUMARK_MCP_PROFILE="standard", **SERVER_ENV) as stdio, http_server(binary) as server:
        client = Client(server)
        over_http, over_stdio = [], []
        for index in range(WARM_UP + rounds):
            if index % 2 == 1:
                served = client.call()
            piped, result = round_trip(stdio, "tools/call", params)
            if result["isError"]:
                raise SystemExit(f"stdio tools/call failed: {result}")
            if index % 2 == 0:
                served = client.call()
            if index >= WARM_UP:
                over_http.append(served)
                over_stdio.append(piped)
        client.close()
    return {"http": summary(over_http), "stdio": summary(over_stdio), "ratio": paired_ratio(over_http, over_stdio)}


def compare_oauth(binary, rounds):
    static_token = "bench-static-token-2f7c"
    with tempfile.TemporaryDirectory(prefix="bench-oauth-") as scratch, Idp(scratch) as idp:
        token_file = pathlib.Path(scratch) / "tokens"
        token_file.write_text(static_token + "\n")
        token_file.chmod(0o600)
        port = runtime.unused_port()
        resource = f"http://127.0.0.1:{port}/mcp"
        oauth_env = {"VELLUMARK_HTTP_PORT": port, "VELLUMARK_HTTP_TOKEN_FILE": token_file,
                     "VELLUMARK_OAUTH_ISSUER": idp.issuer, "VELLUMARK_OAUTH_RESOURCE": resource,
                     "VELLUMARK_OAUTH_SCOPES": CALL_SCOPE}
        with http_server(binary, **oauth_env) as server:
            with_oauth = Client(server, idp.token(AGENT, CALL_SCOPE, resource))
            with_static = Client(server, static_token)
            result = {}
            # The call, and a ping, where the token check is a larger share of the work.
            for name, send, count in (("call", Client.call, rounds), ("ping", Client.ping, rounds * PINGS_A_CALL)):
                oauth, static = [], []
                for index in range(WARM_UP + count):
                    pair = (with_oauth, with_static) if index % 2 == 0 else (with_static, with_oauth)
                    times = {client: send(client) for client in pair}
                    if index >= WARM_UP:
                        oauth.append(times[with_oauth])
                        static.append(times[with_static])
                result[name] = {"oauth": summary(oauth), "static": summary(static), "ratio": paired_ratio(oauth, static)}
            with_oauth.close()
            with_static.close()
    return result


def run_wrk(lua, url, connections, seconds):
    threads = min(connections, 2)
    done = subprocess.run(["wrk", "-t", str(threads), "-c", str(connections), "-d", f"{seconds}s",
                           "--timeout", "60s", "-s", lua, url], capture_output=True, text=True, check=True)
    figures = json.loads(next(line for line in reversed(done.stdout.splitlines()) if line.startswith("{")))
    if figures["status_errors"] or figures["socket_errors"] or not figures["requests"]:
        raise SystemExit(f"wrk saw errors with {connections} connections:\n{done.stdout}")
    return {"connections": connections, "calls_per_second": figures["requests"] / (figures["duration_us"] / 1e6),
            "p50_ms": figures["p50_us"] / 1e3, "p99_ms": figures["p99_us"] / 1e3, "requests": figures["requests"]}


def cpu_ticks(pid):
    """The CPU time of `pid` itself and of its reaped children, in clock ticks."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12]), int(fields[13]) + int(fields[14])


def compare_load(binary, lua, seconds):
    tick_ms = 1000 / os.sysconf("SC_CLK_TCK")
    with http_server(binary) as server:
        Client(server).call()
        run_wrk(lua, server.url, 2, 2)  # warm-up
        levels = []
        for connections in (1, 2, 4, 8):
            own_before, children_before = cpu_ticks(server.process.pid)
            level = run_wrk(lua, server.url, connections, seconds)
            own_after, children_after = cpu_ticks(server.process.pid)
            # The server's own CPU per call, and its service runs' (the store's is not counted).
            level["server_cpu_ms"] = (own_after - own_before) * tick_ms / level["requests"]
            level["services_cpu_ms"] = (children_after - children_before) * tick_ms / level["requests"]
            levels.append(level)
        workers = os.cpu_count()
    return {"levels": levels, "workers": workers, "cpus": os.cpu_count()}


def raw_request(server, body, headers):
    lines = ["POST /mcp HTTP/1.1", f"Host: {server.host}:{server.port}", f"Content-Length: {len(body)}"]
    lines += [f"{name}: {value}" for name, value in headers.items()]
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def compare_hung(binary, rounds, calls):
    alone, beside = [], []
    with http_server(binary) as server, tempfile.TemporaryDirectory(prefix="bench-http-") as scratch:
        client = Client(server)
        for _ in range(WARM_UP):
            client.call()
        for index in range(rounds):
            alone += [client.call() for _ in range(calls)]
            pid_path = os.path.join(scratch, f"pids-{index}")
            hung = socket.create_connection((server.host, server.port))
            hung.sendall(raw_request(server, call_body(1, "sleep_with_grandchild", {"value": pid_path}),
                                     {**HEADERS, "Mcp-Name": "sleep_with_grandchild"}))
            if not runtime.wait_until(lambda: os.path.exists(pid_path), 60):
                raise SystemExit("the sleeping service did not start")
            beside += [client.call() for _ in range(calls)]
            hung.close()
            with open(pid_path) as file:
                pids = [int(pid) for pid in file.read().split()]
            if not runtime.wait_until(lambda: all(runtime.has_ended(pid) for pid in pids), 30):
                raise SystemExit("closing the hung call's connection left its processes running")
        client.close()
    return {"alone": summary(alone), "beside": summary(beside),
            "ratio": statistics.median(beside) / statistics.median(alone)}


def peak_with_idle(binary, connections):
    with http_server(binary) as server:
        held = []
        for _ in range(connections):
            sock = socket.create_connection((server.host, server.port))
            sock.sendall(f"GET /healthz HTTP/1.1\r\nHost: {server.host}:{server.port}\r\n\r\n".encode())
            answer = sock.recv(4096)
            if not answer.startswith(b"HTTP/1.1 200"):
                raise SystemExit(f"/healthz answered {answer!r}")
            held.append(sock)
        client = Client(server)
        client.call()
        time.sleep(1)
        peak = status_kib(server.process.pid, "VmHWM")
        client.close()
        for sock in held:
            sock.close()
    return peak


def compare_idle(binary, connections):
    return {"connections": connections, "idle_peak_kib": peak_with_idle(binary, connections),
            "none_peak_kib": peak_with_idle(binary, 0)}


def report(results):
    def load(name):
        with open(os.path.join(results, name)) as file:
            return json.load(file)

    def ms(value):
        return f"{value:.3g} ms" if value < 100 else f"{value:.0f} ms"

    rows = []
    call = load("call.json")
    rows.append(("tools/call over HTTP (kept-alive connection)", ms(call["http"]["median_ms"]),
                 f"over stdio {ms(call['stdio']['median_ms'])}", f"{call['ratio']:.3f}", "<= 1.05"))
    oauth = load("oauth.json")
    for name, goal in (("call", "<= 1.03"), ("ping", "")):
        pair = oauth[name]
        rows.append((f"{'tools/call' if name == 'call' else 'ping'} over HTTP with an OAuth token (JWT, cached keys)",
                     ms(pair["oauth"]["median_ms"]), f"static token {ms(pair['static']['median_ms'])}",
                     f"{pair['ratio']:.3f}", goal))
    load_figures = load("load.json")
    levels = load_figures["levels"]
    one = levels[0]["calls_per_second"]
    for level in levels:
        rows.append((f"wrk, {level['connections']} concurrent client(s), {load_figures['workers']} workers",
                     f"{level['calls_per_second']:.1f} calls/s, p50 {ms(level['p50_ms'])}, "
                     f"p99 {ms(level['p99_ms'])}; CPU a call: server {level['server_cpu_ms']:.1f} ms, "
                     f"service run {level['services_cpu_ms']:.0f} ms", "one client" if level["connections"] > 1 else "",
                     f"{level['calls_per_second'] / one:.2f}" if level["connections"] > 1 else "",
                     ">= 1.7 (2 cores)" if level["connections"] == 2 else ""))
    hung = load("hung.json")
    rows.append(("another client's p50 with one hung call in flight", ms(hung["beside"]["median_ms"]),
                 f"no hung call {ms(hung['alone']['median_ms'])}", f"{hung['ratio']:.3f}", "unchanged"))
    idle = load("idle.json")
    rows.append((f"peak resident memory, {idle['connections']} open idle connections",
                 f"{idle['idle_peak_kib'] / 1024:.1f} MiB "
                 f"({(idle['idle_peak_kib'] - idle['none_peak_kib']) / idle['connections']:.1f} KiB a connection)",
                 f"none {idle['none_peak_kib'] / 1024:.1f} MiB", f"{idle['idle_peak_kib'] / idle['none_peak_kib']:.3f}",
                 ""))

    print_table(results, rows)


def main(argv):
    command = argv[1]
    if command == "report":
        report(argv[2])
        return
    if command == "call":
        result = compare_call(argv[2], int(argv[3]))
    elif command == "oauth":
        result = compare_oauth(argv[2], int(argv[3]))
    elif command == "load":
        result = compare_load(argv[2], argv[3], int(argv[4]))
    elif command == "hung":
        result = compare_hung(argv[2], int(argv[3]), int(argv[4]))
    elif command == "idle":
        result = compare_idle(argv[2], int(argv[3]))
    else:
        raise SystemExit(f"unknown command {command}")
    print(json.dumps(result))


if __name__ == "__main__":
    main(sys.argv)
