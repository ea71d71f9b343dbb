"""The Debian package built from the build tree: its control data, its files,
and the unpacked binary serving a production runtime provisioned from it.

Builds the package with `cpack -G DEB` (VK_BUILD_DIR, set by CTest), unpacks it
with `dpkg-deb -x` into a scratch directory and never installs it.
"""
import contextlib
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

TESTS = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(TESTS / "support"))
from runtime import BINARY, REPOSITORY, server_environment  # noqa: E402
from store import CatalogueStore  # noqa: E402

BUILD = pathlib.Path(os.environ.get("VK_BUILD_DIR", REPOSITORY / "build"))
NAME = "vk-service-mcp-server"
DOC = f"usr/share/doc/{NAME}"
UNITS = "usr/lib/systemd/system"


def run(args, **kwargs):
    return subprocess.run([str(a) for a in args], capture_output=True, text=True, timeout=600, check=True, **kwargs)


def project_version():
    text = (REPOSITORY / "CMakeLists.txt").read_text()
    return re.search(r"project\(vk-service-mcp-server VERSION ([0-9.]+)", text).group(1)


def package_of(library):
    """The Debian package that owns the shared library at `library`."""
    path = pathlib.Path(library)
    candidates = [path, path.resolve()]
    candidates += [pathlib.Path(str(p).removeprefix("/usr")) for p in candidates if str(p).startswith("/usr/")]
    candidates += [pathlib.Path("/usr" + str(p)) for p in candidates if not str(p).startswith("/usr/")]
    for candidate in candidates:
        found = subprocess.run(["dpkg-query", "-S", str(candidate)], capture_output=True, text=True)
        if found.returncode == 0:
            return found.stdout.split(":")[0].strip()
    raise AssertionError(f"no package owns {library}")


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with contextlib.ExitStack() as stack:
            cls.scratch = pathlib.Path(stack.enter_context(tempfile.TemporaryDirectory(prefix="vk-package-")))
            run(["cpack", "-G", "DEB", "-B", cls.scratch / "out", "--config", BUILD / "CPackConfig.cmake"],
                cwd=BUILD)
            debs = list((cls.scratch / "out").glob("*.deb"))
            if len(debs) != 1:
                raise AssertionError(f"cpack made {debs}")
            cls.deb = debs[0]
            cls.root = cls.scratch / "root"
            run(["dpkg-deb", "-x", cls.deb, cls.root])
            cls.binary = cls.root / "usr" / "bin" / NAME
            cls._resources = stack.pop_all()

    @classmethod
    def tearDownClass(cls):
        cls._resources.close()

    def field(self, name):
        return run(["dpkg-deb", "-f", self.deb, name]).stdout.strip()

    def test_control_data_names_the_project_and_every_library_the_binary_loads(self):
        version = project_version()
        self.assertEqual((self.field("Package"), self.field("Version")), (NAME, version))
        self.assertEqual(self.deb.name, f"{NAME}_{version}_{self.field('Architecture')}.deb")
        depends = {entry.split("(")[0].strip() for entry in self.field("Depends").split(",")}
        # The libraries the binary itself names (their own dependencies come
        # with their packages), as the loader finds them, and libcurl, which
        # the server opens itself on its first catalogue query.
        needed = set(re.findall(r"\(NEEDED\).*\[(.+)\]", run(["readelf", "-d", self.binary]).stdout))
        loaded = [path for name, path in re.findall(r"^\s*(\S+) => (/\S+)", run(["ldd", self.binary]).stdout, re.M)
                  if name in needed]
        self.assertTrue(loaded)
        curl = re.search(r"(/\S*/libcurl\.so\.4)\b", run(["/sbin/ldconfig", "-p"]).stdout).group(1)
        for library in [*loaded, curl]:
            with self.subTest(library=library):
                self.assertIn(package_of(library), depends)
        self.assertIn("libcurl4", depends)

    def test_files_are_the_binary_the_documents_the_units_and_the_samples(self):
        files = {line.split()[-1].removeprefix("./") for line in run(["dpkg-deb", "-c", self.deb]).stdout.splitlines()
                 if not line.startswith("d")}
        shipped = {
            f"{DOC}/README.md": "README.md",
            f"{DOC}/examples/catalogue/services.trig": "examples/catalogue/services.trig",
            f"{DOC}/examples/runtime.env.example": "packaging/runtime.env.example",
            f"{UNITS}/{NAME}@.service": f"packaging/systemd/{NAME}@.service",
            f"{UNITS}/{NAME}@.socket": f"packaging/systemd/{NAME}@.socket",
            f"usr/lib/sysusers.d/{NAME}.conf": "packaging/sysusers.conf",
        }
        shipped |= {f"{DOC}/docs/{page.name}": f"docs/{page.name}" for page in (REPOSITORY / "docs").glob("*.md")}
        self.assertEqual(files, {f"usr/bin/{NAME}"} | set(shipped))
        for path, source in shipped.items():
            with self.subTest(path=path):
                self.assertEqual((self.root / path).read_bytes(), (REPOSITORY / source).read_bytes())
        self.assertTrue(os.access(self.binary, os.X_OK))

    def test_units_pass_systemds_own_check(self):
        # systemd checks the unpacked tree as it would an installed one; the
        # targets the units name come from this machine. Unknown keys and the
        # like only warn, so any word on standard error fails.
        root = self.scratch / "verify-root"
        shutil.copytree(self.root, root)
        for target in ("multi-user.target", "sockets.target", "network.target", "basic.target", "sysinit.target",
                       "shutdown.target"):
            shutil.copy(pathlib.Path("/lib/systemd/system") / target, root / UNITS / target)
        (root / "etc" / NAME).mkdir(parents=True)
        shutil.copy(self.root / DOC / "examples" / "runtime.env.example", root / "etc" / NAME / "main.env")
        checked = subprocess.run(["systemd-analyze", "verify", f"--root={root}", f"{NAME}@main.service",
                                  f"{NAME}@main.socket"], capture_output=True, text=True, timeout=120)
        self.assertEqual((checked.returncode, checked.stderr), (0, ""))

    def test_maintainer_scripts_create_the_user_and_start_nothing(self):
        control = self.scratch / "control"
        run(["dpkg-deb", "-e", self.deb, control])
        postinst = (control / "postinst").read_text()
        self.assertIn(f"systemd-sysusers {NAME}.conf", postinst)
        self.assertNotRegex(postinst + (control / "postrm").read_text(), r"systemctl (start|enable|restart)")
        for script in ("postinst", "postrm"):
            with self.subTest(script=script):
                run(["sh", "-n", control / script])

    def test_unpacked_binary_serves_a_production_runtime_over_the_packaged_catalogue(self):
        version = run([self.binary, "--version"], env={})
        self.assertEqual((version.stdout, version.stderr), (f"{NAME} {project_version()}\n", ""))
        self.assertEqual(version.stdout, run([BINARY, "--version"], env={}).stdout)

        catalogue = self.root / DOC / "examples" / "catalogue" / "services.trig"
        with CatalogueStore([catalogue]) as store:
            # The provisioning script takes the binary found on PATH, as it
            # would take the installed package's /usr/bin/vk-service-mcp-server.
            path = f"{self.binary.parent}:{os.environ.get('PATH', '/usr/bin:/bin')}"
            manifest = run([REPOSITORY / "scripts" / "provision-prod-runtime.sh", self.scratch / "home",
                            self.scratch / "install", "--mcp-installed", "--fuseki-port", store.port,
                            "--dataset", store.dataset, "--semantic-revision", "test-revision"],
                           env={**os.environ, "PATH": path}, stdin=subprocess.DEVNULL).stdout.strip()
            mcp = self.scratch / "install" / "env" / "bin" / NAME
            self.assertEqual(mcp.read_bytes(), self.binary.read_bytes())

            env = server_environment(manifest)
            preflight = json.loads(run([mcp, "--installed-runtime"], env=env).stdout)
            self.assertEqual(preflight["composition"]["mcp_executable"], str(mcp.resolve()))
            requests = [
                {"jsonrpc": "2.0", "id": 1, "method": "tools/list"},
                {"jsonrpc": "2.0", "id": 2, "method": "tools/call",
                 "params": {"name": "text_slugify", "arguments": {"text": "Hello World"}}},
            ]
            session = run([mcp], env=env, input="".join(json.dumps(r) + "\n" for r in requests))
            listing, slug = (json.loads(line) for line in session.stdout.splitlines())
            names = [tool["name"] for tool in listing["result"]["tools"]]
            self.assertEqual(names[0], "vk_call_service")
            self.assertIn("text_slugify", names)
            self.assertEqual(slug["result"]["content"]["outputs"],
                             [{"key": "slug", "value": {"data": "hello-world", "kind": "json"}}])
            self.assertEqual(session.stderr, "")


if __name__ == "__main__":
    unittest.main()
