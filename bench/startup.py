#!/usr/bin/python3
"""Start-up cost of the package and the command line, each command run many times in one go.

Usage:
    /usr/bin/python3 bench/startup.py [--repeat 15]

Times, best and median of --repeat runs of each, measured alternately so that
the machine's load falls on all of them alike:

* ``python3 -c pass``: the interpreter alone (the floor of everything below);
* ``import numpy``;
* ``import gravity_forward`` (numpy loads with the first mesh: "import, then a Mesh");
* ``python3 -m gravity_forward --help``, ``forward --help`` and ``invert --help`` (the parser of
  every subcommand; the requests load only when a subcommand runs), and ``./gravity-forward --help``;
* ``forward`` of a 50 x 50 x 10 model to .npy, through ``python3 -m`` and the wrapper.

Then the modules a plain import and a forward to .npy leave loaded among
matplotlib, xarray, pandas, scipy, dask and distributed (there should be none).
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = sys.executable
WRAPPER = os.path.join(HERE, "..", "gravity-forward")  # builds only when a source changed
HEAVY = ("matplotlib", "xarray", "pandas", "scipy", "dask", "distributed", "netCDF4", "vtk")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--repeat", type=int, default=15)
    args = ap.parse_args()
    env = dict(os.environ, PYTHONPATH=os.path.join(HERE, "..", "python"))
    with tempfile.TemporaryDirectory() as tmp:
        model = os.path.join(tmp, "model.npy")
        out = os.path.join(tmp, "data.npy")
        subprocess.run([PYTHON, "-c", "import numpy as np; m = np.zeros((10, 50, 50), np.float32); "
                        f"m[2:6, 20:30, 20:30] = 300; np.save({model!r}, m)"], check=True, env=env)
        cli = [PYTHON, "-m", "gravity_forward"]
        commands = {
            "python -c pass": [PYTHON, "-c", "pass"],
            "import numpy": [PYTHON, "-c", "import numpy"],
            "import gravity_forward": [PYTHON, "-c", "import gravity_forward"],
            "import, then a Mesh": [PYTHON, "-c", "import gravity_forward as gf; gf.Mesh(2, 2, 1, 1, 1, 1, 1)"],
            "--help": cli + ["--help"],
            "./gravity-forward --help": [WRAPPER, "--help"],
            "forward --help": cli + ["forward", "--help"],
            "invert --help": cli + ["invert", "--help"],
            "forward 50x50x10 -> .npy": cli + ["forward", "--cells", "50", "50", "10", "--size", "0.1",
                                                "--height", "0.05", "--model", model, "--out", out],
        }
        commands["./gravity-forward forward"] = [WRAPPER] + commands["forward 50x50x10 -> .npy"][3:]
        times = {name: [] for name in commands}
        for _ in range(args.repeat):
            for name, cmd in commands.items():
                t0 = time.perf_counter()
                subprocess.run(cmd, check=True, env=env, stdout=subprocess.DEVNULL)
                times[name].append(time.perf_counter() - t0)
        print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs; {args.repeat} runs each")
        print(f"{'command':28s} {'best s':>8s} {'median s':>9s}")
        for name, values in times.items():
            print(f"{name:28s} {min(values):8.3f} {statistics.median(values):9.3f}")
        probe = ("import sys, runpy; sys.argv = {argv!r}; "
                 "import gravity_forward\n"
                 "try:\n    runpy.run_module('gravity_forward', run_name='__main__')\n"
                 "except SystemExit:\n    pass\n"
                 "print(' '.join(sorted({{m.split('.')[0] for m in sys.modules}} & set({heavy!r}))) or 'none')")
        for what, argv in (("import gravity_forward", None),
                           ("forward to .npy", ["gravity_forward"] + commands["forward 50x50x10 -> .npy"][3:])):
            if argv is None:
                code = ("import sys, gravity_forward; print(' '.join(sorted({m.split('.')[0] for m in sys.modules} "
                        f"& set({HEAVY!r}))) or 'none')")
            else:
                code = probe.format(argv=argv, heavy=HEAVY)
            res = subprocess.run([PYTHON, "-c", code], check=True, env=env, capture_output=True, text=True)
            print(f"heavy modules after {what}: {res.stdout.strip().splitlines()[-1]}")


if __name__ == "__main__":
    main()
