#!/bin/sh
# One run of the fill benchmark, printed as entries per second and as the
# ratio of each fill to the scalar fill on the C library's logf/atanf.
# Every variant is measured `reps` times (default 5) in random order within
# the run, and the medians are compared, so that a load change on a shared
# machine does not fall on one variant only.
#   bench/fill_ratios.sh <build-dir> [reps]
set -eu
build=${1:-build}
reps=${2:-5}
json=$(mktemp)
trap 'rm -f "$json"' EXIT
"$build/bench/bench_fill" --benchmark_format=json --benchmark_out="$json" \
    --benchmark_out_format=json --benchmark_repetitions="$reps" \
    --benchmark_enable_random_interleaving=true >/dev/null
/usr/bin/python3 - "$json" "$reps" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
reps = int(sys.argv[2])
if reps > 1:
    runs = [b for b in runs if b.get("aggregate_name") == "median"]
runs = [b for b in runs if "items_per_second" in b]
rate = {}
for b in runs:
    variant, n, nz = b["run_name"].split("/")[1:4]
    rate[(variant, f"{n}x{n}x{nz}")] = b["items_per_second"]
meshes = sorted({m for _, m in rate}, key=lambda m: int(m.split("x")[0]))
variants = ["libm_scalar", "scalar", "sse2", "avx2", "avx512"]
print(f"{'fill':<12}" + "".join(f"{m:>28}" for m in meshes))
for v in variants:
    cells = []
    for m in meshes:
        if (v, m) in rate:
            r = rate[(v, m)]
            cells.append(f"{r / 1e6:10.2f} M/s  x{r / rate[('libm_scalar', m)]:7.2f}")
        else:
            cells.append(f"{'n/a':>28}")
    print(f"{v:<12}" + "".join(f"{c:>28}" for c in cells))
print(f"ratios: median entries per second of {reps} interleaved repetitions over the"
      " scalar fill on the C library's logf/atanf")
PY
