"""Configurations of xoi-host for the benchmarks, and loading it with wrk.
The host is started by tests/e2e/hostrun.py's launcher."""

import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
# the launcher and the /proc readers are the tests' own
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))
import hostrun  # noqa: E402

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
        y += "  modules:\n    - { path: %s, name: quorvane }\n" % yaml_str(
            os.path.abspath(module))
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


def example_root(*modules):
    """The directory to run a host serving examples/modsecurity.conf in: its
    rule set is build/crs relative to that directory, the patched rules the
    crs_rules target writes beside quorvane.so.  Taken from the first of
    `modules` that has them, else from the tree's build/; none is an error,
    since without them the host would serve without the rule set and the
    figures would say nothing about it."""
    top = os.path.dirname(HERE)
    for crs in [os.path.join(os.path.dirname(os.path.abspath(m)), "crs") for m in modules] + [
            os.path.join(top, "build", "crs")]:
        if os.path.isdir(os.path.join(crs, "rules")):
            return hostrun.example_root(modules[0], crs)
    raise SystemExit("no patched rule set beside %s nor in %s: build the crs_rules target"
                     % (" or ".join(modules), os.path.join(top, "build", "crs")))


def yaml_str(s):
    return "'" + s.replace("'", "''") + "'"


class XoiHost(hostrun.XoiHost):
    """xoi-host on a free loopback port, pinned to `cpus`, with a
    configuration file from config(); started at once, in `cwd` (e.g.
    example_root()).  The log goes where the configuration says, at its
    level."""

    def __init__(self, binary, conf, cpus=None, timeout=120, cwd=None):
        wrapper = ["taskset", "-c", ",".join(map(str, cpus))] if cpus else []
        # paths as given on the command line, whatever directory the host runs in
        conf = os.path.abspath(conf)
        super().__init__(None, config_path=conf, binary=os.path.abspath(binary),
                         wrapper=wrapper, cwd=cwd,
                         log_path=os.path.join(os.path.dirname(conf), "xoi-host.log"),
                         log_level=None, start_timeout=timeout)
        try:
            self.start()
        except AssertionError as e:
            self.close()
            raise RuntimeError(str(e)) from None

    def stop(self, timeout=20):
        """Stops the host (killed if it takes longer than `timeout`) and
        cleans up after it."""
        try:
            super().stop(timeout=timeout)
        except AssertionError:
            pass            # killed: a benchmark has its figures already
        finally:
            self.close()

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
    figs["rps"] = figs["requests"] / (figs["duration_us"] / 1e6) if figs["duration_us"] else 0.0
    return figs


def ratio(a, b, fmt="%.2f"):
    """a / b for a table, or "-" where b is zero (a short run with no
    request done, a reading that did not move): a smoke run has to print
    its table, not fail on it."""
    return fmt % (a / b) if b else "-"


def workdir():
    return tempfile.mkdtemp(prefix="qv-bench-")
