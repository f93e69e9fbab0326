"""Hand-written mutants of the Python package, each run against the tests that should catch it.

A mutant is a plausible fault written as one text replacement in one file:
``dict(id, file, old, new, tests)``, ``file`` under ``python/gravity_forward``,
``old`` occurring exactly once (checked before anything runs), ``tests`` the
test files of its area. Each mutant is applied in a copy of the tree (the
build folder linked, never rebuilt), the tests run with ``-x``, and the copy
restored; the tree itself is never touched. A mutant that the tests pass is
a survivor: a real fault the tests miss, or an equivalent mutant (one that
changes no result a user can see).

Run: /usr/bin/python3 tools/mutants.py tools/mutants_round2.py [--slots 4] [--only ID,ID] [--full]
     [--lib build/] [--out results.jsonl]
``--full`` runs the whole Python suite for each mutant instead of its area's
files (to confirm a survivor passes every test); ``--lib`` points
GRAVITY_FORWARD_LIBRARY at another build; mutants marked ``heavy`` (one that
would allocate gigabytes) run only with ``--heavy``. Results are JSON lines, one per
mutant; a line per mutant is printed as it finishes.
"""
import argparse, importlib.util, json, os, queue, shutil, subprocess, sys, tempfile, threading, time
SRC = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WORK = tempfile.mkdtemp(prefix="mutants.")
ap = argparse.ArgumentParser()
ap.add_argument("module"); ap.add_argument("--full", action="store_true"); ap.add_argument("--slots", type=int, default=4)
ap.add_argument("--only", default=""); ap.add_argument("--prefix", default="slot"); ap.add_argument("--out", default=None); ap.add_argument("--lib", default=None)
ap.add_argument("--heavy", action="store_true", help="also the mutants marked heavy (they may take the memory)")
a = ap.parse_args()
module_spec = importlib.util.spec_from_file_location("m", a.module); m = importlib.util.module_from_spec(module_spec); module_spec.loader.exec_module(m)
muts = [x for x in m.MUTANTS if a.heavy or not x.get("heavy")]
if a.only:
    keep = set(a.only.split(",")); muts = [x for x in muts if x["id"] in keep]
out = a.out or ("mutants-full.jsonl" if a.full else "mutants.jsonl")

def make_slot(k):
    d = os.path.join(WORK, f"{a.prefix}{k}")
    if os.path.exists(d):
        shutil.rmtree(d)
    shutil.copytree(SRC, d, symlinks=True, ignore=lambda dd, names: [n for n in names if (dd == SRC and (n == ".git" or n.startswith("build"))) or n == "__pycache__"])
    os.symlink(SRC + "/build", d + "/build")
    return d

# Check every mutant applies once.
for x in muts:
    text = open(os.path.join(SRC, "python/gravity_forward", x["file"])).read()
    n = text.count(x["old"])
    if n != 1:
        print("BAD", x["id"], "occurs", n, "times"); sys.exit(1)

q = queue.Queue()
for x in muts:
    q.put(x)
lock = threading.Lock()

def work(k):
    d = make_slot(k)
    while True:
        try:
            x = q.get_nowait()
        except queue.Empty:
            return
        path = os.path.join(d, "python/gravity_forward", x["file"])
        orig = open(path).read()
        open(path, "w").write(orig.replace(x["old"], x["new"]))
        tests = ["tests/"] if a.full else x["tests"]
        t0 = time.time()
        env = dict(os.environ, PYTHONPATH=".", PYTHONDONTWRITEBYTECODE="1")
        if a.lib:
            env["GRAVITY_FORWARD_LIBRARY"] = a.lib
        r = subprocess.run(["/usr/bin/python3", "-m", "pytest", "-q", "-x", "-p", "no:cacheprovider", *tests],
                           cwd=d + "/python", env=env, capture_output=True, text=True, timeout=1500)
        open(path, "w").write(orig)
        lines = [l for l in r.stdout.splitlines() if l.startswith("FAILED") or l.startswith("ERROR")]
        res = dict(id=x["id"], file=x["file"], rc=r.returncode, killed=r.returncode != 0, secs=round(time.time() - t0, 1),
                   first=lines[:1], tail=r.stdout.strip().splitlines()[-1:] if r.stdout.strip() else r.stderr[-300:])
        with lock:
            with open(out, "a") as f:
                f.write(json.dumps(res) + "\n")
            print(("KILLED " if res["killed"] else "SURVIVED ") + x["id"], res["secs"], res["first"] or res["tail"], flush=True)

ts = [threading.Thread(target=work, args=(k,)) for k in range(a.slots)]
for t in ts: t.start()
for t in ts: t.join()
shutil.rmtree(WORK, ignore_errors=True)
