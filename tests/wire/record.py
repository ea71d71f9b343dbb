#!/usr/bin/env python3
"""Records what the built server answers to the wire corpus, for the replay
test (tests/process/test_wire_corpus.py) to hold later builds to.

    python3 tests/wire/record.py            # play twice, check, write recordings/
    python3 tests/wire/record.py --check    # play twice and compare with recordings/ only

Re-record only on purpose, when the answers are meant to change, and read
the diff of the recordings before committing them. VK_BINARY names the
binary (default: build/vk-service-mcp-server).

The corpus is played twice against fresh runtimes; the recordings are
written only when both plays are byte for byte the same. A session of the
default wire that ends before its last case, where the corpus did not mean
it to (sessions named "ending..." and "deep/..."), is refused as well: it
would leave cases unplayed.
"""

import argparse
import sys
import time

import wirelib


def dumped(recordings):
    import json
    return {name: json.dumps(value, sort_keys=True, ensure_ascii=False) for name, value in recordings.items()}


def unplayed(recordings):
    """Sessions of the default wire cut short although not meant to end it."""
    short = []
    for session in recordings["stdio-default"]:
        if session["session"].startswith(("ending", "deep/")):
            continue
        if any(answer["out"] is None for answer in session["answers"]) or session["status"] != 0:
            short.append(session["session"])
    return short


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--check", action="store_true", help="compare with the committed recordings, write nothing")
    options = parser.parse_args()

    plays = []
    for attempt in (1, 2):
        started = time.monotonic()
        with wirelib.Runtime() as runtime:
            plays.append(wirelib.play_all(runtime))
        print(f"play {attempt}: {time.monotonic() - started:.1f} s", file=sys.stderr)
    first, second = (dumped(p) for p in plays)
    differing = [name for name in first if first[name] != second[name]]
    if differing:
        sys.exit(f"two plays differ in {differing}: something volatile is recorded")
    short = unplayed(plays[0])
    if short:
        sys.exit(f"the default wire ended early in sessions {short}: move their ending lines to sessions of their own")

    wirelib.RECORDINGS.mkdir(exist_ok=True)
    for name, value in plays[0].items():
        path = wirelib.recording_path(name)
        if options.check:
            same = path.exists() and dumped({name: wirelib.read_gzip_json(path)})[name] == first[name]
            print(f"{name}: {'same' if same else 'DIFFERS'}")
        else:
            wirelib.write_gzip_json(path, value)
            print(f"{name}: {len(value)} {'sessions' if name.startswith('stdio') else 'cases'} -> {path}")


if __name__ == "__main__":
    main()
