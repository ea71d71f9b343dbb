#!/usr/bin/env python3
"""Checks the sources against the module graph the build declares.

Usage: check-module-graph.py <module_graph.txt> <src dir>

The build writes one line per module, "library|include dir|headers owned
outside that dir|libraries it depends on". Every source file must belong to a
module, every quoted include must name a header of its own module or of one it
depends on directly, and the declared graph must have no cycle. Beyond the
declared graph: a transport (a module whose directory starts "transport_")
never reaches another transport or the gateway, the gateway reaches no
transport, and within one module the files' includes run one way (a header and
its source count as one unit).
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


def forbidden(modules, module, target):
    """Why `module` may not reach `target`, or None."""
    def directory(name):
        return modules[name]["dir"] or ""

    def is_transport(name):
        return directory(name).startswith("transport_")

    if is_transport(module) and is_transport(target) and module != target:
        return "a transport never reaches another transport"
    if is_transport(module) and directory(target) == "gateway":
        return "a transport never reaches the gateway"
    if directory(module) == "gateway" and is_transport(target):
        return "the gateway reaches no transport"
    return None


def unit_of(relative):
    """A header and its source as one unit: the path without its suffix."""
    return str(pathlib.PurePosixPath(relative).with_suffix(""))


def unit_cycle(edges):
    """One include cycle among units as a list, or None."""
    state = {}

    def visit(unit, trail):
        state[unit] = "open"
        for target in sorted(edges.get(unit, ())):
            if state.get(target) == "open":
                return trail[trail.index(target):] + [target]
            if target not in state:
                found = visit(target, trail + [target])
                if found:
                    return found
        state[unit] = "done"
        return None

    for unit in sorted(edges):
        if unit not in state:
            found = visit(unit, [unit])
            if found:
                return found
    return None


def check(modules, sources):
    """The faults of `sources` ({path under src/: text}) against `modules`."""
    faults = []
    loop = cycle(modules)
    if loop:
        faults.append("the module graph has a cycle: " + " -> ".join(loop))
    for name, module in sorted(modules.items()):
        for dep in sorted(module["deps"]):
            if dep in modules:
                why = forbidden(modules, name, dep)
                if why:
                    faults.append(f"{name} depends on {dep}: {why}")
    unit_edges = {}
    for relative, text in sorted(sources.items()):
        module = owner(modules, relative)
        if module is None:
            faults.append(f"{relative} belongs to no module")
            continue
        for include in INCLUDE.findall(text):
            if "/" not in include:
                include = str(pathlib.PurePosixPath(relative).parent / include)
            target = owner(modules, include)
            if target is None:
                faults.append(f"{relative} includes {include}, which belongs to no module")
                continue
            why = forbidden(modules, module, target)
            if why:
                faults.append(f"{relative} includes {include}: {why}")
            elif target != module and target not in modules[module]["deps"]:
                faults.append(f"{relative} includes {include}: {module} does not depend on {target}")
            elif target == module and unit_of(include) != unit_of(relative):
                unit_edges.setdefault(unit_of(relative), set()).add(unit_of(include))
    loop = unit_cycle(unit_edges)
    if loop:
        faults.append("the includes run in a circle: " + " -> ".join(loop))
    return faults


def main(graph_path, src_dir):
    modules = read_graph(graph_path)
    src = pathlib.Path(src_dir)
    sources = {
        path.relative_to(src).as_posix(): path.read_text()
        for path in sorted(src.rglob("*"))
        if path.suffix in (".cpp", ".hpp")
    }
    faults = check(modules, sources)
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
