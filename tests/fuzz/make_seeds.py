"""Writes the seed corpora of the fuzz harnesses (run once; the seeds are
committed). Each seed spells out its case in the harness's input format:
a tag byte per float (0: special value, 1: quarter integer, else raw bits),
a tag byte per count (below 224: small value, else a value near the 32-bit
limits)."""
import os
import random
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def q(v):  # a float that is a multiple of 0.25 in [-32, 31.75]
    return bytes([1, int(v * 4) & 0xFF])


def special(index):  # entry `index` of the harness's table of special values
    return bytes([4 * index])


def raw(v):
    return bytes([2]) + struct.pack("<f", v)


def word(v):
    return struct.pack("<i", v)


INF, NINF, NAN, SNAN, MAX, DENORM = special(6), special(7), special(8), special(10), special(11), special(15)


def prism_seeds():
    cube = [q(0.5), q(-0.5)] * 3
    cell = word(0) + word(0) + word(0) + q(1) + q(1) + q(1) + q(1) + word(5) + word(-3) + word(9)
    yield "unit_cube_above", q(0) + q(0) + q(-1.5) + b"".join(cube) + cell + word(21)
    yield "unit_cube_below", q(0) + q(0) + q(1.5) + b"".join(cube) + cell + word(1073741824)
    yield "point_on_top_face", q(0) + q(0) + q(-0.5) + b"".join(cube) + cell + word(-5)
    yield "beside_cube", q(2) + q(0.25) + q(0.25) + b"".join(cube) + cell + word(2147483647)
    yield "far_cube", q(0) + q(0) + q(-1.5) + q(10.5) + q(9.5) + b"".join(cube[2:]) + cell
    yield "corner_at_point", q(0) * 3 + q(0) * 6 + cell
    yield "infinite_bounds", q(0) + q(0) + q(-1.5) + INF + NINF + q(0.5) + q(-0.5) + MAX + DENORM
    yield "nan_point", NAN + q(0) + q(0) + b"".join(cube) + cell
    yield "signalling_nan", q(0) + SNAN + q(0) + b"".join(cube)
    yield "signed_zeros", special(1) + special(0) + special(1) + special(0) * 2 + special(1) * 2 + q(1) + q(-1)
    yield "log_of_zero", q(0) + q(0) + q(0) + raw(0.001) + raw(-0.001) + raw(4096.0) + raw(4095.0) + raw(0.001) + raw(-0.001)
    rng = random.Random(6)
    yield "raw_bits", b"".join(raw(rng.uniform(-5, 5)) for _ in range(9)) + cell
    yield "cell_far_offsets", q(0) * 9 + word(3072) + word(0) + word(0) + q(1) * 4 + word(-1) * 3
    yield "cell_extreme_ints", q(0) * 9 + word(-2**31) + word(2**31 - 1) + word(-1) + raw(1e30) + raw(1e-30) + INF + NAN


def count(v, lo):
    return bytes([v - lo])


def big(index):
    return bytes([224 + index])


def mesh(nx, ny, nz):
    return bytes([nx + 2, ny + 2, nz + 2])


