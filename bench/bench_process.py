"""Whole-process benchmark driver, used by scripts/bench-process.sh and
scripts/bench-catalogue-size.sh. It drives the server through the process
tests' harness (tests/support/runtime.py).

    bench_process.py catalogue N FILE [slow]
        Writes a catalogue of N operations (five result rows each: one
        constraint, two inputs, one parameter, two outputs; every operation
        runs soakkit.echo of tests/fixtures/soak/source); with `slow`, two
        more: bench_slow, that runs soakkit.pause (echo after sleeping for
        the seconds its "value" gives), and bench_invocation, that runs
        soakkit.invocation (how the server started its interpreter).
    bench_process.py invocation BINARY
        Calls bench_invocation once through the server: the interpreter's
        arguments (the executor script among them), working directory and
        environment, as the server starts an executor run.
    bench_process.py list BINARY ENDPOINT QUERY_FILE ROUNDS
        tools/list through one server process against the bare store query.
    bench_process.py call BINARY ENDPOINT QUERY_FILE ROUNDS INVOCATION_FILE
        tools/call of bench_op_0000 through one server process against the
        bare parts: the same store query plus the executor run on its own,
        started as the server started it (INVOCATION_FILE, from the
        `invocation` command), on the same request.
    bench_process.py sizes BINARY TOOL TARGETED_ROUNDS WHOLE_ROUNDS
        tools/call of TOOL through two server processes, one reading the
        whole catalogue per call and one with VELLUMARK_CATALOGUE_QUERY=targeted,
        alternating (WHOLE_ROUNDS 0 measures the targeted mode alone).
    bench_process.py sizes-report RESULTS_DIR
        Prints the sizes results (sizes-ENGINE-N.json, rss-ENGINE-N.txt) as
        a table.
    bench_process.py startup BINARY PYTHON ROUNDS
        Spawn to the first runtime/identity response against spawn to exit
        of PYTHON -c pass, alternating.
    bench_process.py profile BINARY ROUNDS
        tools/list and tools/call of bench_op_0000 through three server
        processes at once: one in the default profile, and two with
        VELLUMARK_MCP_PROFILE=standard, one asked in the legacy era and one
        with the current era's envelope in every request's params._meta;
        each goes first, second and third in turn.
    bench_process.py queue BINARY SECONDS LINES
        Peak resident memory (VmHWM) of a standard-profile server given a
        tools/call of bench_slow that sleeps SECONDS, alone, then with LINES
        runtime/identity lines written behind it at once, then with LINES
        lines of 64 KiB each; answers are read as they come, and none comes
        before the call's.
    bench_process.py report RESULTS_DIR LINES
        Prints the results the script gathered in RESULTS_DIR as a table
        (LINES: the length of the throughput stream).

The server reads its runtime from VELLUMARK_RUNTIME_MANIFEST (its request
log on standard error is discarded). After a
warm-up, each round runs both sides next to each other, the bare side first
in even rounds and second in odd ones (the store answers a query faster right
after another one, which would otherwise favour whichever side goes second),
so that drift in the machine's load and position hit both sides alike. Each
side is summarised by its median; the ratio is the median of the per-round
ratios. The bare query is timed by curl itself (%{time_total}: connection,
request and the whole response, without curl's own start-up), one fresh
connection per query; the server keeps its connection to the store from one
query to the next, so the bare side pays a connect the server no longer
does. Prints one JSON object.
"""

import contextlib
import itertools
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "support"))
import runtime  # noqa: E402

NAMESPACE = "https://vellumark.dev/ns/service#"
WARM_UP = 10


