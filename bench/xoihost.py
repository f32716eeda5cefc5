"""Starting xoi-host for the benchmarks and loading it with wrk."""

import os
import re
import select
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")

CRS_RULES = """SecRuleEngine On
SecRequestBodyAccess On
SecResponseBodyAccess On
Include /etc/modsecurity/crs/crs-setup.conf
Include /usr/share/modsecurity-crs/rules/*.conf
"""

EMPTY_RULES = """SecRuleEngine On
SecRequestBodyAccess On
SecResponseBodyAccess On
"""


def html(size=2048):
    head = "<!DOCTYPE html>\n<html><head><title>Catalogue</title></head><body>\n"
    unit = ("<p>Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do "
            "eiusmod tempor incididunt ut labore et dolore magna aliqua.</p>\n")
    tail = "</body></html>\n"
    s = head
    while len(s) + len(tail) < size:
        s += unit
    s = s[:size - len(tail)]
    return s + tail


def cpu_split():
    """CPUs for the server and for the load: the first half and the rest."""
    cpus = sorted(os.sched_getaffinity(0))
    half = (len(cpus) + 1) // 2
    if len(cpus) < 2:
        return cpus, cpus
    return cpus[:half], cpus[half:]


def indent(text, n):
    pad = " " * n
    return "".join(pad + line + "\n" for line in text.splitlines())


def config(workdir, module, threads, params=None, vhosts=None, load_module=True, root=None):
    """A YAML configuration.  params: server-level module parameters as
    (key, value); vhosts: a list of (name, [(key, value)]) that come after
    the default virtual host; root: the document root (default: one made
    in workdir with a 2 KB index.html)."""
    docroot = root or os.path.join(workdir, "docroot")
    if not os.path.isdir(docroot):
        os.makedirs(docroot)
        with open(os.path.join(docroot, "index.html"), "w") as f:
            f.write(html())

    def plist(ps, n):
        out = ""
        for k, v in ps:
            if "\n" in v:
                out += " " * n + "- %s: |\n" % k + indent(v, n + 4)
            else:
                out += " " * n + "- %s: %s\n" % (k, yaml_str(v))
        return out

    y = "server:\n  threads: %d\n  log_level: error\n  log_file: %s\n" % (
        threads, os.path.join(workdir, "xoi-host.log"))
    if load_module:
        y += "  modules:\n    - { path: %s, name: quorvane }\n" % yaml_str(module)
        if params:
            y += "  params:\n" + plist(params, 4)
    y += "listeners:\n  - listen: 127.0.0.1:0\n    vhosts:\n"
    y += ("      - name: bench\n        default: true\n        root: %s\n"
          "        contexts:\n          - { path: /form, handler: echo }\n") % yaml_str(docroot)
    for name, ps in vhosts or []:
        y += ("      - name: %s\n        aliases: [%s.test]\n        root: %s\n"
              "        contexts:\n          - { path: /form, handler: echo }\n") % (
            name, name, yaml_str(docroot))
        if ps:
            y += "        params:\n" + plist(ps, 10)
    path = os.path.join(workdir, "xoi-host-%d.yaml" % os.getpid())
    with open(path, "w") as f:
        f.write(y)
    return path


def yaml_str(s):
    return "'" + s.replace("'", "''") + "'"


class XoiHost:
    """xoi-host on a free loopback port, pinned to `cpus`."""

    def __init__(self, binary, conf, cpus=None, timeout=120):
        cmd = [binary, "--config", conf, "--listen", "127.0.0.1:0"]
        if cpus:
            cmd = ["taskset", "-c", ",".join(map(str, cpus))] + cmd
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.address = None
        deadline = time.time() + timeout
        buf = b""
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("xoi-host exited with %d: %s" % (
                    self.proc.returncode, self.proc.stderr.read().decode(errors="replace")))
            r, _, _ = select.select([self.proc.stdout], [], [], 0.2)
            if r:
                chunk = os.read(self.proc.stdout.fileno(), 4096)
                buf += chunk
                m = re.search(rb"listening on (\S+):(\d+)", buf)
                if m:
                    self.address = "%s:%s" % (m.group(1).decode(), m.group(2).decode())
                    return
        self.stop()
        raise RuntimeError("xoi-host did not print 'listening on' in %d s" % timeout)

    @property
    def url(self):
        return "http://" + self.address

    def rss_kib(self):
        with open("/proc/%d/status" % self.server_pid()) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def process_cpu(self):
        """(user + system CPU seconds of the whole process so far, from
        /proc/PID/stat: every thread, those that have exited too, but in
        clock ticks; the same summed over the live threads' schedstat, in
        nanoseconds).  The second is the one to use over a short run, as
        long as no thread has come or gone since the first reading."""
        pid = self.server_pid()
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        # utime and stime are fields 14 and 15; the split starts at field 3
        ticks = (int(fields[11]) + int(fields[12])) / CLOCK_TICKS
        ns = 0
        for tid in os.listdir("/proc/%d/task" % pid):
            try:
                with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                    ns += int(f.read().split()[0])
            except (OSError, ValueError):
                continue
        return ticks, ns / 1e9

    def threads(self):
        return set(os.listdir("/proc/%d/task" % self.server_pid()))

    def worker_cpu(self):
        """(seconds on a CPU, seconds runnable but waiting for one) so far, by
        thread id, for every thread but the main one."""
        out = {}
        pid = self.server_pid()
        for tid in os.listdir("/proc/%d/task" % pid):
            if int(tid) == pid:
                continue
            try:
                with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                    run, wait, _ = f.read().split()
            except (OSError, ValueError):
                continue
            out[int(tid)] = (int(run) / 1e9, int(wait) / 1e9)
        return out

    def server_pid(self):
        # taskset execs the server, so the pid is the server's
        return self.proc.pid

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


WRK_LINE = re.compile(r"QVWRK (.*)")


def wrk(url, mode, duration, threads, connections, cpus=None, hosts=0, timeout="10s",
        path=None):
    """Runs wrk with bench/wrk.lua; returns the figures of its QVWRK line.
    path: the target of mode "path"."""
    env = dict(os.environ, QV_WRK_MODE=mode, QV_WRK_HOSTS=str(hosts))
    if path:
        env["QV_WRK_PATH"] = path
    cmd = ["wrk", "-t", str(threads), "-c", str(connections), "-d", "%ds" % duration,
           "--timeout", timeout, "-s", os.path.join(HERE, "wrk.lua"), url]
    if cpus:
        cmd = ["taskset", "-c", ",".join(map(str, cpus))] + cmd
    out = subprocess.run(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         check=True).stdout.decode(errors="replace")
    m = WRK_LINE.search(out)
    if not m:
        raise RuntimeError("wrk printed no figures:\n" + out)
    figs = {k: int(v) for k, v in (kv.split("=") for kv in m.group(1).split())}
    figs["rps"] = figs["requests"] / (figs["duration_us"] / 1e6)
    return figs


def workdir():
    return tempfile.mkdtemp(prefix="qv-bench-")
