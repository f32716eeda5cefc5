#!/usr/bin/env python3
"""Sums a callgrind output file by object.

    cgsum.py FILE TXNS [--top N] [--json]

Prints the instructions per transaction: the total, the self cost of each
object (what ran inside it), and the inclusive cost of the calls that cross
from one object into another.  With --top N it also lists the N costliest
functions of quorvane.so and of the executable (the host core and the
driver).  --json prints one JSON object instead, for bench/callgrind.
"""

import json
import os
import re
import sys
from collections import defaultdict

COST = re.compile(r"^[0-9+\-*]")
NAMED = re.compile(r"^\((\d+)\)(?: (.*))?$")


def short(ob, fn=""):
    base = os.path.basename(ob)
    if base.startswith("libmodsecurity"):
        return "libmodsecurity"
    if base.startswith("libc.so"):
        return "libc"
    if base.startswith("libstdc++"):
        return "libstdc++"
    if base.startswith("ld-linux"):
        return "ld.so"
    if base == "quorvane.so":
        return "quorvane.so"
    if base.startswith("qv_bench_path"):
        # The executable holds the host core, the driver, and copies of
        # library templates that the engine's calls bind to.
        if "xoi::" in fn or "xo_" in fn:
            return "host core"
        if "(anonymous namespace)::Raw" in fn or "(anonymous namespace)::Module" in fn \
                or fn.startswith("qv_measured") or fn == "main":
            return "driver"
        return "executable"
    return base


def parse(path):
    names = {"ob": {}, "fn": {}}
    self_cost = defaultdict(int)          # (ob, fn) -> Ir
    edges = defaultdict(int)              # (caller ob, callee ob) -> Ir, inclusive
    summary = 0
    ob = fn = None
    cob = cfn = None
    in_call = False

    def name(kind, text):
        m = NAMED.match(text)
        if not m:
            return text
        ident, label = m.group(1), m.group(2)
        table = names["ob" if kind in ("ob", "cob") else "fn"]
        if label is not None:
            table[ident] = label
        return table.get(ident, text)

    with open(path, errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                continue
            if COST.match(line):
                parts = line.split()
                ir = int(parts[1]) if len(parts) > 1 else 0
                if in_call:
                    if ob != cob:
                        edges[(ob, cob)] += ir
                    in_call = False
                    cob = cfn = None
                else:
                    self_cost[(ob, fn)] += ir
                continue
            if line.startswith(("summary:", "totals:")):
                summary = max(summary, int(line.split()[1]))
                continue
            key, _, val = line.partition("=")
            if key == "ob":
                ob = name("ob", val)
            elif key == "fn":
                fn = name("fn", val)
                cob = cfn = None
            elif key == "cob":
                cob = name("cob", val)
            elif key == "cfn":
                cfn = name("cfn", val)
            elif key == "calls":
                in_call = True
                if cob is None:
                    cob = ob
    return summary, self_cost, edges


def main():
    args = sys.argv[1:]
    top = 0
    as_json = False
    if "--top" in args:
        i = args.index("--top")
        top = int(args[i + 1])
        del args[i:i + 2]
    if "--json" in args:
        args.remove("--json")
        as_json = True
    if len(args) != 2:
        sys.exit(__doc__)
    path, txns = args[0], int(args[1])
    summary, self_cost, edges = parse(path)

    by_ob = defaultdict(int)
    for (ob, fn), ir in self_cost.items():
        by_ob[short(ob, fn)] += ir
    cross = defaultdict(int)
    for (a, b), ir in edges.items():
        sa, sb = os.path.basename(a), os.path.basename(b)
        cross[(short(a) if sa != "qv_bench_path" else "executable",
               short(b) if sb != "qv_bench_path" else "executable")] += ir

    def per(ir):
        return ir / txns if txns else 0.0

    if as_json:
        out = {
            "total": per(summary),
            "self": {k: per(v) for k, v in by_ob.items()},
            "calls": {"%s>%s" % k: per(v) for k, v in cross.items()},
        }
        print(json.dumps(out))
        return

    print("instructions per transaction: %.0f" % per(summary))
    print("self cost by object:")
    for ob, ir in sorted(by_ob.items(), key=lambda x: -x[1]):
        print("  %-16s %12.0f  %7s" % (ob, per(ir),
                                        "%.2f%%" % (100.0 * ir / summary) if summary else "-"))
    print("calls across objects (inclusive):")
    for (a, b), ir in sorted(cross.items(), key=lambda x: -x[1]):
        if a in ("quorvane.so", "executable") or b in ("quorvane.so", "executable"):
            print("  %-14s -> %-16s %12.0f" % (a, b, per(ir)))
    if top:
        for want in ("quorvane.so", "host core"):
            rows = [(fn, ir) for (ob, fn), ir in self_cost.items()
                    if short(ob, fn) == want]
            rows.sort(key=lambda x: -x[1])
            if not rows:
                continue
            print("costliest functions in %s (self):" % want)
            for fn, ir in rows[:top]:
                print("  %10.0f  %s" % (per(ir), fn[:110]))


if __name__ == "__main__":
    main()
