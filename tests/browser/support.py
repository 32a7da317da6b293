"""Helpers of the browser test: deadlines, loopback HTTP, the fake upstream, the proxy process."""

import http.server
import json
import os
import signal
import socket
import subprocess
import threading
import time
import urllib.request

PROXY_ENV_NAMES = ("http_proxy", "https_proxy", "all_proxy", "no_proxy")


class Failure(Exception):
    pass


def log(message):
    print(f"[{time.strftime('%H:%M:%S')}] {message}", flush=True)


def wait_for(what, probe, timeout, interval=0.1):
    """Calls probe until it returns something truthy and returns that; fails after timeout."""
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise Failure(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(interval)


def clean_env(extra):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("PALVO_") and k.lower() not in PROXY_ENV_NAMES}
    env.update(extra)
    return env


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# Loopback only: never route through a proxy from the environment.
OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))

# ---------------------------------------------------------------------------------------------
# Fake upstream


class UpstreamHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        length = int(self.headers.get("content-length") or 0)
        self.rfile.read(length)
        self.server.calls.append(self.path)
        if self.path != "/v1/chat/completions":
            self.send_response(404)
            self.send_header("content-length", "0")
            self.end_headers()
            return
        self.send_response(200)
        self.send_header("content-type", "text/event-stream")
        self.send_header("content-length", str(len(self.server.body)))
        self.end_headers()
        self.wfile.write(self.server.body)

    def log_message(self, *args):
        pass


class FakeUpstream:
    """Answers POST /v1/chat/completions with one fixed SSE body; notes the paths it was asked for."""

    def __init__(self, body):
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), UpstreamHandler)
        self.server.daemon_threads = True
        self.server.body = body
        self.server.calls = []
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server.server_address[1]}"

    def calls(self):
        return list(self.server.calls)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


# ---------------------------------------------------------------------------------------------
# The proxy


class Proxy:
    def __init__(self, binary, workdir, upstream_url):
        env = clean_env({
            "PALVO_LISTEN_ADDR": "127.0.0.1:0",
            "PALVO_METRICS_ADDR": "127.0.0.1:0",
            "PALVO_UPSTREAM_URL": upstream_url,
            "PALVO_CACHE_DB": os.path.join(workdir, "cache.db"),
            "PALVO_CACHE_HIT_DELAY_MS": "0",
            "PALVO_LOG": "info",
        })
        self.lines = []
        self.stderr = []
        self.listening = None
        self.proc = subprocess.Popen([binary], env=env, cwd=workdir, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.readers = [threading.Thread(target=self._read_stdout, daemon=True),
                        threading.Thread(target=self._read_stderr, daemon=True)]
        for r in self.readers:
            r.start()

    def _read_stdout(self):
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n"))
            try:
                event = json.loads(line)
            except ValueError:
                continue
            fields = event.get("fields", {}) if isinstance(event, dict) else {}
            if fields.get("message") == "quorvanel proxy listening":
                self.listening = fields

    def _read_stderr(self):
        for line in self.proc.stderr:
            self.stderr.append(line.rstrip("\n"))

    def wait_listening(self, timeout):
        def probe():
            if self.listening:
                return self.listening
            if self.proc.poll() is not None:
                raise Failure(f"proxy exited with status {self.proc.returncode} before listening")
            return None
        fields = wait_for("the proxy's listening log line", probe, timeout)
        for name in ("addr", "metrics_addr"):
            if not isinstance(fields.get(name), str) or fields[name].endswith(":0"):
                raise Failure(f"listening line has no bound {name}: {fields}")
        return fields["addr"], fields["metrics_addr"]

    def interrupt(self, timeout):
        self.proc.send_signal(signal.SIGINT)
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Failure(f"proxy still running {timeout:.0f} s after SIGINT") from None

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for r in self.readers:
            r.join(5)

    def dump(self):
        tail = self.lines[-20:] + self.stderr[-20:]
        return "\n".join("  proxy| " + line for line in tail)
