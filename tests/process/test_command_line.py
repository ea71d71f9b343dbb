"""Command-line dispatch of the built binary: version, unknown arguments."""
import os
import subprocess
import unittest

BINARY = os.environ.get("VK_BINARY", os.path.join(os.path.dirname(__file__), "../../build/vk-service-mcp-server"))


def run(args, env=None):
    return subprocess.run([BINARY, *args], input=b"", capture_output=True, env=env if env is not None else {}, timeout=60)


class CommandLine(unittest.TestCase):
    def test_version_prints_exactly_one_line_without_any_environment(self):
        result = run(["--version"])
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"vk-service-mcp-server 0.1.13\n", b""))

    def test_anything_else_is_an_unknown_argument(self):
        for args in (
            ["--version", "--version"],
            ["--version", "x"],
            ["--installed-runtime", "--version"],
            ["--installed-runtime", ""],
            ["--Version"],
            ["--vers"],
            ["version"],
            ["--version=1"],
            ["--versionx"],
            ["--help"],
            ["-h"],
            [""],
            ["-"],
            [b"--version\xff"],
            [b"\xc3\x28"],
        ):
            with self.subTest(args=args):
                result = run(args)
                self.assertEqual((result.returncode, result.stdout, result.stderr), (2, b"", b"unknown argument\n"))

    def test_unknown_argument_never_touches_the_runtime(self):
        env = {"VELLUMARK_RUNTIME_MANIFEST": "/nonexistent/runtime.toml"}
        result = run(["--installed-runtime", "extra"], env=env)
        self.assertEqual((result.returncode, result.stderr), (2, b"unknown argument\n"))

    def test_version_with_closed_stdout_reports_instead_of_dying_by_signal(self):
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            result = subprocess.run([BINARY, "--version"], stdout=write_end, stderr=subprocess.PIPE, timeout=60)
        finally:
            os.close(write_end)
        self.assertEqual(result.returncode, 1)
        self.assertTrue(result.stderr.startswith(b"AUTHORITY_ERROR: "), result.stderr)


if __name__ == "__main__":
    unittest.main()
