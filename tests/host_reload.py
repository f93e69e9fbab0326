"""The library from a Python host, standard library only (ctypes).

    host_reload.py <path to the shared library> [cycles]

Checks, each in a fresh interpreter so that its output can be watched:
  - fresh processes, each with its own handle, give bit-identical results;
  - one process that loads, uses and unloads the library many times gets
    the same bits every cycle, and the library is really gone after each
    unload;
  - a thread pool running many forward products at once on one shared
    kernel table and model, each into its own data vector, reproduces the
    serial bits (ctypes releases the interpreter lock during the calls);
  - the library prints nothing: a child's only output is its own report.
"""
import concurrent.futures
import ctypes
import hashlib
import os
import struct
import subprocess
import sys

from host_test import PROTOTYPES  # the nine prototypes, declared once beside this script

NX, NY, NZ = 6, 5, 3
TABLE = (2 * NX - 1) * (2 * NY - 1) * NZ
ROWS, COLS = NX * NY, NX * NY * NZ

def load(path):
    lib = ctypes.CDLL(path, mode=os.RTLD_NOW | os.RTLD_LOCAL)
    for name, (result, args) in PROTOTYPES.items():
        fn = getattr(lib, name)
        fn.restype = result
        fn.argtypes = args
    if lib.test_function(21) != 42:
        raise SystemExit("test_function(21) is not 42: prototypes do not match")
    return lib


def unload(lib, path):
    import _ctypes

    _ctypes.dlclose(lib._handle)
    try:
        ctypes.CDLL(path, mode=os.RTLD_NOW | os.RTLD_NOLOAD)
    except OSError:
        return
    raise SystemExit("library still loaded after dlclose")


def floats(values):
    return (ctypes.c_float * len(values))(*values)


def model_values():
    return [float((c * 7) % 13) * 25.0 - 100.0 for c in range(COLS)]


def workload(lib):
    """Every export once or more; returns the digest of all result bits."""
    out = []
    for v in (21, 0, -5, 1073741823, 1073741824, 2147483647, -2147483648):
        out.append(struct.pack("<i", lib.test_function(v)))
    prisms = [
        (0, 0, -1.5, 0.5, -0.5, 0.5, -0.5, 0.5, -0.5),
        (2, 0.3, 0.2, 0.5, -0.5, 0.5, -0.5, 0.5, -0.5),
        (0, 0, -0.5, 0.5, -0.5, 0.5, -0.5, 0.5, -0.5),
        (0.1, -0.7, 0.3, 1.25, -0.75, 0.4, -0.6, 2.0, 0.125),
        (0, 0, 0, 0, 0, 0, 0, 0, 0),
    ]
    for p in prisms:
        vals = [
            lib.gbox1(p[0], p[1], p[2], p[3], p[5], p[7]),
            lib.gbox2(p[0], p[1], p[2], p[4], p[3], p[5], p[7]),
            lib.gbox3(p[0], p[1], p[2], p[4], p[3], p[6], p[5], p[7]),
            lib.gbox4(*p),
        ]
        out.append(struct.pack("<4f", *vals))
    for i in range(-2, 3):
        out.append(struct.pack("<f", lib.gbox5_va(i, 1 - i, 0, NX, NY, NZ, 1, 1, 1, 1)))
    table = (ctypes.c_float * TABLE)()
    lib.forward_va(table, NX, NY, NZ, 0.1, 0.1, 0.05, 0.05)
    out.append(bytes(table))
    for row in range(0, ROWS, 7):
        for col in range(0, COLS, 11):
            out.append(struct.pack("<f", lib.getAij(row, col, table, NX, NY, NZ)))
    data = (ctypes.c_float * ROWS)()
    lib.AplusS(table, floats(model_values()), data, NX, NY, NZ)
    out.append(bytes(data))
    return hashlib.sha256(b"".join(out)).hexdigest()


def thread_pool(lib, tasks=64, workers=8):
    """Many forward products at once on one table and one model."""
    table = (ctypes.c_float * TABLE)()
    lib.forward_va(table, NX, NY, NZ, 0.1, 0.1, 0.05, 0.05)
    model = floats(model_values())
    alone = (ctypes.c_float * ROWS)()
    lib.AplusS(table, model, alone, NX, NY, NZ)

    def one(_):
        data = (ctypes.c_float * ROWS)()
        lib.AplusS(table, model, data, NX, NY, NZ)
        return bytes(data)

    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        results = list(pool.map(one, range(tasks)))
    if any(r != bytes(alone) for r in results):
        raise SystemExit("a concurrent forward product differs from the lone call")
    return tasks, workers


def child(path, mode, cycles):
    if mode == "once":
        lib = load(path)
        print(workload(lib))
        return
    first = None
    for _ in range(cycles):
        lib = load(path)
        digest = workload(lib)
        if first is None:
            first = digest
        elif digest != first:
            raise SystemExit("results changed after unloading and loading again")
        unload(lib, path)
        del lib
    lib = load(path)
    tasks, workers = thread_pool(lib)
    print(first)
    print("threads %d tasks %d" % (workers, tasks))


def run_child(path, mode, cycles):
    proc = subprocess.run(
        [sys.executable, __file__, path, str(cycles), mode],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        check=False,
    )
    if proc.returncode != 0 or proc.stderr:
        raise SystemExit(
            "child %s failed (status %d): %s"
            % (mode, proc.returncode, proc.stderr.decode(errors="replace"))
        )
    return proc.stdout.decode().splitlines()


def main():
    path = os.path.abspath(sys.argv[1])
    cycles = int(sys.argv[2]) if len(sys.argv) > 2 else 50
    if len(sys.argv) > 3:
        child(path, sys.argv[3], cycles)
        return
    processes = 4
    digests = set()
    for _ in range(processes):
        lines = run_child(path, "once", cycles)
        if len(lines) != 1:
            raise SystemExit("unexpected output from the library: %r" % lines)
        digests.add(lines[0])
    lines = run_child(path, "cycles", cycles)
    if len(lines) != 2:
        raise SystemExit("unexpected output from the library: %r" % lines)
    digests.add(lines[0])
    if len(digests) != 1:
        raise SystemExit("processes and reload cycles disagree: %r" % sorted(digests))
    print(
        "%d fresh processes and %d load/unload cycles agree (%s); %s"
        % (processes, cycles, digests.pop()[:16], lines[1])
    )


if __name__ == "__main__":
    main()
