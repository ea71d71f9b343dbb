"""The server's own CPU for a run of listings through the real binary.

    listing_cpu.py [--runs N] [--lines N] NAME=BINARY...

Starts the catalogue store on tests/fixtures/catalogue/test-services.trig,
provisions a development runtime on it, then, run after run, starts each
BINARY once in the default profile and once with
VELLUMARK_MCP_PROFILE=standard, sends it LINES tools/list lines one at a time
(each written once the previous answer was read), closes its input and takes
the user plus system time the process used from its exit (wait4), start-up
included. The binaries and profiles take turns within each run, and the one
going first rotates from run to run, so that drift in the machine's load
hits them alike. Prints the median, minimum and maximum per binary and
profile, the median of the per-run ratios to the first binary in the same
profile (the steadier figure on a loaded machine), and the machine's load
average before and after. Needs the store built (scripts/build-store.sh).
"""

import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile

SUPPORT = pathlib.Path(__file__).resolve().parents[1] / "tests" / "support"
sys.path.insert(0, str(SUPPORT))
import runtime  # noqa: E402
from store import CatalogueStore  # noqa: E402

CATALOGUE = SUPPORT.parent / "fixtures" / "catalogue" / "test-services.trig"
PROFILES = {"default": {}, "standard": {"VELLUMARK_MCP_PROFILE": "standard"}}


def listing_cpu(binary, manifest, profile, lines):
    """Seconds of CPU the server used to answer `lines` tools/list lines, and the tools listed."""
    env = runtime.server_environment(manifest, **PROFILES[profile])
    process = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, env=env)
    tools = None
    for index in range(lines):
        message = {"jsonrpc": "2.0", "id": index + 1, "method": "tools/list"}
        process.stdin.write(json.dumps(message).encode() + b"\n")
        process.stdin.flush()
        answer = json.loads(process.stdout.readline())
        if "result" not in answer:
            raise SystemExit(f"{binary} answered an error: {answer}")
        tools = len(answer["result"]["tools"])
    process.stdin.close()
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    process.stdout.close()
    if process.returncode != 0:
        raise SystemExit(f"{binary} ended with status {process.returncode}")
    return usage.ru_utime + usage.ru_stime, tools


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=8)
    parser.add_argument("--lines", type=int, default=300)
    parser.add_argument("binaries", nargs="+", metavar="NAME=BINARY")
    options = parser.parse_args()
    binaries = dict(entry.split("=", 1) for entry in options.binaries)
    sides = [(name, profile) for name in binaries for profile in PROFILES]
    samples = {side: [] for side in sides}
    load_before = os.getloadavg()
    with tempfile.TemporaryDirectory(prefix="vk-listing-cpu-") as scratch, CatalogueStore([CATALOGUE]) as store:
        manifest = runtime.provision_development(pathlib.Path(scratch) / "home", store.port, dataset=store.dataset)
        for name, profile in sides:  # warm-up: the store's first answers are slower
            listing_cpu(binaries[name], manifest, profile, 10)
        for run in range(options.runs):
            shift = run % len(sides)
            for name, profile in sides[shift:] + sides[:shift]:
                seconds, tools = listing_cpu(binaries[name], manifest, profile, options.lines)
                samples[(name, profile)].append(seconds)
    load_after = os.getloadavg()
    print(f"{options.lines} tools/list lines ({tools} tools), {options.runs} runs; "
          f"load {load_before[0]:.2f} before, {load_after[0]:.2f} after; {os.cpu_count()} cores")
    first = next(iter(binaries))
    print(f"| Binary | Profile | median | min | max | ratio to {first}, median of runs |")
    print("|---|---|---:|---:|---:|---:|")
    for (name, profile), values in samples.items():
        ratio = statistics.median(v / b for v, b in zip(values, samples[(first, profile)]))
        print(f"| {name} | {profile} | {statistics.median(values):.3f} s | {min(values):.3f} s "
              f"| {max(values):.3f} s | {ratio:.3f} |")


if __name__ == "__main__":
    main()
