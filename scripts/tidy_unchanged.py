#!/usr/bin/env python3
"""Runs clang-tidy over the translation units under src/ that it has not
already found clean, as they are now.

Usage: scripts/tidy_unchanged.py BUILD_DIR LOG [CLANG-TIDY ARGUMENT...]

A unit counts as already clean when a key made of everything clang-tidy's
verdict depends on was recorded after a clean run: the unit's preprocessed
text with its comments (so its headers and its NOLINT markers), its compile
command, the .clang-tidy file, the extra arguments and clang-tidy's version.
Paths under the tree are written relative to it, so another checkout of the
same sources shares the record. The record lives where the machine keeps
caches ($VK_TIDY_CACHE, else $XDG_CACHE_HOME or ~/.cache, under
vk-clang-tidy); with nothing recorded every unit is checked, as before.

The units left are checked by run-clang-tidy-16 in one go; its output goes to
LOG, and its status is this script's. Keys are recorded only when it passed.
"""
import hashlib
import json
import os
import re
import shlex
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

TREE = Path(__file__).resolve().parent.parent


def cache_dir() -> Path:
    if os.environ.get("VK_TIDY_CACHE"):
        return Path(os.environ["VK_TIDY_CACHE"])
    base = os.environ.get("XDG_CACHE_HOME") or str(Path.home() / ".cache")
    return Path(base) / "vk-clang-tidy"


def relative(text: str) -> str:
    return text.replace(str(TREE) + "/", "<tree>/").replace(str(TREE), "<tree>")


def preprocessed(entry: dict) -> bytes:
    """The unit's text after the preprocessor, comments kept, from its own compile command."""
    words = shlex.split(entry["command"]) if "command" in entry else list(entry["arguments"])
    kept: list[str] = []
    skip = False
    for word in words:
        if skip:
            skip = False
            continue
        if word == "-o":
            skip = True
            continue
        if word == "-c":
            continue
        kept.append(word)
    result = subprocess.run(kept + ["-E", "-C"], cwd=entry["directory"], capture_output=True, check=False)
    if result.returncode != 0:
        # Unkeyable: the unit is checked, and clang-tidy says what is wrong with it.
        raise RuntimeError(result.stderr.decode(errors="replace"))
    return relative(result.stdout.decode(errors="surrogateescape")).encode(errors="surrogateescape")


def key(entry: dict, common: bytes) -> str | None:
    try:
        text = preprocessed(entry)
    except RuntimeError:
        return None
    digest = hashlib.sha256(common)
    digest.update(relative(entry.get("command", " ".join(entry.get("arguments", [])))).encode())
    digest.update(b"\0")
    digest.update(text)
    return digest.hexdigest()


def main() -> int:
    if len(sys.argv) < 3 or sys.argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return 0 if len(sys.argv) > 1 and sys.argv[1] in ("-h", "--help") else 2
    build, log = Path(sys.argv[1]), Path(sys.argv[2])
    extra = sys.argv[3:]
    entries = [e for e in json.loads((build / "compile_commands.json").read_text())
               if e["file"].startswith(str(TREE / "src") + "/")]
    version = subprocess.run(["clang-tidy-16", "--version"], capture_output=True, text=True, check=True).stdout
    common = "\0".join([version, (TREE / ".clang-tidy").read_text(), *extra, ""]).encode()
    with ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        keys = list(pool.map(lambda e: key(e, common), entries))

    store = cache_dir()
    due = [(e, k) for e, k in zip(entries, keys) if k is None or not (store / k).exists()]
    print(f"lint: clang-tidy, {len(due)} of {len(entries)} units under src/ "
          f"({len(entries) - len(due)} found clean before, as they are)", file=sys.stderr)
    if not due:
        log.write_text("")
        return 0
    files = ["^" + re.escape(e["file"]) + "$" for e, _ in due]
    with log.open("w") as out:
        status = subprocess.run(["run-clang-tidy-16", "-p", str(build), "-j", str(os.cpu_count() or 2), "-quiet",
                                 *extra, *files], stdout=out, stderr=subprocess.STDOUT, check=False).returncode
    if status != 0:
        return status
    store.mkdir(parents=True, exist_ok=True)
    for _, k in due:
        if k is not None:
            (store / k).touch()
    return 0


if __name__ == "__main__":
    sys.exit(main())
