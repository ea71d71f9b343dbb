"""Every script under scripts/ answers -h and --help with its usage on standard
output and status 0, and does nothing else: no directory made from an
argument, no build started, nothing written next to the script or in the
directory it was started from.

The scripts run from a copy of scripts/ in a scratch tree, so that whatever a
script would do instead of answering (build into build/, provision into the
working directory) shows up there, never in the repository, and no other test
running at the same time can disturb the comparison."""
import os
import pathlib
import shutil
import subprocess
import tempfile
import unittest

REPOSITORY = pathlib.Path(os.environ.get("VK_SOURCE_DIR") or pathlib.Path(__file__).resolve().parents[2])


def snapshot(root):
    """Every path below root, with its kind, size and modification time."""
    entries = {}
    for directory, names, files in os.walk(root):
        for name in names + files:
            path = pathlib.Path(directory, name)
            status = path.lstat()
            entries[str(path.relative_to(root))] = (status.st_mode >> 12, status.st_size, status.st_mtime_ns)
    return entries


class ScriptsAnswerHelp(unittest.TestCase):
    def test_every_script_prints_its_usage_and_nothing_else_happens(self):
        scripts = sorted(REPOSITORY.glob("scripts/*.sh"))
        self.assertTrue(scripts, f"no scripts under {REPOSITORY}/scripts")
        with tempfile.TemporaryDirectory() as scratch:
            tree = pathlib.Path(scratch, "tree")
            shutil.copytree(REPOSITORY / "scripts", tree / "scripts")
            shutil.copy(REPOSITORY / "CMakeLists.txt", tree)  # where the provisioning scripts read the version
            cwd = tree / "cwd"
            cwd.mkdir()
            home = pathlib.Path(scratch, "home")
            home.mkdir()
            environment = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(home), "LC_ALL": "C.UTF-8"}
            for script in scripts:
                for flag in ("--help", "-h"):
                    with self.subTest(script=script.name, flag=flag):
                        before = snapshot(tree)
                        run = subprocess.run(["bash", str(tree / "scripts" / script.name), flag], cwd=cwd,
                                             env=environment, stdin=subprocess.DEVNULL, capture_output=True,
                                             text=True, timeout=60)
                        after = snapshot(tree)
                        changed = sorted(path for path in before.keys() | after.keys()
                                         if before.get(path) != after.get(path))
                        self.assertEqual(changed, [], "the script changed the tree or its working directory")
                        self.assertEqual((run.returncode, run.stderr), (0, ""), run.stdout)
                        lines = run.stdout.splitlines()
                        self.assertTrue(any(line.startswith("Usage:") for line in lines), run.stdout)
                        self.assertIn(script.name, run.stdout)


if __name__ == "__main__":
    unittest.main()
