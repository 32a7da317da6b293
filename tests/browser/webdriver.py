"""A small W3C WebDriver client for chromedriver and headless chromium, over urllib."""

import base64
import json
import os
import signal
import subprocess
import urllib.error
import urllib.request

from support import OPENER, Failure, clean_env, free_port, log, wait_for

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
CHROME_ARGS = [
    "--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--no-first-run", "--disable-quic",
]


class WebDriverError(Failure):
    pass


class ChromeDriver:
    def __init__(self, workdir, tz):
        self.port = free_port()
        self.log_path = os.path.join(workdir, "chromedriver.log")
        self.log_file = open(self.log_path, "w")
        env = clean_env({"TZ": tz})
        # Own process group: chromium's children can be found and ended with it.
        self.proc = subprocess.Popen([CHROMEDRIVER, f"--port={self.port}", "--allowed-ips=127.0.0.1"],
                                     env=env, stdin=subprocess.DEVNULL, stdout=self.log_file,
                                     stderr=subprocess.STDOUT, start_new_session=True)
        self.base = f"http://127.0.0.1:{self.port}"
        self.session = None

    def wait_ready(self, timeout):
        def probe():
            if self.proc.poll() is not None:
                raise Failure(f"chromedriver exited with status {self.proc.returncode}")
            try:
                return self._call("GET", "/status").get("ready")
            except (OSError, Failure):
                return None
        wait_for("chromedriver", probe, timeout)

    def _call(self, method, path, payload=None, timeout=60):
        data = None if payload is None else json.dumps(payload).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"content-type": "application/json; charset=utf-8"})
        try:
            with OPENER.open(req, timeout=timeout) as res:
                return json.loads(res.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            try:
                value = json.loads(e.read()).get("value", {})
            except ValueError:
                value = {}
            message = value.get("message", "").splitlines()[0] if value.get("message") else ""
            raise WebDriverError(f"WebDriver {method} {path}: {value.get('error', e.code)}: {message}") from None

    def start_session(self, user_data_dir):
        caps = {"capabilities": {"alwaysMatch": {
            "browserName": "chrome",
            "goog:chromeOptions": {"binary": CHROMIUM,
                                   "args": CHROME_ARGS + [f"--user-data-dir={user_data_dir}"]},
        }}}
        value = self._call("POST", "/session", caps, timeout=90)
        self.session = value["sessionId"]
        # A desktop-sized window, so the screenshot shows the grid as people see it.
        self.cmd("POST", "/window/rect", {"width": 1280, "height": 1000})

    def cmd(self, method, path, payload=None):
        return self._call(method, f"/session/{self.session}{path}", payload)

    def navigate(self, url):
        self.cmd("POST", "/url", {"url": url})

    def execute(self, script, *args):
        return self.cmd("POST", "/execute/sync", {"script": script, "args": list(args)})

    def screenshot(self, path):
        with open(path, "wb") as f:
            f.write(base64.b64decode(self.cmd("GET", "/screenshot")))

    def close(self):
        if self.session:
            try:
                self._call("DELETE", f"/session/{self.session}", timeout=20)
            except (OSError, Failure) as e:
                log(f"closing the session: {e}")
            self.session = None
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)  # whatever chromium left in the group
        except ProcessLookupError:
            pass
        self.log_file.close()


def end_strays(marker):
    """Ends processes still running with our private profile folder on their command line."""
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cmdline = f.read()
        except OSError:
            continue
        if marker.encode() in cmdline:
            try:
                os.kill(int(pid), signal.SIGKILL)
            except OSError:
                pass