def write_catalogue(count, path, slow=False):
    out = [
        "@prefix vkservice: <https://vellumark.dev/ns/service#> .\n",
        "@prefix rdf: <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .\n",
        "@prefix op: <https://bench.example/services/> .\n",
        "@prefix cap: <https://bench.example/ns/capability#> .\n",
        "@prefix q: <https://bench.example/ns/quality#> .\n\n",
        "<https://bench.example/catalogue/generated> {\n",
    ]

    def argument(key, required):
        return (f'[ vkservice:hasArgumentKey [ rdf:value "{key}" ] ; '
                f'vkservice:hasValueKind [ rdf:value "json" ] ; '
                f'vkservice:hasRequiredFlag [ rdf:value "{"true" if required else "false"}" ] ]')

    for index in range(count):
        name = f"bench_op_{index:04d}"
        out.append(f"""
  op:{name} a vkservice:ServiceOperation ;
    vkservice:hasToolName [ rdf:value "{name}" ] ;
    vkservice:hasToolTitle [ rdf:value "Benchmark operation {index}" ] ;
    vkservice:hasToolDescription [ rdf:value "Generated operation {index}: echoes its request, as a stand-in for a text utility." ] ;
    vkservice:hasOperationCapability [ rdf:value cap:{name} ] ;
    vkservice:hasOperationConstraint [
      vkservice:hasConstraintPredicate [ rdf:value q:level ] ;
      vkservice:hasConstraintLiteralValue [ rdf:value "{index % 7}" ]
    ] ;
    vkservice:hasServiceInterface [
      vkservice:hasServiceInput {argument("text", True)} , {argument("locale", False)} ;
      vkservice:hasServiceParameter {argument("limit", False)} ;
      vkservice:hasServiceOutput {argument("result", True)} , {argument("count", False)}
    ] ;
    vkservice:hasExecutionAffordance [
      vkservice:hasExecutorProtocol [ rdf:value "PythonFunctionExecutorV1" ] ;
      vkservice:hasExecutorModule [ rdf:value "soakkit" ] ;
      vkservice:hasExecutorFunction [ rdf:value "echo" ]
    ] .
""")
    def echoing_operation(name, title, description, function):
        return f"""
  op:{name} a vkservice:ServiceOperation ;
    vkservice:hasToolName [ rdf:value "{name}" ] ;
    vkservice:hasToolTitle [ rdf:value "{title}" ] ;
    vkservice:hasToolDescription [ rdf:value "{description}" ] ;
    vkservice:hasOperationCapability [ rdf:value cap:{name} ] ;
    vkservice:hasServiceInterface [
      vkservice:hasServiceInput {argument("value", True)} ;
      vkservice:hasServiceOutput {argument("value", True)}
    ] ;
    vkservice:hasExecutionAffordance [
      vkservice:hasExecutorProtocol [ rdf:value "PythonFunctionExecutorV1" ] ;
      vkservice:hasExecutorModule [ rdf:value "soakkit" ] ;
      vkservice:hasExecutorFunction [ rdf:value "{function}" ]
    ] .
"""

    if slow:
        out.append(echoing_operation("bench_slow", "Slow benchmark operation",
                                     "Echoes its value after sleeping that many seconds.", "pause"))
        out.append(echoing_operation("bench_invocation", "Executor invocation",
                                     "Reports how the server started the interpreter running it.", "invocation"))
    out.append("}\n")
    with open(path, "w") as file:
        file.write("".join(out))


def bare_query(endpoint, query_file):
    """Seconds curl spent on one POST of the query (its own %{time_total})."""
    done = subprocess.run(
        ["curl", "-sS", "-o", "/dev/null", "-w", "%{time_total} %{http_code} %{size_download}",
         "-H", "Accept: application/sparql-results+json", "--data-urlencode", f"query@{query_file}", endpoint],
        capture_output=True, text=True, check=True)
    seconds, status, size = done.stdout.split()
    if status != "200":
        raise SystemExit(f"bare query answered HTTP {status}")
    return float(seconds), int(size)


def serving(binary, **extra_env):
    """The server on the runtime VELLUMARK_RUNTIME_MANIFEST names, to start with `with`."""
    return runtime.Server(os.environ["VELLUMARK_RUNTIME_MANIFEST"], binary=binary, stderr=subprocess.DEVNULL,
                          **extra_env)


_request_ids = itertools.count(1)


def round_trip(server, method, params=None):
    """Seconds from writing the request line to reading its whole response line, and the result."""
    message = {"jsonrpc": "2.0", "id": next(_request_ids), "method": method}
    if params is not None:
        message["params"] = params
    line = json.dumps(message).encode()
    started = time.perf_counter()
    response = server.send_line(line)
    elapsed = time.perf_counter() - started
    decoded = json.loads(response)
    if "result" not in decoded:
        raise SystemExit(f"server answered an error: {decoded}")
    return elapsed, decoded["result"]


