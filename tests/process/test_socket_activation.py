"""Serving on a socket the service manager passed, started the way systemd
starts a socket-activated unit (systemd-socket-activate): the socket is held
before the server runs, the first connection starts it, and it serves calls
on that socket. A passed socket on another than a loopback address is
refused as a manifest's bind would be."""
import http.client
import json
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

TESTS = pathlib.Path(__file__).resolve().parents[1]
REPOSITORY = TESTS.parent
sys.path.insert(0, str(TESTS / "support"))
from runtime import BINARY, provision_development, server_environment  # noqa: E402
from store import CatalogueStore  # noqa: E402

ACTIVATE = shutil.which("systemd-socket-activate")
GUARD = 60  # seconds; only against hanging, never a measure


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@unittest.skipUnless(ACTIVATE, "systemd-socket-activate is not installed")
class SocketActivation(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="vk-activation-")
        cls.store = CatalogueStore([REPOSITORY / "examples" / "catalogue" / "services.trig"], dataset="services")
        cls.store.__enter__()
        cls.manifest = provision_development(pathlib.Path(cls.scratch.name) / "home", cls.store.port,
                                             dataset=cls.store.dataset, source=REPOSITORY / "examples" / "source",
                                             gateway_bind="127.0.0.1")

    @classmethod
    def tearDownClass(cls):
        cls.store.__exit__(None, None, None)
        cls.scratch.cleanup()

    def activate(self, address):
        """systemd-socket-activate holding `address` for the server; no port variable is set."""
        env = server_environment(self.manifest, VELLUMARK_TRANSPORT="http")
        setenv = [f"--setenv={name}={value}" for name, value in env.items()]
        process = subprocess.Popen([ACTIVATE, f"--listen={address}", *setenv, BINARY], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: (process.poll() is None and process.kill(), process.communicate(timeout=GUARD)))
        return process

    def wait_for_socket(self, port):
        # The activator binds before it reads its first connection; connect until it is there.
        for _ in range(600):
            try:
                return socket.create_connection(("127.0.0.1", port), timeout=GUARD)
            except ConnectionRefusedError:
                time.sleep(0.05)
        self.fail("the activator never listened")

    def test_serves_calls_on_the_passed_socket(self):
        port = free_port()
        process = self.activate(f"127.0.0.1:{port}")
        self.wait_for_socket(port).close()  # the first connection starts the server
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=GUARD)
        for request_id, (method, params) in enumerate(
                [("tools/list", {}), ("tools/call", {"name": "text_slugify", "arguments": {"text": "Socket Passed"}})],
                start=1):
            connection.request("POST", "/mcp", body=json.dumps(
                {"jsonrpc": "2.0", "id": request_id, "method": method, "params": params}),
                headers={"Content-Type": "application/json", "Accept": "application/json, text/event-stream"})
            response = connection.getresponse()
            body = json.loads(response.read())
            self.assertEqual((response.status, body["id"]), (200, request_id), body)
            self.assertNotIn("error", body)
        connection.close()
        process.send_signal(signal.SIGTERM)
        _, stderr = process.communicate(timeout=GUARD)
        self.assertEqual(process.returncode, 0, stderr)
        self.assertIn(f"listening on http://127.0.0.1:{port}/mcp\n", stderr.decode())

    def test_refuses_a_socket_that_is_not_on_loopback(self):
        port = free_port()
        process = self.activate(f"0.0.0.0:{port}")
        self.wait_for_socket(port).close()
        _, stderr = process.communicate(timeout=GUARD)
        self.assertEqual(process.returncode, 1)
        self.assertIn("STDIO_GATEWAY_INELIGIBLE: the passed socket (descriptor 3) must listen on a loopback address\n",
                      stderr.decode())


if __name__ == "__main__":
    unittest.main()
