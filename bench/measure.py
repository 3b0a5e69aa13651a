#!/usr/bin/env python3
"""Runs one command and prints what it cost: "wall_s cpu_s peak_rss_kib exit_code".

Usage: measure.py OUT CMD...
The command's standard output and error go to the file OUT. Wall time is taken around the
fork and the wait; CPU time (user + system) and peak resident set size come from wait4() of
that one child, so they cover the command and the processes it waited for, nothing else the
caller ran before. Wrappers that exec (env, taskset) keep the same process and cost nothing.
"""
import os
import subprocess
import sys
import time


def main() -> int:
    if len(sys.argv) < 3:
        print("usage: measure.py OUT CMD...", file=sys.stderr)
        return 2
    with open(sys.argv[1], "wb") as out:
        start = time.monotonic()
        child = subprocess.Popen(sys.argv[2:], stdin=subprocess.DEVNULL, stdout=out,
                                 stderr=subprocess.STDOUT)
        _, status, usage = os.wait4(child.pid, 0)
        wall = time.monotonic() - start
    child.returncode = os.waitstatus_to_exitcode(status)
    cpu = usage.ru_utime + usage.ru_stime
    print(f"{wall:.4f} {cpu:.4f} {usage.ru_maxrss} {child.returncode}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
