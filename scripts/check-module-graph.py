#!/usr/bin/env python3
"""Checks the sources against the module graph the build declares.

Usage: check-module-graph.py <module_graph.txt> <src dir>

The build writes one line per module, "library|include dir|headers owned
outside that dir|libraries it depends on". Every source file must belong to a
module, every quoted include must name a header of its own module or of one it
depends on directly, and the declared graph must have no cycle.
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def read_graph(path):
    modules = {}
    for line in pathlib.Path(path).read_text().splitlines():
        if not line.strip():
            continue
        name, directory, headers, deps = line.split("|")
        modules[name] = {
            "dir": None if directory == "-" else directory,
            "headers": set(filter(None, headers.split(","))),
            "deps": set(filter(None, deps.split(","))),
        }
    return modules


def owner(modules, relative):
    """The module a path under src/ belongs to, or None."""
    for name, module in modules.items():
        if relative in module["headers"]:
            return name
    directory = str(pathlib.PurePosixPath(relative).parent)
    for name, module in modules.items():
        if module["dir"] == directory:
            return name
    return None


def cycle(modules):
    """One dependency cycle as a list of names, or None."""
    state = {}

    def visit(name, trail):
        state[name] = "open"
        for dep in sorted(modules[name]["deps"]):
            if dep not in modules:
                continue
            if state.get(dep) == "open":
                return trail[trail.index(dep):] + [dep] if dep in trail else [name, dep]
            if dep not in state:
                found = visit(dep, trail + [dep])
                if found:
                    return found
        state[name] = "done"
        return None

    for name in sorted(modules):
        if name not in state:
            found = visit(name, [name])
            if found:
                return found
    return None


def main(graph_path, src_dir):
    modules = read_graph(graph_path)
    src = pathlib.Path(src_dir)
    faults = []
    loop = cycle(modules)
    if loop:
        faults.append("the module graph has a cycle: " + " -> ".join(loop))
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".cpp", ".hpp"):
            continue
        relative = path.relative_to(src).as_posix()
        module = owner(modules, relative)
        if module is None:
            faults.append(f"{relative} belongs to no module")
            continue
        for include in INCLUDE.findall(path.read_text()):
            if "/" not in include:
                include = str(pathlib.PurePosixPath(relative).parent / include)
            target = owner(modules, include)
            if target is None:
                faults.append(f"{relative} includes {include}, which belongs to no module")
            elif target != module and target not in modules[module]["deps"]:
                faults.append(f"{relative} includes {include}: {module} does not depend on {target}")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