def cpu_seconds(server):
    """User plus system time the server process itself has used so far."""
    with open(f"/proc/{server.process.pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def summary(samples):
    return {"median_ms": statistics.median(samples) * 1e3, "mean_ms": statistics.fmean(samples) * 1e3,
            "min_ms": min(samples) * 1e3, "runs": len(samples)}


def paired_ratio(served, limits):
    """Median of the per-round ratios: each round's two sides ran next to each other."""
    return statistics.median(s / l for s, l in zip(served, limits))


def compare_list(binary, endpoint, query_file, rounds):
    with serving(binary) as server:
        return list_rounds(server, endpoint, query_file, rounds)


def list_rounds(server, endpoint, query_file, rounds):
    bare, served = [], []
    size = tools = 0
    for index in range(WARM_UP + rounds):
        if index == WARM_UP:
            cpu_before = cpu_seconds(server)
        if index % 2 == 0:
            seconds, size = bare_query(endpoint, query_file)
            elapsed, result = round_trip(server, "tools/list")
        else:
            elapsed, result = round_trip(server, "tools/list")
            seconds, size = bare_query(endpoint, query_file)
        tools = len(result["tools"])
        if index >= WARM_UP:
            bare.append(seconds)
            served.append(elapsed)
    server_cpu_ms = (cpu_seconds(server) - cpu_before) / rounds * 1e3
    return {"tools": tools, "result_bytes": size, "bare_query": summary(bare), "tools_list": summary(served),
            "server_cpu_ms": server_cpu_ms, "ratio": paired_ratio(served, bare)}


def compare_sizes(binary, tool, targeted_rounds, whole_rounds):
    arguments = {"name": tool, "arguments": {"text": "x"}}
    with serving(binary, VELLUMARK_CATALOGUE_QUERY="targeted") as targeted, serving(binary) as whole:
        return size_rounds(targeted, whole, tool, arguments, targeted_rounds, whole_rounds)


def size_rounds(targeted, whole, tool, arguments, targeted_rounds, whole_rounds):
    answers = {}

    def timed(server, name):
        elapsed, result = round_trip(server, "tools/call", arguments)
        if result["isError"]:
            raise SystemExit(f"tools/call failed: {result}")
        answers.setdefault(name, result)
        return elapsed

    warm_up = 2
    targeted_samples, whole_samples = [], []
    for index in range(warm_up + max(targeted_rounds, whole_rounds)):
        if index < warm_up or index - warm_up < targeted_rounds:
            sample = timed(targeted, "targeted")
            if index >= warm_up:
                targeted_samples.append(sample)
        if (index == 0 and whole_rounds >= 5) or 0 <= index - warm_up < whole_rounds:
            sample = timed(whole, "whole")
            if index >= warm_up:
                whole_samples.append(sample)
    if whole_rounds and answers["whole"] != answers["targeted"]:
        raise SystemExit("the two modes answered differently")
    return {"tool": tool, "targeted": summary(targeted_samples),
            "whole": summary(whole_samples) if whole_samples else None}


def sizes_report(results):
    rows = []
    for engine, label in (("jena", "local store"), ("oxigraph", "oxigraph")):
        base = None
        for count in (10, 100, 1000, 10000):
            path = os.path.join(results, f"sizes-{engine}-{count}.json")
            if not os.path.exists(path):
                continue
            with open(path) as file:
                item = json.load(file)
            with open(os.path.join(results, f"rss-{engine}-{count}.txt")) as file:
                rss = int(file.read())
            targeted = item["targeted"]["median_ms"]
            base = base or targeted
            whole = item["whole"]
            rows.append((label, f"{count:,}", f"{targeted:.1f} ms", f"{targeted / base:.2f}",
                         f"{whole['median_ms']:.0f} ms ({whole['runs']} runs)" if whole else "not measured",
                         f"{rss / 1024:.1f} MiB"))
    print("| Engine | Operations | Targeted call, median | vs 10 operations | Whole-catalogue call, median "
          "| Peak RSS, targeted |")
    print("|---|---|---|---|---|---|")
    for row in rows:
        print("| " + " | ".join(row) + " |")


def compare_startup(binary, python, rounds):
    """Spawn to first runtime/identity response, against spawn to exit of `python -c pass`."""
    identity = b'{"jsonrpc":"2.0","id":1,"method":"runtime/identity"}'

    def python_pass():
        started = time.perf_counter()
        subprocess.run([python, "-c", "pass"], check=True)
        return time.perf_counter() - started

    served, limits = [], []
    for index in range(WARM_UP + rounds):
        if index % 2 == 1:
            limit = python_pass()
        server = serving(binary)
        started = time.perf_counter()
        with server:
            response = server.send_line(identity)
            elapsed = time.perf_counter() - started
            server.finish()
        if b'"result"' not in response:
            raise SystemExit(f"no identity response: {response!r}")
        if index % 2 == 0:
            limit = python_pass()
        if index >= WARM_UP:
            served.append(elapsed)
            limits.append(limit)
    return {"first_response": summary(served), "python_pass": summary(limits), "ratio": paired_ratio(served, limits)}


def capture_invocation(binary):
    """How the server starts an executor run, as the run itself reports it (soakkit.invocation)."""
    with serving(binary) as server:
        _, result = round_trip(server, "tools/call", {"name": "bench_invocation", "arguments": {"value": 0}})
    if result["isError"]:
        raise SystemExit(f"bench_invocation failed: {result}")
    return result["content"]["outputs"][0]["value"]["data"]


def compare_call(binary, endpoint, query_file, rounds, invocation_file):
    with open(invocation_file) as file:
        invocation = json.load(file)
    # The run started as the server starts it, calling the benchmark's function instead of the one that
    # reported how it was started.
    *start, module, function = invocation["argv"]
    if (module, function) != ("soakkit", "invocation"):
        raise SystemExit(f"the executor's arguments do not end in its module and function: {invocation['argv']}")
    command = [*start, "soakkit", "echo"]
    tool, value = "bench_op_0000", "x"
    request = json.dumps({
        "arguments": {"inputs": [{"key": "text", "value": {"data": value, "kind": "json"}}], "parameters": []},
        "context": {},
        "operation": {"capability": "https://bench.example/ns/capability#" + tool,
                      "iri": "https://bench.example/services/" + tool, "toolName": tool},
        "protocol": "vk.service.executor.v1",
    }, separators=(",", ":"), sort_keys=True).encode()

    def bare_executor():
        started = time.perf_counter()
        done = subprocess.run(command, input=request, capture_output=True, cwd=invocation["cwd"],
                              env=invocation["environment"])
        elapsed = time.perf_counter() - started
        if done.returncode != 0 or json.loads(done.stdout)["ok"] is not True:
            raise SystemExit(f"bare executor run failed: {done.stderr.decode(errors='replace')}")
        return elapsed

    with serving(binary) as server:
        return call_rounds(server, endpoint, query_file, rounds, tool, value, bare_executor)


def call_rounds(server, endpoint, query_file, rounds, tool, value, bare_executor):
    queries, executors, served = [], [], []
    for index in range(WARM_UP + rounds):
        if index == WARM_UP:
            cpu_before = cpu_seconds(server)
        if index % 2 == 1:
            elapsed, result = round_trip(server, "tools/call", {"name": tool, "arguments": {"text": value}})
        query_seconds, _ = bare_query(endpoint, query_file)
        executor_seconds = bare_executor()
        if index % 2 == 0:
            elapsed, result = round_trip(server, "tools/call", {"name": tool, "arguments": {"text": value}})
        if result["isError"]:
            raise SystemExit(f"tools/call failed: {result}")
        if index >= WARM_UP:
            queries.append(query_seconds)
            executors.append(executor_seconds)
            served.append(elapsed)
    server_cpu_ms = (cpu_seconds(server) - cpu_before) / rounds * 1e3
    limits = [query + executor for query, executor in zip(queries, executors)]
    return {"bare_query": summary(queries), "bare_executor": summary(executors), "tools_call": summary(served),
            "server_cpu_ms": server_cpu_ms, "ratio": paired_ratio(served, limits)}


def compare_containment(binary, rounds):
    """The same trivial call through three servers side by side, rotating which goes first: one containing
    its service runs in PID namespaces (the default), one doing so with a token file to hide (which adds a
    mount namespace per run), and one tracking its runs' processes instead (the fallback, as every run was
    started before namespaces)."""
    with tempfile.NamedTemporaryFile("w", prefix="vk-bench-tokens-") as tokens:
        tokens.write("bench-token-0123456789abcdef\n")
        tokens.flush()
        os.chmod(tokens.name, 0o600)
        with contextlib.ExitStack() as stack:
            servers = {"namespace": serving(binary, VELLUMARK_EXECUTOR_CONTAINMENT="namespace"),
                       "hidden": serving(binary, VELLUMARK_EXECUTOR_CONTAINMENT="namespace",
                                         VELLUMARK_HTTP_TOKEN_FILE=tokens.name),
                       "tracked": serving(binary, VELLUMARK_EXECUTOR_CONTAINMENT="tracked")}
            for server in servers.values():
                stack.enter_context(server)
            timings = containment_rounds(servers, rounds)

    def difference_ms(side):
        return statistics.median(s - t for s, t in zip(timings[side], timings["tracked"])) * 1e3

    return {**{name: summary(timings[name]) for name in servers},
            "ratio": paired_ratio(timings["namespace"], timings["tracked"]),
            "difference_ms": difference_ms("namespace"),
            "hidden_ratio": paired_ratio(timings["hidden"], timings["tracked"]),
            "hidden_difference_ms": difference_ms("hidden")}


def containment_rounds(servers, rounds):
    names = tuple(servers)
    call = {"name": "bench_op_0000", "arguments": {"text": "x"}}
    timings = {name: [] for name in servers}
    for index in range(WARM_UP + rounds):
        shift = index % len(names)
        for name in names[shift:] + names[:shift]:
            elapsed, result = round_trip(servers[name], "tools/call", call)
            if result["isError"]:
                raise SystemExit(f"tools/call failed under {name} containment: {result}")
            if index >= WARM_UP:
                timings[name].append(elapsed)
    return timings


# What makes a request one of the current, stateless era.
CURRENT_ERA = {"io.modelcontextprotocol/protocolVersion": "2026-07-28",
               "io.modelcontextprotocol/clientCapabilities": {}}
PROFILES = ("default", "standard", "current")


def compare_profiles(binary, rounds):
    """The standard profile against the default one: the same listing and call, side by side, from three
    servers: the default profile, the standard one asked in the legacy era (no envelope), and the standard
    one asked in the current era (the envelope in every request's params._meta)."""
    servers = {"default": serving(binary), "standard": serving(binary, VELLUMARK_MCP_PROFILE="standard"),
               "current": serving(binary, VELLUMARK_MCP_PROFILE="standard")}
    with contextlib.ExitStack() as stack:
        for server in servers.values():
            stack.enter_context(server)
        timings, cpu = profile_rounds(servers, rounds)
    return {item: {**{name: dict(summary(timings[(item, name)]), server_cpu_ms=cpu[(item, name)] / rounds * 1e3)
                      for name in PROFILES},
                   "ratio": paired_ratio(timings[(item, "standard")], timings[(item, "default")]),
                   "current_ratio": paired_ratio(timings[(item, "current")], timings[(item, "default")])}
            for item in ("list", "call")}


def profile_rounds(servers, rounds):
    call = {"name": "bench_op_0000", "arguments": {"text": "x"}}
    keys = [(item, name) for item in ("list", "call") for name in PROFILES]
    timings = {key: [] for key in keys}
    cpu = dict.fromkeys(keys, 0.0)
    for index in range(WARM_UP + rounds):
        for item, method, params in (("list", "tools/list", {}), ("call", "tools/call", call)):
            # Each server goes first, second and third in turn.
            shift = index % len(PROFILES)
            for name in PROFILES[shift:] + PROFILES[:shift]:
                server = servers[name]
                sent = dict(params, _meta=CURRENT_ERA) if name == "current" else params or None
                cpu_before = cpu_seconds(server)
                elapsed, result = round_trip(server, method, sent)
                if item == "call" and result["isError"]:
                    raise SystemExit(f"tools/call failed in the {name} profile: {result}")
                if (name == "current") != (result.get("resultType") == "complete"):
                    raise SystemExit(f"{method} was not answered in the era asked for ({name}): {result}")
                if index >= WARM_UP:
                    timings[(item, name)].append(elapsed)
                    cpu[(item, name)] += cpu_seconds(server) - cpu_before
    return timings, cpu


def status_kib(pid, field):
    """A memory figure of /proc/PID/status, in KiB."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise SystemExit(f"no {field} in /proc/{pid}/status")


def queue_session(binary, seconds, count, line_bytes):
    """One standard-profile session: a call of bench_slow that sleeps SECONDS, then COUNT runtime/identity
    lines of about LINE_BYTES each written behind it at once, answers read only as they come (none come
    before the call's). Returns the server's peak resident memory, how much input the server had taken
    when the call was answered, and whether every line was answered in order."""
    with serving(binary, VELLUMARK_MCP_PROFILE="standard") as server:
        return queued_behind_call(server.process, seconds, count, line_bytes)


def queued_behind_call(process, seconds, count, line_bytes):
    call = {"jsonrpc": "2.0", "id": 0, "method": "tools/call",
            "params": {"name": "bench_slow", "arguments": {"value": seconds}}}
    lines = [json.dumps(call).encode() + b"\n"]
    for index in range(1, count + 1):
        line = f'{{"jsonrpc":"2.0","id":{index},"method":"runtime/identity"'
        padding = line_bytes - len(line) - len(',"params":{"_pad":""}}\n')
        line += f',"params":{{"_pad":"{"x" * padding}"}}}}' if padding > 0 else "}"
        lines.append(line.encode() + b"\n")
    total = sum(len(line) for line in lines)
    written = [0]

    def write_all():
        descriptor = process.stdin.fileno()
        for line in lines:
            view = memoryview(line)
            while view:
                done = os.write(descriptor, view)
                view = view[done:]
                written[0] += done

    writer = threading.Thread(target=write_all)
    started = time.perf_counter()
    writer.start()
    first = json.loads(process.stdout.readline())
    call_seconds = time.perf_counter() - started
    taken_at_answer = written[0]
    peak_at_answer = status_kib(process.pid, "VmHWM")
    if first.get("id") != 0 or first["result"]["isError"]:
        raise SystemExit(f"the slow call failed: {first}")
    ids = [json.loads(process.stdout.readline())["id"] for _ in range(count)]
    writer.join()
    # Read while the server still runs: once it has exited its status holds no memory figures.
    peak = status_kib(process.pid, "VmHWM")
    process.stdin.close()
    process.wait()
    if ids != list(range(1, count + 1)):
        raise SystemExit(f"{len(ids)} answers to {count} queued lines, or out of order")
    return {"lines": count, "line_bytes": line_bytes, "input_bytes": total, "call_seconds": call_seconds,
            "written_when_answered": taken_at_answer, "peak_kib_when_answered": peak_at_answer, "peak_kib": peak}


def compare_queue(binary, seconds, count):
    """Peak memory of a slow call alone, with COUNT small lines queued behind it, and with COUNT lines of
    64 KiB (more than the read-ahead holds)."""
    return {name: queue_session(binary, seconds, lines, size)
            for name, lines, size in (("alone", 0, 0), ("small", count, 0), ("large", count, 64 * 1024))}


def hyperfine_means(path):
    """Mean seconds of each command of a hyperfine --export-json file, in order."""
    with open(path) as file:
        return [result["mean"] for result in json.load(file)["results"]]


def report(results, lines):
    def load(name):
        with open(os.path.join(results, name)) as file:
            return json.load(file)

    def ms(value):
        return f"{value:.3g} ms" if value < 100 else f"{value:.0f} ms"

    rows = []
    for count in (10, 100, 1000):
        item = load(f"list-{count}.json")
        rows.append((f"tools/list, {count} operations ({item['result_bytes'] / 1e6:.2f} MB of results)",
                     f"{ms(item['tools_list']['median_ms'])} (server CPU {ms(item['server_cpu_ms'])})",
                     f"bare query {ms(item['bare_query']['median_ms'])}", f"{item['ratio']:.3f}",
                     "<= 1.10" if count == 1000 else ""))
    call = load("call.json")
    rows.append(("tools/call, trivial function", f"{ms(call['tools_call']['median_ms'])} "
                 f"(server CPU {ms(call['server_cpu_ms'])})",
                 f"query {ms(call['bare_query']['median_ms'])} + executor {ms(call['bare_executor']['median_ms'])}",
                 f"{call['ratio']:.3f}", "<= 1.05"))
    contained = load("containment.json")
    rows.append(("tools/call, trivial function, runs in PID namespaces",
                 ms(contained["namespace"]["median_ms"]),
                 f"runs tracked {ms(contained['tracked']['median_ms'])} "
                 f"(median difference {contained['difference_ms']:+.2f} ms)",
                 f"{contained['ratio']:.3f}", "<= 1.05 or +2 ms"))
    rows.append(("tools/call, trivial function, runs in PID namespaces hiding a token file",
                 ms(contained["hidden"]["median_ms"]),
                 f"runs tracked {ms(contained['tracked']['median_ms'])} "
                 f"(median difference {contained['hidden_difference_ms']:+.2f} ms)",
                 f"{contained['hidden_ratio']:.3f}", "<= 1.05 or +2 ms"))
    startup = load("startup.json")
    rows.append(("start-up to first runtime/identity response", ms(startup["first_response"]["median_ms"]),
                 f"python3 -c pass {ms(startup['python_pass']['median_ms'])}", f"{startup['ratio']:.3f}", "<= 0.25"))
    for name, label in (("throughput-pipe.json", "read by a client through a pipe"),
                        ("throughput-null.json", "written to /dev/null")):
        one, many = hyperfine_means(os.path.join(results, name))
        rate = (lines - 1) / (many - one)
        rows.append((f"transport throughput, runtime/identity lines, {label}", f"{rate:,.0f} lines/s", "", "",
                     ">= 200,000/s"))
    profiles = load("profile.json")
    for era, side, ratio in (("legacy era", "standard", "ratio"), ("current era (2026-07-28)", "current",
                                                                     "current_ratio")):
        for item, label in (("list", "tools/list, 100 operations"), ("call", "tools/call, trivial function")):
            entry = profiles[item]
            rows.append((f"standard profile, {era}, {label}",
                         f"{ms(entry[side]['median_ms'])} (server CPU {ms(entry[side]['server_cpu_ms'])})",
                         f"default profile {ms(entry['default']['median_ms'])} "
                         f"(server CPU {ms(entry['default']['server_cpu_ms'])})", f"{entry[ratio]:.3f}", "<= 1.02"))
    rss = load("rss.json")
    rows.append(("peak resident memory, tools/list of 1,000 operations", f"{rss['list-1000'] / 1024:.1f} MiB",
                 f"runtime/identity only {rss['identity'] / 1024:.1f} MiB; 10 / 100 operations "
                 f"{rss['list-10'] / 1024:.1f} / {rss['list-100'] / 1024:.1f} MiB", "", "<= 16 MiB"))
    queue = load("queue.json")
    alone = queue["alone"]
    for name, label in (("small", "runtime/identity lines"), ("large", "lines of 64 KiB")):
        entry = queue[name]
        rows.append((f"peak resident memory, standard profile, {entry['lines']:,} {label} "
                     f"({entry['input_bytes'] / 2**20:.1f} MiB) queued behind a {alone['call_seconds']:.0f} s call",
                     f"{entry['peak_kib'] / 1024:.1f} MiB ({entry['written_when_answered'] / 2**20:.1f} MiB "
                     f"of input taken while the call ran)", f"the call alone {alone['peak_kib'] / 1024:.1f} MiB",
                     f"{entry['peak_kib'] / alone['peak_kib']:.3f}", "bounded (8 MiB read ahead)"))

    print_table(results, rows)


def print_table(results, rows):
    """The load the run saw (from `results`/load.txt) and `rows` as a Markdown table."""
    with open(os.path.join(results, "load.txt")) as file:
        loads = file.read().split()
    print(f"Load average over the last minute: {loads[0]} at the start, {loads[1]} at the end "
          f"({os.cpu_count()} cores).\n")
    print("| Item | Server | Limit, same run | Ratio | Goal |")
    print("|---|---|---|---|---|")
    for row in rows:
        print("| " + " | ".join(row) + " |")


def main(argv):
    command = argv[1]
    if command == "catalogue":
        write_catalogue(int(argv[2]), argv[3], slow=argv[4:] == ["slow"])
        return
    if command == "report":
        report(argv[2], int(argv[3]))
        return
    if command == "sizes-report":
        sizes_report(argv[2])
        return
    if command == "list":
        result = compare_list(argv[2], argv[3], argv[4], int(argv[5]))
    elif command == "sizes":
        result = compare_sizes(argv[2], argv[3], int(argv[4]), int(argv[5]))
    elif command == "startup":
        result = compare_startup(argv[2], argv[3], int(argv[4]))
    elif command == "profile":
        result = compare_profiles(argv[2], int(argv[3]))
    elif command == "containment":
        result = compare_containment(argv[2], int(argv[3]))
    elif command == "queue":
        result = compare_queue(argv[2], float(argv[3]), int(argv[4]))
    elif command == "call":
        result = compare_call(argv[2], argv[3], argv[4], int(argv[5]), argv[6])
    elif command == "invocation":
        result = capture_invocation(argv[2])
    else:
        raise SystemExit(f"unknown command {command}")
    print(json.dumps(result))


if __name__ == "__main__":
    main(sys.argv)
