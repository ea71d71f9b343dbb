"""Provisions runtimes and runs the built server for process-level tests.

    with CatalogueStore([catalogue]) as store:
        manifest = provision_development(home, store.port, dataset=store.dataset, source=tree)
        with Server(manifest) as server:
            response = server.request("tools/list")

VK_BINARY names the binary under test (CTest sets it; the default is the
release build).
"""

import json
import os
import pathlib
import shutil
import subprocess
import time

REPOSITORY = pathlib.Path(__file__).resolve().parents[2]
BINARY = os.environ.get("VK_BINARY", str(REPOSITORY / "build" / "vk-service-mcp-server"))


def _provision(script, args, identity):
    args = [str(REPOSITORY / "scripts" / script), *map(str, args), "--semantic-revision", "test-revision"]
    if not identity:
        args.append("--no-identity")
    done = subprocess.run(args, capture_output=True, text=True, stdin=subprocess.DEVNULL)
    if done.returncode != 0:
        raise RuntimeError(f"provisioning failed:\n{done.stderr}")
    return done.stdout.strip()


def provision_development(home, port, dataset="catalogue", source=None, identity=True, gateway_bind=None):
    """Provisions a development runtime below `home`; returns its manifest path."""
    args = [home, "--fuseki-port", port, "--dataset", dataset]
    if source is not None:
        args += ["--source", source]
    if gateway_bind is not None:
        args += ["--gateway-bind", gateway_bind]
    return _provision("provision-dev-runtime.sh", args, identity)


def merged_source(directory, fixtures):
    """The `source` trees of `fixtures` copied together into `directory`; returns it."""
    for fixture in fixtures:
        shutil.copytree(pathlib.Path(fixture) / "source", directory, dirs_exist_ok=True)
    return directory


def provision_production(home, install, port=3030, dataset="catalogue", identity=True):
    """Provisions a production layout (installation root `install`); returns its manifest path."""
    args = [home, install, "--fuseki-port", port, "--dataset", dataset, "--mcp-binary", BINARY]
    return _provision("provision-prod-runtime.sh", args, identity)


