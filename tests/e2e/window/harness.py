"""Runs the Linux window program as a person would: a private network namespace (the dev account
service on the build's own loopback ports, nothing else reachable), Xvfb, a fresh data directory,
and the program's driving socket (nuo-vpn-driven) to read the page and act on it."""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
BIN = os.environ.get("NUO_BIN", os.path.join(ROOT, "build", "default", "bin"))


def enter_namespace():
    """Re-runs this script in a network namespace of its own (root only); returns False when it cannot."""
    if os.environ.get("NUO_WINDOW_NETNS") == "1":
        return True
    if os.geteuid() != 0:
        return False
    env = dict(os.environ, NUO_WINDOW_NETNS="1")
    cmd = ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sh", sys.executable] + sys.argv
    sys.exit(subprocess.call(cmd, env=env))


def wait_for(pred, timeout=20.0, step=0.05, what="condition"):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = pred()
        if value:
            return value
        time.sleep(step)
    raise AssertionError(f"timed out waiting for {what}")


class Display:
    def __init__(self):
        r, w = os.pipe()
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                                     pass_fds=(w,), stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            self.name = ":" + f.readline().strip()

    def close(self):
        self.proc.terminate()
        self.proc.wait()


class AccountService:
    def __init__(self, workdir):
        self.log = open(os.path.join(workdir, "account-service.log"), "w+")
        self.proc = subprocess.Popen([os.path.join(BIN, "account-service"), "--test-control-port", "0"],
                                     stdout=self.log, stderr=subprocess.STDOUT)
        text = wait_for(lambda: self._ready(), what="account service")
        self.control = [l.split()[-1] for l in text.splitlines() if l.startswith("test control on")][0]

    def _ready(self):
        self.log.seek(0)
        text = self.log.read()
        return text if "ready" in text else None

    def post(self, path, body):
        req = urllib.request.Request(self.control + path, data=json.dumps(body).encode(),
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=5) as r:
            return json.loads(r.read() or b"null")

    def get(self, path):
        with urllib.request.urlopen(self.control + path, timeout=5) as r:
            return json.loads(r.read())

    def close(self):
        self.proc.terminate()
        self.proc.wait()


class Window:
    """One run of the program (nuo-vpn-driven unless told otherwise) against a data directory."""

    def __init__(self, display, workdir, program="nuo-vpn-driven"):
        self.workdir = workdir
        self.sock_path = os.path.join(workdir, "driver.sock")
        if os.path.exists(self.sock_path):
            os.unlink(self.sock_path)
        self.env = dict(os.environ, DISPLAY=display.name, XDG_CONFIG_HOME=os.path.join(workdir, "config"),
                        XDG_DATA_HOME=os.path.join(workdir, "share"), XDG_RUNTIME_DIR=os.path.join(workdir, "run"),
                        NUO_DRIVER_SOCKET=self.sock_path, NO_AT_BRIDGE="1")
        self.env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        os.makedirs(self.env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
        self.log = open(os.path.join(workdir, f"{program}.log"), "a")
        self.started = time.monotonic()
        self.proc = subprocess.Popen([os.path.join(BIN, program)], env=self.env, stdout=self.log, stderr=subprocess.STDOUT)
        self.conn = None

    def settings(self):
        with open(os.path.join(self.env["XDG_CONFIG_HOME"], "NUO VPN", "settings.json")) as f:
            return json.load(f)

    def connect(self, timeout=30):
        def attempt():
            if self.proc.poll() is not None:
                raise AssertionError(f"program ended with {self.proc.returncode}")
            try:
                s = socket.socket(socket.AF_UNIX)
                s.connect(self.sock_path)
                return s
            except OSError:
                return None
        self.conn = wait_for(attempt, timeout, what="driving socket")
        # A request the program never answers fails the test instead of holding it for ever.
        self.conn.settimeout(120)
        self.reader = self.conn.makefile("r")

    def request(self, req):
        if self.conn is None:
            self.connect()
        self.conn.sendall((json.dumps(req) + "\n").encode())
        line = self.reader.readline()
        if not line:
            raise AssertionError("driving socket closed")
        out = json.loads(line)
        if "error" in out:
            raise AssertionError(f"driver: {out['error']} for {str(req)[:200]}")
        return out.get("value")

    def js(self, body):
        return self.request({"js": body})

    def until(self, body, timeout=20, what=None, step=0.1):
        def attempt():
            try:
                return self.js(body)
            except AssertionError as e:  # the page is reloading
                if "driver:" not in str(e):
                    raise
                return None
        return wait_for(attempt, timeout, step, what or body)

    def shot(self, path):
        return self.request({"shot": path})

    def state(self):
        return self.request({"state": ""})

    def close(self, timeout=10):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.conn:
            self.conn.close()


# Page helpers, run inside the page.
PAGE_LIB = r"""
const $ = (s) => document.querySelector(s);
const tid = (t) => document.querySelector(`[data-testid="${t}"]`);
const setValue = (el, v) => {
  const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(proto, "value").set.call(el, v);
  el.dispatchEvent(new Event("input", { bubbles: true }));
};
const byText = (sel, text) => [...document.querySelectorAll(sel)].find((e) => e.textContent.trim() === text);
const call = (method, ...args) => new Promise((resolve, reject) => {
  const id = 1e9 + Math.floor(Math.random() * 1e6);
  const prev = window.__nuoReceive;
  window.__nuoReceive = (t) => {
    const m = JSON.parse(t);
    if (m.id === id) { window.__nuoReceive = prev; "error" in m ? reject(m.error) : resolve(m.result); }
    prev(t);
  };
  window.__nuoHost.post(JSON.stringify({ id, method, args }));
});
"""


def page(body):
    return PAGE_LIB + body


def process_tree(pid):
    """A process and all its descendants (the web view's processes, also those a sandbox wraps),
    as children of any of their threads."""
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        try:
            for task in os.listdir(f"/proc/{p}/task"):
                with open(f"/proc/{p}/task/{task}/children") as f:
                    todo += [int(c) for c in f.read().split()]
        except OSError:
            pass
    return out


def _status_kib(pid, key):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def rss_kib(pid):
    """Resident memory of a process and its descendants (the web view's processes), in KiB."""
    return sum(_status_kib(p, "VmRSS:") for p in process_tree(pid))


def memory_by_process(pid):
    """[(name, PSS KiB, RSS KiB)] for a process and each descendant; PSS counts a shared page once
    over all the processes that map it."""
    out = []
    for p in process_tree(pid):
        try:
            with open(f"/proc/{p}/comm") as f:
                name = f.read().strip()
            pss = 0
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        pss = int(line.split()[1])
        except OSError:
            continue
        out.append((name, pss, _status_kib(p, "VmRSS:")))
    return out


def cpu_ticks(pid):
    """User and system clock ticks of a process and its descendants still running."""
    total = 0
    for p in process_tree(pid):
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total


def fresh_dir(prefix):
    return tempfile.mkdtemp(prefix=prefix)


def remove_dir(path):
    shutil.rmtree(path, ignore_errors=True)
