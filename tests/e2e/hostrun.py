"""Starts xoi-host on a free loopback port with a configuration of its own
and talks HTTP to it.  Python 3 standard library only.

CTest sets XOI_HOST (the executable), QV_MODULE (quorvane.so), QV_BADSIG (a
module with a wrong signature word) and QV_SOURCE_DIR (the repository);
QV_CRS_DIR (the build's patched Core Rule Set, default the crs directory
beside quorvane.so) is where examples/modsecurity.conf finds build/crs.

QV_HOST_WRAPPER, when set, is a command (split at white space) that runs
xoi-host, e.g. "valgrind --tool=memcheck"; QV_HOST_START_TIMEOUT (seconds)
and QV_HOST_STOP_TIMEOUT give a slow wrapper the time it needs to start the
host and to stop it, QV_HOST_HTTP_TIMEOUT the time to answer a request.

This is the one launcher of xoi-host: the end-to-end tests, the soak and the
benchmarks (bench/xoihost.py) all start it through XoiHost, and read its
resident memory and CPU time with the readers below.
"""
import http.client
import json
import os
import select
import shlex
import atexit
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

XOI_HOST = os.environ.get("XOI_HOST", "")
QV_MODULE = os.environ.get("QV_MODULE", "")
QV_BADSIG = os.environ.get("QV_BADSIG", "")
SOURCE_DIR = os.environ.get(
    "QV_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
CRS_DIR = os.environ.get("QV_CRS_DIR") or os.path.join(os.path.dirname(QV_MODULE), "crs")
# relative to example_root(), the directory a host serving the example runs in
EXAMPLE_RULES = os.path.join("examples", "modsecurity.conf")

HOST_WRAPPER = shlex.split(os.environ.get("QV_HOST_WRAPPER", ""))
START_TIMEOUT = float(os.environ.get("QV_HOST_START_TIMEOUT", "20"))
STOP_TIMEOUT = float(os.environ.get("QV_HOST_STOP_TIMEOUT", "15"))
HTTP_TIMEOUT = float(os.environ.get("QV_HOST_HTTP_TIMEOUT", "10"))
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


_example_roots = {}


def example_root(module=None, crs_dir=None):
    """A directory laid out like the repository root after a build, for a
    host running the example as it ships: its paths (build/quorvane.so, the
    rule set in build/crs, examples/...) are relative to the directory the
    host runs in.  `module` and `crs_dir` default to QV_MODULE and
    QV_CRS_DIR (another build's, for a benchmark)."""
    module = module or QV_MODULE
    crs_dir = crs_dir or (CRS_DIR if module == QV_MODULE
                          else os.path.join(os.path.dirname(module), "crs"))
    key = (os.path.abspath(module), os.path.abspath(crs_dir))
    if key not in _example_roots:
        root = tempfile.mkdtemp(prefix="xoi-example-")
        atexit.register(shutil.rmtree, root, True)
        os.mkdir(os.path.join(root, "build"))
        os.symlink(key[0], os.path.join(root, "build", "quorvane.so"))
        os.symlink(key[1], os.path.join(root, "build", "crs"))
        os.symlink(os.path.join(SOURCE_DIR, "examples"), os.path.join(root, "examples"))
        _example_roots[key] = root
    return _example_roots[key]


def module_entry():
    return {"path": QV_MODULE, "name": "quorvane"}


def rules(text):
    """A module parameter adding rule text (a mapping keeps line breaks)."""
    return {"modsecurity_rules": text}


class Response:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers          # list of (name, value), in order
        self.body = body

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def names(self):
        return [k.lower() for k, _ in self.headers]

    def __repr__(self):
        return "<%d %r %r>" % (self.status, self.headers, self.body[:200])


# -- a process's resident memory and CPU time, from /proc ----------------------

def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise LookupError("no VmRSS for process %d" % pid)


def cpu_seconds(pid):
    """User and system time of a process so far: every thread, those that
    have exited too, but in clock ticks."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime are fields 14 and 15; the split starts at field 3
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def schedstat(pid):
    """(thread id, seconds on a CPU, seconds runnable but waiting for one)
    so far, for each live thread of a process."""
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                run, wait, _ = f.read().split()
        except (OSError, ValueError):
            continue        # the thread has just gone
        yield int(tid), int(run) / 1e9, int(wait) / 1e9


def process_cpu(pid):
    """(cpu_seconds(pid); the same summed over the live threads' schedstat,
    in nanoseconds).  The second is the one to use over a short run, as long
    as no thread has come or gone since the first reading."""
    return cpu_seconds(pid), sum(run for _, run, _ in schedstat(pid))


def threads(pid):
    return set(os.listdir("/proc/%d/task" % pid))


def worker_cpu(pid):
    """schedstat(pid) by thread id, for every thread but the main one."""
    return {tid: (run, wait) for tid, run, wait in schedstat(pid) if tid != pid}


def _read_text(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


class XoiHost:
    """One xoi-host process on a free loopback port.  `config` is a dict
    written out as YAML (JSON is YAML), or `config_path` names a file; the
    log goes to `log_path` (default: a temporary directory, with the
    configuration) at `log_level` (None: the configuration's).  The host's
    standard error goes to a file there too, never to a pipe nobody reads,
    which a long run could fill and stall the host on.  `binary` and
    `wrapper` default to XOI_HOST and QV_HOST_WRAPPER; `popen` holds more
    arguments for subprocess.Popen (preexec_fn, stderr ...)."""

    def __init__(self, config, args=(), log_level="debug", cwd=None, config_path=None,
                 popen=None, binary=None, wrapper=None, log_path=None, start_timeout=None):
        self.dir = tempfile.TemporaryDirectory(prefix="xoi-e2e-")
        self.log_path = log_path or os.path.join(self.dir.name, "host.log")
        self.stderr_path = os.path.join(self.dir.name, "stderr.log")
        if config_path is None:
            config_path = os.path.join(self.dir.name, "host.yaml")
            with open(config_path, "w") as f:
                json.dump(config, f, indent=1)
        self.config_path = config_path
        self.args = list(args)
        self.log_level = log_level
        self.cwd = cwd
        self.popen = dict(popen or {})
        self.binary = binary or XOI_HOST
        self.wrapper = HOST_WRAPPER if wrapper is None else list(wrapper)
        self.start_timeout = START_TIMEOUT if start_timeout is None else start_timeout
        self.proc = None
        self.port = None

    # -- process -------------------------------------------------------------

    def command(self):
        cmd = self.wrapper + [self.binary, "--config", self.config_path,
                              "--listen", "127.0.0.1:0", "--log", self.log_path]
        if self.log_level is not None:
            cmd += ["--log-level", self.log_level]
        return cmd + self.args

    def start(self):
        kw = dict({"cwd": self.cwd}, **self.popen)
        with open(self.stderr_path, "wb") as err:
            kw.setdefault("stderr", err)
            self.proc = subprocess.Popen(self.command(), stdout=subprocess.PIPE, **kw)
        line = b""
        deadline = time.monotonic() + self.start_timeout
        while not line.endswith(b"\n"):
            left = deadline - time.monotonic()
            ready, _, _ = select.select([self.proc.stdout], [], [], max(left, 0))
            if not ready:
                self.proc.kill()
                self.proc.wait()
                raise AssertionError("xoi-host did not say 'listening on' in time:\n%s\n%s"
                                     % (self.stderr_text(), self.log()))
            chunk = os.read(self.proc.stdout.fileno(), 1)
            if not chunk:
                self.proc.wait()
                raise AssertionError("xoi-host exited %s before listening: %s\n%s"
                                     % (self.proc.returncode, self.stderr_text(), self.log()))
            line += chunk
        text = line.decode().strip()
        if not text.startswith("listening on 127.0.0.1:"):
            raise AssertionError("unexpected first line %r" % text)
        self.port = int(text.rsplit(":", 1)[1])
        return self

    @property
    def address(self):
        return "127.0.0.1:%d" % self.port

    @property
    def url(self):
        return "http://" + self.address

    def stop(self, sig=signal.SIGTERM, timeout=None):
        """Signals the host and returns its exit status."""
        if self.proc is None or self.proc.poll() is not None:
            return self.proc.returncode if self.proc else None
        self.proc.send_signal(sig)
        timeout = STOP_TIMEOUT if timeout is None else timeout
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("xoi-host did not stop within %ss" % timeout)

    def close(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self.proc is not None:
            self.proc.stdout.close()
        self.dir.cleanup()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()

    def log(self):
        return _read_text(self.log_path)

    def stderr_text(self):
        """What the host wrote to its standard error (unless `popen` sent it
        elsewhere)."""
        return _read_text(self.stderr_path)

    def server_pid(self):
        # the wrappers exec the host (env, taskset) or run it in their own
        # process (valgrind), so the pid is the server's
        return self.proc.pid

    def rss_kib(self):
        return rss_kib(self.proc.pid)

    def settled_rss_kib(self, tries=20):
        """VmRSS once it stops moving: the workers finish their start (and
        write out what they hold) in the background."""
        last = -1
        for _ in range(tries):
            time.sleep(0.25)
            now = self.rss_kib()
            if now == last:
                break
            last = now
        return last

    def process_cpu(self):
        return process_cpu(self.proc.pid)

    def threads(self):
        return threads(self.proc.pid)

    def worker_cpu(self):
        return worker_cpu(self.proc.pid)

    # -- HTTP ----------------------------------------------------------------

    def connection(self):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=HTTP_TIMEOUT)

    def request(self, method, path, body=None, headers=None, conn=None):
        """One request; `headers` may be a dict or a list of pairs (for
        duplicates)."""
        own = conn is None
        c = self.connection() if own else conn
        try:
            pairs = list(headers.items() if isinstance(headers, dict) else (headers or []))
            names = set(k.lower() for k, _ in pairs)
            # what every browser sends, so that the Core Rule Set has no
            # protocol notice to add to a clean request's score
            for k, v in (("Accept", "*/*"), ("User-Agent", "xoi-e2e/1.0")):
                if k.lower() not in names:
                    pairs.append((k, v))
            c.putrequest(method, path, skip_host="host" in names, skip_accept_encoding=True)
            for k, v in pairs:
                c.putheader(k, v)
            if body is not None and "content-length" not in names:
                c.putheader("Content-Length", str(len(body)))
            c.endheaders(body.encode() if isinstance(body, str) else body)
            r = c.getresponse()
            data = r.read()
            return Response(r.status, r.getheaders(), data)
        finally:
            if own:
                c.close()

    def get(self, path, **kw):
        return self.request("GET", path, **kw)

    def raw(self, data, timeout=5):
        """Sends bytes as they are and returns all the server answers until it
        closes the connection."""
        s = socket.create_connection(("127.0.0.1", self.port), timeout=timeout)
        try:
            s.sendall(data)
            out = b""
            while True:
                try:
                    d = s.recv(65536)
                except ConnectionResetError:
                    break
                if not d:
                    break
                out += d
            return out
        finally:
            s.close()


class HostCase(unittest.TestCase):
    """One server for a whole test class: set CONFIG (or override config());
    EXAMPLE runs it in example_root(), for paths of the shipped example."""

    CONFIG = None
    EXAMPLE = False
    host = None

    @classmethod
    def config(cls):
        return cls.CONFIG

    @classmethod
    def setUpClass(cls):
        cls.host = XoiHost(cls.config(), cwd=example_root() if cls.EXAMPLE else None).start()

    @classmethod
    def tearDownClass(cls):
        try:
            rc = cls.host.stop()
            if rc != 0:
                raise AssertionError("xoi-host exit status %s\n%s" % (rc, cls.host.log()[-4000:]))
        finally:
            cls.host.close()

    def assertStatus(self, resp, status, msg=""):
        self.assertEqual(resp.status, status, "%s %r\nlog tail:\n%s"
                         % (msg, resp, self.host.log()[-3000:]))
