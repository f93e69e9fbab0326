#!/bin/sh
# One run of the fill benchmark, printed as entries per second and as the
# ratio of each fill to the scalar fill on the C library's logf/atanf.
#   bench/fill_ratios.sh <build-dir>
set -eu
build=${1:-build}
json=$(mktemp)
trap 'rm -f "$json"' EXIT
"$build/bench/bench_fill" --benchmark_format=json --benchmark_out="$json" \
    --benchmark_out_format=json >/dev/null
/usr/bin/python3 - "$json" <<'PY'
import json, sys
runs = [b for b in json.load(open(sys.argv[1]))["benchmarks"] if "items_per_second" in b]
rate = {}
for b in runs:
    variant, n, nz = b["name"].split("/")[1:4]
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
print("ratios: entries per second over the scalar fill on the C library's logf/atanf")
PY
