"""The include rules the module-graph check holds the sources to, shown on a
made-up tree: which include lines it refuses and which it lets through."""
import pathlib
import runpy
import types
import unittest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check-module-graph.py"
graph = types.SimpleNamespace(**runpy.run_path(str(SCRIPT), run_name="check_module_graph"))

# The floors, in the notation the build writes: library|dir|headers|deps.
LINES = """vk_common|common||
vk_error|error||vk_common
vk_mcp|mcp||vk_common,vk_error
vk_gateway|gateway||vk_mcp,vk_common
vk_transport_stdio|transport_stdio||vk_mcp,vk_error,vk_common
vk_transport_http|transport_http||vk_mcp,vk_error,vk_common
main|main||vk_transport_http,vk_transport_stdio,vk_gateway,vk_mcp,vk_error,vk_common"""


def modules(lines=LINES):
    parsed = {}
    for line in lines.splitlines():
        name, directory, headers, deps = line.split("|")
        parsed[name] = {"dir": directory, "headers": set(filter(None, headers.split(","))),
                        "deps": set(filter(None, deps.split(",")))}
    return parsed


class IncludeRules(unittest.TestCase):
    def test_each_include_line(self):
        cases = [
            # (file, include, refused because ...)
            ("transport_http/server.cpp", "mcp/dispatch.hpp", None),
            ("transport_http/server.cpp", "error/error.hpp", None),
            ("transport_stdio/loop.cpp", "common/json.hpp", None),
            ("transport_http/server.cpp", "transport_stdio/loop.hpp", "another transport"),
            ("transport_stdio/loop.cpp", "transport_http/server.hpp", "another transport"),
            ("transport_http/server.cpp", "gateway/tool_server.hpp", "the gateway"),
            ("gateway/tool_server.cpp", "transport_stdio/loop.hpp", "reaches no transport"),
            ("mcp/dispatch.cpp", "gateway/tool_server.hpp", "does not depend on"),
            ("common/json.cpp", "mcp/dispatch.hpp", "does not depend on"),
            ("main/main.cpp", "gateway/tool_server.hpp", None),
            ("mcp/dispatch.cpp", "nowhere/thing.hpp", "belongs to no module"),
        ]
        for source, include, refusal in cases:
            with self.subTest(source=source, include=include):
                faults = graph.check(modules(), {source: f'#include "{include}"\n'})
                if refusal is None:
                    self.assertEqual(faults, [])
                else:
                    self.assertEqual(len(faults), 1, faults)
                    self.assertIn(refusal, faults[0])

    def test_a_declared_edge_against_the_grain_is_refused_too(self):
        lines = LINES.replace("vk_transport_http|transport_http||vk_mcp",
                              "vk_transport_http|transport_http||vk_gateway,vk_mcp")
        faults = graph.check(modules(lines), {})
        self.assertEqual(faults, ["vk_transport_http depends on vk_gateway: a transport never reaches the gateway"])

    def test_files_of_one_module_include_one_way(self):
        circle = {
            "mcp/dispatch.hpp": '#include "mcp/outcome.hpp"\n',
            "mcp/dispatch.cpp": '#include "mcp/dispatch.hpp"\n#include "mcp/render.hpp"\n',
            "mcp/render.hpp": '#include "mcp/outcome.hpp"\n',
            "mcp/render.cpp": '#include "mcp/render.hpp"\n#include "mcp/dispatch.hpp"\n',
        }
        faults = graph.check(modules(), circle)
        self.assertEqual(len(faults), 1, faults)
        self.assertIn("mcp/dispatch -> mcp/render -> mcp/dispatch", faults[0])
        del circle["mcp/render.cpp"]
        self.assertEqual(graph.check(modules(), circle), [])


if __name__ == "__main__":
    unittest.main()
