#!/usr/bin/python3
"""Sums up a fast trainer's progress lines (BENCH_VERBOSE=2 of bench_large,
BENCH_FAST_VERBOSE=1 of bench_fast) per refresh interval.

    bench/actions.py LOG [GROUP]

One line per GROUP refreshes (default 20): the iteration reached, adds,
deletes and re-estimates, the sum of the surrogate's predicted gains, the
rise of the exact log marginal likelihood over those refreshes, the model
size at the end, how many adds brought back a candidate deleted before
(re-adds), the joint re-estimation steps and how many refreshes took their
steps back. Then the totals.
"""
import re
import sys

ACTION = re.compile(r"^iteration (\d+): (add|re-estimate|delete) (\d+), (\d+) in the model, gain ([-0-9.e+]+)")
REFRESH = re.compile(r"^iteration (\d+): refresh, (\d+) in the model, "
                     r"log marginal likelihood ([-0-9.e+]+)")
JOINT = re.compile(r"^joint re-estimate: (\d+) Newton steps")
BACK = re.compile(r"^the steps since the last refresh lowered")


def main():
    path = sys.argv[1]
    group = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    deleted = set()
    total = dict(add=0, delete=0, reestimate=0, gain=0.0, readd=0, back=0, refreshes=0, joint=0)
    part = dict(add=0, delete=0, reestimate=0, gain=0.0, readd=0, back=0, refreshes=0, joint=0)
    first = None
    last = None
    start = None
    print("%9s %6s %6s %6s %6s %10s %10s %5s %6s %5s" % ("iteration", "adds", "dels", "re-est", "joint",
                                                         "pred.gain", "exact rise", "M", "re-add", "back"))
    with open(path) as f:
        for line in f:
            m = ACTION.match(line)
            if m:
                kind, j, gain = m.group(2), int(m.group(3)), float(m.group(5))
                key = "reestimate" if kind == "re-estimate" else kind
                part[key] += 1
                part["gain"] += gain
                if kind == "add" and j in deleted:
                    part["readd"] += 1
                if kind == "delete":
                    deleted.add(j)
                continue
            if JOINT.match(line):
                part["joint"] += 1
                continue
            if BACK.match(line):
                part["back"] += 1
                continue
            m = REFRESH.match(line)
            if not m:
                continue
            value = float(m.group(3))
            if first is None:
                first = value
                start = value
            last = value
            part["refreshes"] += 1
            if part["refreshes"] >= group:
                print("%9s %6d %6d %6d %6d %10.3f %10.3f %5s %6d %5d" % (m.group(1), part["add"], part["delete"],
                                                                    part["reestimate"], part["joint"],
                                                                    part["gain"], value - start,
                                                                    m.group(2), part["readd"], part["back"]))
                for k in part:
                    total[k] += part[k]
                    part[k] = 0 if k != "gain" else 0.0
                start = value
    for k in part:
        total[k] += part[k]
    if first is not None:
        print("total: %d adds (%d re-adds), %d deletes, %d re-estimates, %d joint steps, predicted gains %.3f, "
              "exact rise %.3f, %d refreshes, %d taken back" % (total["add"], total["readd"], total["delete"],
                                                                total["reestimate"], total["joint"], total["gain"],
                                                                last - first, total["refreshes"], total["back"]))


if __name__ == "__main__":
    main()