def sensitivity_seeds():
    rng = random.Random(5)
    geometry = q(1) * 3 + q(1)
    tenth = raw(0.1) * 3 + raw(0.05)

    def reals(n, pool):
        return b"".join(rng.choice(pool) for _ in range(n))

    pool = [q(1), q(-1), q(2), q(0.5), special(0), special(1), INF, NINF, NAN, raw(1e8), raw(-1e8), raw(3.5)]
    lookups = bytes([4]) + bytes([0, 2, 0, 2, 0, 5, 0, 7, 0, 3, 0, 13, 201, 1, 0, 0])
    for name, (nx, ny, nz) in {"one_cell": (1, 1, 1), "mesh_3x2x2": (3, 2, 2), "mesh_2x1x1": (2, 1, 1),
                               "mesh_2x2x2": (2, 2, 2), "column_1x1x3": (1, 1, 3), "mesh_6x5x4": (6, 5, 4)}.items():
        n_table = (2 * nx - 1) * (2 * ny - 1) * nz
        n_model = nx * ny * nz
        yield name + "_filled", mesh(nx, ny, nz) + bytes([0x10]) + tenth + geometry + lookups + bytes([0]) + reals(n_model, pool)
        yield name + "_random_table", mesh(nx, ny, nz) + bytes([0]) + tenth + reals(n_table, pool) + lookups + bytes([0]) + reals(n_model, pool)
        yield name + "_aliased", mesh(nx, ny, nz) + bytes([0x10]) + geometry + geometry + lookups + bytes([0x08]) + reals(n_model, pool)
    yield "no_layer", mesh(3, 2, 0) + bytes([0]) + geometry + lookups + bytes([0])
    yield "negative_layer", mesh(2, 2, -2) + bytes([0]) + geometry + lookups + bytes([0])
    yield "no_row", mesh(0, 3, 2) + bytes([0]) + geometry + lookups + bytes([0])
    yield "negative_counts", mesh(-1, -2, -1) + bytes([0]) + geometry + lookups + bytes([0])
    yield "null_table", mesh(3, 2, 2) + bytes([1]) + lookups + bytes([0]) + reals(12, pool)
    yield "null_model", mesh(3, 2, 2) + bytes([0x10]) + geometry + geometry + lookups + bytes([1])
    yield "null_data", mesh(3, 2, 2) + bytes([0x10]) + geometry + geometry + lookups + bytes([2])
    yield "huge_layers", bytes([3, 3]) + big(12) + bytes([0]) + geometry + lookups + bytes([0])
    yield "huge_rows", big(6) + big(6) + bytes([3]) + bytes([0]) + geometry + lookups + bytes([0])
    yield "table_overflow", big(7) + big(7) + bytes([3]) + bytes([0]) + geometry + lookups + bytes([0])
    yield "half_range_ny", bytes([3]) + big(9) + bytes([3]) + bytes([0]) + geometry + lookups + bytes([0])
    yield "int_min_counts", big(0) + big(1) + big(0) + bytes([0]) + geometry + lookups + bytes([0])
    # Counts whose product nx * ny wraps to a non-zero int (3 * 1431655766 = 2^32 + 2).
    yield "rows_wrap_to_two", bytes([5]) + big(13) + bytes([2]) + bytes([0]) + geometry + lookups + bytes([0])
    yield "rows_wrap_to_two_one_layer", bytes([5]) + big(13) + bytes([3]) + bytes([0]) + geometry + lookups + bytes([0])

    # Wide meshes (the harness fuzz_sensitivity_wide; they keep the mode bit
    # 0x20): nx from two bytes, ny and nz 1 + (count & 1).
    def wide(nx, ny, nz, palette, run_scale=8):
        counts = bytes([2, ny - 1 + 2, nz - 1 + 2])
        return (counts + bytes([0x20]) + struct.pack("<H", nx - 1) + geometry + b"".join(palette)
                + word(12345) + lookups + bytes([0, run_scale, 0, 7]))

    ones = [q(1)] * 8
    mixed = [q(1), q(-1), q(0.5), special(0), special(1), raw(3.5), raw(1e8), raw(-1e8)]
    with_inf = [q(1), q(0.25), INF, q(2), q(1), q(1), q(-0.75), q(1)]
    # 64 columns per chunk with a finite table: every row came out +0.0.
    yield "wide_4033x2x2_ones", wide(4033, 2, 2, ones)
    yield "wide_4064x1x2_mixed", wide(4064, 1, 2, mixed, 200)
    yield "wide_4096x2x1_mixed", wide(4096, 2, 1, mixed, 3)
    yield "wide_4097x1x1_beyond_line_buffer", wide(4097, 1, 1, mixed)
    yield "wide_8200x1x1_widest", wide(8200, 1, 1, mixed, 100)
    yield "wide_4033x1x2_infinite_entry", wide(4033, 1, 2, with_inf)
    yield "wide_129x2x2_two_columns_per_chunk", wide(129, 2, 2, mixed, 2)
    yield "wild_indices", mesh(3, 2, 2) + bytes([0x10]) + geometry + geometry + bytes([6]) + bytes([240, 1, 2, 3, 4, 0, 5, 233, 0x80, 0, 0, 0x80, 0, 0, 250, 0xff, 0xff, 0xff, 0x7f, 0, 1, 0, 1]) + bytes([0]) + reals(12, pool)


def accurate_seeds():
    # Counts as read by count(-2, 9 / 12); a mode byte (bit 0 alone: NULL table;
    # bits 1-3: dx, dy, dz as any float instead of a power of two times a
    # mantissa; bit 4: any height; bit 5: height 0; bit 6: a scale); then the
    # sizes, and bytes that pick the entries to check.
    rng = random.Random(7)

    def shape(e, m=0):
        return bytes([e + 30, m])

    def picks():
        return bytes(rng.randrange(256) for _ in range(3 * 48))

    one = shape(0)
    yield "cube_9x9x12", mesh(9, 9, 12) + bytes([0]) + one * 3 + one + picks()
    yield "plate_x_2e20_h0", mesh(9, 6, 5) + bytes([0x20]) + shape(-20) + one + one + one + picks()
    yield "plate_y_2e24", mesh(4, 9, 8) + bytes([0]) + one + shape(-24) + shape(2) + shape(-3) + picks()
    yield "film_z_2e30_h0", mesh(9, 9, 3) + bytes([0x20]) + one + one + shape(-30) + one + picks()
    yield "needle_x", mesh(3, 9, 9) + bytes([0x20]) + shape(10) + one + one + one + picks()
    yield "pillar", mesh(9, 9, 4) + bytes([0]) + shape(-12) + shape(-12) + shape(6) + shape(-13) + picks()
    yield "ribbon_xz", mesh(9, 5, 9) + bytes([0x20]) + shape(-25, 77) + one + shape(-9, 3) + one + picks()
    yield "scaled_odd", mesh(7, 3, 11) + bytes([0x40]) + shape(-2, 76) + shape(-1, 100) + shape(-4, 30) + shape(-3, 9) + raw(0.0066743) + picks()
    yield "null_table", mesh(3, 3, 3) + bytes([1]) + one * 4
    yield "nan_size", mesh(3, 2, 2) + bytes([2]) + NAN + one + one + one
    yield "infinite_height", mesh(2, 2, 3) + bytes([0x10]) + one * 3 + INF
    yield "counts_overflow_64bit", bytes([big(12)[0], big(12)[0], 6]) + bytes([0]) + one * 4
    yield "table_just_over_2e31", bytes([big(10)[0], 3, 3]) + bytes([0]) + one * 4
    yield "nothing_to_fill", mesh(0, 3, 3) + bytes([0]) + one * 4


def write(directory, seeds):
    for name, data in seeds:
        with open(os.path.join(HERE, "corpus", directory, name), "wb") as f:
            f.write(data)


write("prism", prism_seeds())
sensitivity = list(sensitivity_seeds())
write("sensitivity", [s for s in sensitivity if not s[0].startswith("wide_")])
write("sensitivity_wide", [s for s in sensitivity if s[0].startswith("wide_")])
write("accurate", accurate_seeds())
