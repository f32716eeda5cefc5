"""Soak: 200,000 requests through xoi-host with the Core Rule Set, the
stress test's mix (clean, attacks in every phase, bypassed, redirects,
static pages) from a pool of keep-alive clients, every answer checked; the
host's resident memory (VmRSS) is printed every 20,000 requests.

    python3 soak.py [--requests N] [--every N] [--clients N] [--threads N]

Run through tests/soak/run-soak, which builds and sets the environment."""
import argparse
import http.client
import os
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import test_stress                                    # noqa: E402  the request mix
from hostrun import XoiHost                           # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--requests", type=int, default=200000)
    ap.add_argument("--every", type=int, default=20000)
    ap.add_argument("--clients", type=int, default=32)
    ap.add_argument("--threads", type=int, default=8)
    a = ap.parse_args()

    config = test_stress.Stress.config()
    config["server"]["threads"] = a.threads
    host = XoiHost(config, log_level="warn").start()
    lock = threading.Lock()
    state = {"next": 0, "done": 0, "wrong": 0, "first_wrong": None}
    marks = []
    t0 = time.monotonic()
    print("%10s %12s %9s %8s" % ("requests", "VmRSS kB", "seconds", "req/s"), flush=True)
    print("%10d %12d %9.1f %8s" % (0, host.rss_kib(), 0.0, "-"), flush=True)

    def client(n):
        c = None
        while True:
            with lock:
                i = state["next"]
                if i >= a.requests:
                    break
                state["next"] += 1
            if c is None:
                c = http.client.HTTPConnection("127.0.0.1", host.port, timeout=60)
            tag = "c%dr%d" % (n, i)
            method, path, headers, body, check, _ = test_stress.request_for(
                (n * 7 + i) % test_stress.KINDS, tag)
            try:
                c.request(method, path, body=body, headers=headers)
                r = c.getresponse()
                r.body = r.read()
                ok = check(r)
                if r.will_close:
                    c.close()
                    c = None
            except Exception as e:
                ok, r = False, e
                c.close()
                c = None
            with lock:
                state["done"] += 1
                if not ok:
                    state["wrong"] += 1
                    state["first_wrong"] = state["first_wrong"] or (tag, path, repr(r))
                d = state["done"]
                if d % a.every == 0:
                    kb = host.rss_kib()
                    el = time.monotonic() - t0
                    marks.append(kb)
                    print("%10d %12d %9.1f %8.0f" % (d, kb, el, d / el), flush=True)
        if c is not None:
            c.close()

    threads = [threading.Thread(target=client, args=(n,)) for n in range(a.clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    rc = host.stop(timeout=60)
    host.close()
    if len(marks) >= 2:
        print("growth from the first mark to the last: %+d kB (%+.1f%%), max %d kB"
              % (marks[-1] - marks[0], 100.0 * (marks[-1] - marks[0]) / marks[0], max(marks)))
    print("wrong answers: %d%s; host exit status %s"
          % (state["wrong"], " first: %r" % (state["first_wrong"],) if state["wrong"] else "", rc))
    return 0 if state["wrong"] == 0 and rc == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
