"""Two HTTP servers behind a TLS-terminating reverse proxy (nginx, as a
deployment would put them), on one runtime and the real local store serving
the sample catalogue.

The proxy forwards the public name the client asked for, so the servers list
it in VELLUMARK_HTTP_ALLOWED_HOSTS; it keeps a pool of keep-alive connections
to them and passes a request to the other server when one cannot be reached.
A client calls a tool in the current era again and again over TLS; both
servers serve some of the calls, then one is killed outright, and every call
is still answered with a result, the rest by the survivor.
"""
import contextlib
import http.client
import json
import os
import pathlib
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import unittest

TESTS = pathlib.Path(__file__).resolve().parents[1]
REPOSITORY = TESTS.parent
sys.path.insert(0, str(TESTS / "support"))
from runtime import HttpServer, provision_development, unused_port, wait_until  # noqa: E402
from store import CatalogueStore  # noqa: E402

NGINX = "/usr/sbin/nginx"
CATALOGUE = REPOSITORY / "examples" / "catalogue" / "services.trig"
PUBLIC_NAME = "mcp.example.test"
VERSION = "2026-07-28"
ENVELOPE = {"io.modelcontextprotocol/protocolVersion": VERSION, "io.modelcontextprotocol/clientCapabilities": {}}

NGINX_CONF = """\
{user}worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/error.log info;
events {{ worker_connections 64; }}
http {{
    access_log {dir}/access.log;
    client_body_temp_path {dir}/client_body;
    proxy_temp_path {dir}/proxy;
    fastcgi_temp_path {dir}/fastcgi;
    uwsgi_temp_path {dir}/uwsgi;
    scgi_temp_path {dir}/scgi;

    upstream vellumark {{
        server 127.0.0.1:{first};
        server 127.0.0.1:{second};
        keepalive 8;
    }}
    server {{
        listen 127.0.0.1:{port} ssl;
        ssl_certificate {dir}/cert.pem;
        ssl_certificate_key {dir}/key.pem;
        location = /mcp {{
            proxy_pass http://vellumark;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_set_header Host $http_host;
            proxy_next_upstream error timeout;
            proxy_read_timeout 120s;
        }}
    }}
}}
"""


def answered_calls(server):
    """The ids of the tools/call requests the server's request log (VELLUMARK_LOG=requests) shows
    answered with 200 so far."""
    lines = (line for line in server.stderr_text().splitlines() if line.startswith("{"))
    return {entry["id"] for entry in map(json.loads, lines)
            if entry.get("method") == "tools/call" and entry.get("status") == 200}


class ReverseProxy(unittest.TestCase):
    def setUp(self):
        if not os.access(NGINX, os.X_OK) or shutil.which("openssl") is None:
            self.fail("nginx or openssl is missing: run scripts/setup.sh")
        stack = contextlib.ExitStack()
        self.addCleanup(stack.close)
        scratch = pathlib.Path(stack.enter_context(tempfile.TemporaryDirectory(prefix="vk-http-proxy-")))
        store = stack.enter_context(CatalogueStore([CATALOGUE], dataset="services"))
        manifest = provision_development(scratch / "home", store.port, dataset=store.dataset,
                                         gateway_bind="127.0.0.1")
        self.port = unused_port()
        env = {"VELLUMARK_LOG": "requests", "VELLUMARK_HTTP_ALLOWED_HOSTS": f"{PUBLIC_NAME}:{self.port}"}
        self.servers = [stack.enter_context(HttpServer(manifest, **env)) for _ in range(2)]

        proxy = scratch / "nginx"
        proxy.mkdir()
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                        "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                        "-keyout", proxy / "key.pem", "-out", proxy / "cert.pem"],
                       check=True, capture_output=True, stdin=subprocess.DEVNULL)
        user = ""
        if os.geteuid() == 0:
            # Run as root, the master hands the connections to unprivileged workers.
            user = "user nobody nogroup;\n"
            for folder in (scratch, proxy):
                folder.chmod(0o755)
        (proxy / "nginx.conf").write_text(NGINX_CONF.format(
            user=user, dir=proxy, port=self.port, first=self.servers[0].port, second=self.servers[1].port))
        self.proxy_log = proxy / "error.log"
        nginx = subprocess.Popen([NGINX, "-p", proxy, "-c", proxy / "nginx.conf", "-g", "daemon off;"],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        stack.callback(self.stop, nginx)

        def accepting():
            if nginx.poll() is not None:
                self.fail("nginx ended: " + nginx.stderr.read().decode(errors="replace"))
            with contextlib.suppress(OSError), socket.create_connection(("127.0.0.1", self.port), timeout=1):
                return True
            return False

        self.assertTrue(wait_until(accepting), "nginx did not start listening")
        self.tls = ssl.create_default_context(cafile=proxy / "cert.pem")

    @staticmethod
    def stop(nginx):
        nginx.terminate()
        nginx.wait(timeout=60)
        nginx.stderr.close()

    def call(self, connection, request_id, host):
        """tools/call of text_slugify through the proxy; returns (status, decoded body)."""
        params = {"name": "text_slugify", "arguments": {"text": f"Call {request_id} through the proxy"},
                  "_meta": ENVELOPE}
        body = json.dumps({"jsonrpc": "2.0", "id": request_id, "method": "tools/call", "params": params})
        connection.request("POST", "/mcp", body=body, headers={
            "Host": host, "Content-Type": "application/json", "Accept": "application/json, text/event-stream",
            "MCP-Protocol-Version": VERSION, "Mcp-Method": "tools/call", "Mcp-Name": "text_slugify"})
        response = connection.getresponse()
        return response.status, json.loads(response.read())

    def test_calls_are_answered_while_one_server_is_killed(self):
        connection = http.client.HTTPSConnection("127.0.0.1", self.port, context=self.tls, timeout=120)
        self.addCleanup(connection.close)
        host = f"{PUBLIC_NAME}:{self.port}"

        # The name the proxy forwards is what the servers check, not the address they bind.
        status, refused = self.call(connection, 0, f"elsewhere.example.test:{self.port}")
        self.assertEqual((status, refused["id"]), (403, None), refused)

        answered = []
        for request_id in range(1, 31):
            if request_id == 11:
                served = [answered_calls(server) for server in self.servers]
                self.assertTrue(all(served), f"calls answered by each server before the kill: {served}")
                victim, survivor = self.servers
                victim.process.send_signal(signal.SIGKILL)
                victim.process.wait(timeout=60)
            status, response = self.call(connection, request_id, host)
            self.assertEqual(status, 200, (request_id, response, self.proxy_log.read_text()))
            result = response["result"]
            self.assertEqual((response["id"], result["resultType"], result["isError"]),
                             (request_id, "complete", False), response)
            outputs = {o["key"]: o["value"]["data"] for o in result["structuredContent"]["outputs"]}
            answered.append(outputs["slug"])
        self.assertEqual(answered, [f"call-{i}-through-the-proxy" for i in range(1, 31)])

        # The survivor answered every call after the kill (its log line follows each response).
        after = set(range(11, 31))
        self.assertTrue(wait_until(lambda: after <= answered_calls(survivor)),
                        f"calls after the kill the survivor logged: {answered_calls(survivor) & after}")


if __name__ == "__main__":
    unittest.main()
