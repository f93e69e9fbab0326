#!/usr/bin/python3
"""Run bench_forward_product once and print its results as ratios.

Usage: bench/forward_product_ratios.py [path/to/bench_forward_product] [extra benchmark args]
e.g.   bench/forward_product_ratios.py build/bench/bench_forward_product \
           --benchmark_repetitions=3 --benchmark_report_aggregates_only=true

Every figure comes from the one run: elements per second (one multiply and
one add per matrix element) of the literal path, of the vector path at each
width and of one-thread dense sgemv; the vector path as a multiple of the
literal path, as a share of the core's peak of separate multiplies and adds
at the same width (measured by the peak/<width> benchmarks: independent
register-only multiplies and adds, no memory traffic), and against sgemv;
for models with zero cells, the time of each model as a ratio to the dense
model on the same mesh; and the time of the dense model with zero detection
against the same kernel without it.
"""
import json
import os
import subprocess
import sys

WIDTHS = ["sse2", "avx2", "avx512"]


def short_name(name):
    """The benchmark's name without the run settings that the library appends."""
    for setting in ("/iterations", "/min_time"):
        name = name.split(setting)[0]
    return name


def run(binary, extra):
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    out = subprocess.run([binary, "--benchmark_format=json"] + extra, env=env, check=True,
                         stdout=subprocess.PIPE, text=True).stdout
    results = {}
    # With repetitions, the median of each benchmark stands for it.
    for b in json.loads(out)["benchmarks"]:
        if b.get("error_occurred"):
            continue
        name = short_name(b["name"])
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") != "median":
                continue
            name = short_name(b["run_name"])
        results[name] = b
    return results


def rate(results, name):
    b = results.get(name)
    return b["elements"] if b else None


def fmt(x, pattern):
    return format(x, pattern) if x is not None else "-"


def cpu_description():
    """Vendor, model name, family and model of this CPU, from /proc/cpuinfo."""
    fields = {}
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if not line.strip():
                    break
                key, _, value = line.partition(":")
                fields[key.strip()] = value.strip()
    except OSError:
        return "unknown CPU"
    return "%s, %s (family %s, model %s)" % (fields.get("vendor_id", "?"), fields.get("model name", "?"),
                                             fields.get("cpu family", "?"), fields.get("model", "?"))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    binary = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        here, "..", "build", "bench", "bench_forward_product")
    results = run(binary, sys.argv[2:])

    peaks = {w: rate(results, "peak/" + w) for w in WIDTHS}
    widths = [w for w in WIDTHS if peaks[w]]
    print("CPU: " + cpu_description())
    print("Peak of separate mul + add, elements/s (1 mul + 1 add per lane): " +
          ", ".join("%s %.2fG" % (w, peaks[w] / 1e9) for w in widths))
    print()
    meshes = []
    for name in results:
        if name.startswith("literal/"):
            meshes.append(name.split("/", 1)[1])

    # Each width against its own peak, the product and the peak loop timed
    # alternately (share_<width>/<mesh>): the figure that shows a regression
    # of any width on any vendor's CPU, steady under the load of a shared
    # machine. The "% peak" columns further below divide rates measured at
    # different moments instead.
    print("Share of each width's peak of separate mul + add, %, the product and the peak loop "
          "called alternately (median of the pairs):")
    share_rows = []
    for mesh in meshes:
        row = [mesh]
        for w in widths:
            b = results.get("share_%s/%s" % (w, mesh))
            row.append(fmt(100 * b["share"] if b else None, ".0f"))
        share_rows.append(row)
    print_table(["mesh"] + [w + " % peak" for w in widths], share_rows)
    print()

    head = ["mesh", "literal G/s"]
    for w in widths:
        head += [w + " G/s", w + " x literal", w + " % peak"]
    head += ["sgemv G/s", widths[-1] + " / sgemv", "table MB", "dense MB"]
    rows = []
    for mesh in meshes:
        lit = rate(results, "literal/" + mesh)
        row = [mesh, fmt(lit / 1e9 if lit else None, ".3f")]
        for w in widths:
            v = rate(results, "vector_%s/%s" % (w, mesh))
            row += [fmt(v / 1e9 if v else None, ".2f"),
                    fmt(v / lit if v and lit else None, ".0f"),
                    fmt(100 * v / peaks[w] if v else None, ".0f")]
        sg = rate(results, "sgemv/" + mesh)
        best = rate(results, "vector_%s/%s" % (widths[-1], mesh))
        table_bytes = results["vector_%s/%s" % (widths[-1], mesh)]["bytes"]
        dense_bytes = results.get("sgemv/" + mesh, {}).get("bytes")
        nx, ny, nz = (int(v) for v in mesh.split("x"))
        dense_bytes = dense_bytes or float(nx * ny) * nx * ny * nz * 4
        row += [fmt(sg / 1e9 if sg else None, ".2f"),
                fmt(best / sg if sg and best else None, ".1f"),
                "%.2f" % (table_bytes / 1e6), "%.0f" % (dense_bytes / 1e6)]
        rows.append(row)
    print_table(head, rows)

    sparse = [n for n in results if n.startswith("zeros/")]
    if sparse:
        print()
        print("Models with zero cells, widest width: time of the dense model / time of this model "
              "(the two called alternately, median times)")
        by_mesh = {}
        for n in sparse:
            _, mesh, kind = n.split("/")
            by_mesh.setdefault(mesh, {})[kind] = results[n]
        kinds = []
        for mesh in by_mesh:
            for k in by_mesh[mesh]:
                if k not in kinds:
                    kinds.append(k)
        head = ["mesh", "dense ms"] + kinds
        rows = []
        for mesh, runs in by_mesh.items():
            dense_ms = sorted(b["dense_ms"] for b in runs.values())[len(runs) // 2]
            rows.append([mesh, "%.3f" % dense_ms] +
                        [fmt(runs[k]["ratio"] if k in runs else None, ".1f") for k in kinds])
        print_table(head, rows)
    cost = [(n.split("/", 1)[1], results[n]) for n in results if n.startswith("detection/")]
    if cost:
        print()
        print("Dense model, product with zero detection (as AplusS runs it) / the same kernel "
              "with every column computed and no detection, called alternately (median times):")
        print_table(["mesh", "detect ms", "every column ms", "time ratio"],
                    [[mesh, "%.3f" % b["detect_ms"], "%.3f" % b["every_column_ms"],
                      "%.3f" % b["ratio"]] for mesh, b in cost])

def print_table(head, rows):
    widths = [max(len(str(r[i])) for r in [head] + rows) for i in range(len(head))]
    line = lambda r: "| " + " | ".join(str(c).rjust(w) for c, w in zip(r, widths)) + " |"
    print(line(head))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in rows:
        print(line(r))


if __name__ == "__main__":
    main()
