"""What makes the static checks look at a unit again: any change clang-tidy
could see (a header's text, a NOLINT comment, a compile flag, the checks'
configuration), and nothing that it could not (the checkout's place)."""
import pathlib
import runpy
import shutil
import tempfile
import types
import unittest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "tidy_unchanged.py"


def load(tree: pathlib.Path):
    """The script as if it lived in TREE's scripts/ (it keys paths relative to its tree)."""
    (tree / "scripts").mkdir(parents=True, exist_ok=True)
    shutil.copy(SCRIPT, tree / "scripts" / SCRIPT.name)
    return types.SimpleNamespace(**runpy.run_path(str(tree / "scripts" / SCRIPT.name), run_name="tidy_unchanged"))


class UnitKey(unittest.TestCase):
    def setUp(self):
        self.scratch = pathlib.Path(tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, self.scratch)

    def tree(self, name: str, header: str = "int twice(int x); // the header\n", flags: str = "-O2") -> dict:
        """A checkout with one unit including one header, and that unit's compile command."""
        root = self.scratch / name
        (root / "src").mkdir(parents=True)
        (root / "build").mkdir()
        (root / "src" / "a.hpp").write_text(header)
        (root / "src" / "a.cpp").write_text('#include "a.hpp"\nint twice(int x) { return 2 * x; }\n')
        entry = {"directory": str(root / "build"), "file": str(root / "src" / "a.cpp"),
                 "command": f"g++ -I{root}/src {flags} -std=c++23 -o a.o -c {root}/src/a.cpp"}
        return {"script": load(root), "entry": entry}

    def key(self, checkout: dict, configuration: bytes = b"Checks: '*'") -> str:
        made = checkout["script"].key(checkout["entry"], configuration)
        self.assertIsNotNone(made)
        return made

    def test_what_changes_the_key(self):
        base = self.key(self.tree("base"))
        self.assertEqual(base, self.key(self.tree("elsewhere")), "another checkout of the same sources")
        cases = [
            ("a header's code", self.key(self.tree("code", header="int twice(long x);\n"))),
            ("a NOLINT in a header", self.key(self.tree("nolint", header="int twice(int x); // NOLINT\n"))),
            ("a line moved in a header", self.key(self.tree("moved", header="\nint twice(int x); // the header\n"))),
            ("a compile flag", self.key(self.tree("flags", flags="-O3"))),
            ("the checks' configuration", self.key(self.tree("config"), b"Checks: '-*'")),
        ]
        for change, made in cases:
            with self.subTest(change):
                self.assertNotEqual(base, made)

    def test_a_unit_that_does_not_preprocess_has_no_key(self):
        checkout = self.tree("broken", header='#include "missing.hpp"\n')
        self.assertIsNone(checkout["script"].key(checkout["entry"], b""))


if __name__ == "__main__":
    unittest.main()