def server_environment(manifest=None, **extra):
    """A small environment for the server: PATH, the manifest pointer, extras."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"):
        if name in os.environ:
            env[name] = os.environ[name]
    if manifest is not None:
        env["VELLUMARK_RUNTIME_MANIFEST"] = str(manifest)
    env.update({k: str(v) for k, v in extra.items()})
    return env


def run_once(args=(), env=None, stdin=b"", timeout=120):
    """Runs the binary to completion; returns the CompletedProcess."""
    return subprocess.run([BINARY, *args], input=stdin, capture_output=True,
                          env=env if env is not None else server_environment(), timeout=timeout)


class Server:
    """The server serving one runtime, driven one request line at a time.

    `binary` replaces VK_BINARY's; `stderr` is where its standard error goes
    (a pipe by default; a long run that never reads it, as a benchmark's,
    passes subprocess.DEVNULL)."""

    def __init__(self, manifest, *, binary=None, stderr=subprocess.PIPE, **extra_env):
        self.env = server_environment(manifest, **extra_env)
        self.binary = binary or BINARY
        self.stderr = stderr
        self.process = None
        self._next_id = 0

    def __enter__(self):
        self.process = subprocess.Popen([self.binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=self.stderr, env=self.env)
        return self

    def __exit__(self, *exc_info):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(timeout=60)
        for stream in (self.process.stdin, self.process.stdout, self.process.stderr):
            try:
                if stream is not None:
                    stream.close()
            except (BrokenPipeError, OSError):
                pass
        return False

    def send_line(self, line):
        """Writes one raw line (bytes, without its line feed) and returns the raw response line."""
        self.process.stdin.write(line + b"\n")
        self.process.stdin.flush()
        return self.process.stdout.readline()

    def request(self, method, params=None, request_id=None):
        """Sends one request and returns the decoded response."""
        if request_id is None:
            self._next_id += 1
            request_id = self._next_id
        message = {"jsonrpc": "2.0", "id": request_id, "method": method}
        if params is not None:
            message["params"] = params
        line = self.send_line(json.dumps(message, separators=(",", ":")).encode())
        if not line:
            said = self.process.stderr.read().decode(errors="replace") if self.process.stderr else ""
            raise RuntimeError("server ended: " + said)
        return json.loads(line)

    def call(self, name, arguments=None):
        """tools/call of `name` with `arguments` (left out when None)."""
        params = {"name": name}
        if arguments is not None:
            params["arguments"] = arguments
        return self.request("tools/call", params)

    def finish(self, timeout=60):
        """Closes standard input and returns (status, stdout rest, stderr)."""
        out, err = self.process.communicate(timeout=timeout)
        return self.process.returncode, out, err


class HttpServer:
    """The server serving one runtime over HTTP on a free port.

        with HttpServer(manifest, VELLUMARK_HTTP_WORKERS=2) as server:
            status, headers, body = server.post({"jsonrpc": "2.0", "id": 1, "method": "tools/list"})

    `binary` replaces VK_BINARY's. The manifest must name a public gateway
    bind (provision_development(..., gateway_bind="127.0.0.1")). Standard
    error is collected in the background: `stderr_text()` returns what
    arrived so far.
    """

    def __init__(self, manifest, *, binary=None, **extra_env):
        self.env = server_environment(manifest, VELLUMARK_TRANSPORT="http", VELLUMARK_HTTP_PORT=0)
        self.env.update({k: str(v) for k, v in extra_env.items()})
        self.binary = binary or BINARY
        self.process = None
        self.url = None
        self.host = None
        self.port = None
        self._stderr = []
        self._reader = None

    def __enter__(self):
        import re
        import threading
        self.process = subprocess.Popen([self.binary], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, env=self.env)
        listening = threading.Event()

        def read_stderr():
            for raw in self.process.stderr:
                line = raw.decode(errors="replace")
                self._stderr.append(line)
                if not listening.is_set() and line.startswith("listening on "):
                    listening.set()
            listening.set()

        self._reader = threading.Thread(target=read_stderr, daemon=True)
        self._reader.start()
        listening.wait(timeout=60)
        first = next((line for line in self._stderr if line.startswith("listening on ")), None)
        if first is None:
            self.process.kill()
            self.process.wait(timeout=60)
            raise RuntimeError("server did not start listening:\n" + "".join(self._stderr))
        self.url = first[len("listening on "):].strip()
        match = re.fullmatch(r"http://(.+):(\d+)/mcp", self.url)
        self.host, self.port = match.group(1).strip("[]"), int(match.group(2))
        return self

    def __exit__(self, *exc_info):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(timeout=60)
        self._reader.join(timeout=10)
        for stream in (self.process.stdout, self.process.stderr):
            stream.close()
        return False

    def stderr_text(self):
        """What the server wrote on standard error so far."""
        return "".join(self._stderr)

    def post(self, message, headers=None, path="/mcp", timeout=120):
        """POSTs `message` (a JSON value, or bytes sent as they are); returns
        (status, headers as a dict with lower-case names, body bytes)."""
        import http.client
        body = message if isinstance(message, bytes) else json.dumps(message, separators=(",", ":")).encode()
        sent = {"Content-Type": "application/json", "Accept": "application/json, text/event-stream"}
        sent.update(headers or {})
        connection = http.client.HTTPConnection(self.host, self.port, timeout=timeout)
        try:
            connection.request("POST", path, body=body, headers=sent)
            response = connection.getresponse()
            return response.status, {k.lower(): v for k, v in response.getheaders()}, response.read()
        finally:
            connection.close()


def unused_port():
    """A loopback port that nothing listens on (bound once, then released; the
    kernel hands out another one to the next process asking for any port)."""
    import socket
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def has_ended(pid):
    """Whether `pid` is gone or a zombie left for whoever adopted it."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] == "Z"
    except (FileNotFoundError, ProcessLookupError):
        return True


def wait_until(condition, limit=30.0):
    """Polls `condition` until it holds (True) or `limit` seconds pass (False)."""
    give_up = time.monotonic() + limit
    while not condition():
        if time.monotonic() > give_up:
            return False
        time.sleep(0.02)
    return True
