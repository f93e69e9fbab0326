"""The machine's own bound for the Python benchmarks: runs of build/bench/peak_rate.

peak_rate (bench/peak_rate.cpp) runs a register-only multiply-add loop with
the products' tiles on k threads and prints its rate; the ratio of its rates
on k threads and on one is the speed-up this machine gives code that never
waits for memory, which the benchmarks set the products' speed-ups beside.
"""
import os
import re
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))


def find_program(path=None):
    """The peak program: ``path``, else beside the library in use, else build/bench; None if none is built."""
    if path:
        return path if os.access(path, os.X_OK) else None
    lib = os.environ.get("GRAVITY_FORWARD_LIBRARY")
    for base in ([os.path.dirname(os.path.abspath(lib))] if lib else []) + [os.path.join(HERE, "..", "build")]:
        candidate = os.path.join(base, "bench", "peak_rate")
        if os.access(candidate, os.X_OK):
            return candidate
    return None


def rate(program, threads, seconds=1.0, width=None):
    """(width and tile, G multiply-adds per second) of the peak loop on ``threads`` threads."""
    command = [program, "--threads", str(threads), "--seconds", str(seconds)]
    if width:
        command += ["--width", width]
    line = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    found = re.search(r"width (\w+) tile (\S+) .* rate ([0-9.]+) G", line)
    if found is None:
        raise RuntimeError(f"unexpected output of {program}: {line!r}")
    return f"{found.group(1)}, tile {found.group(2)}", float(found.group(3))
