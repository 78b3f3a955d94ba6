#!/usr/bin/python3
"""Fits the lens model behind the built-in default direction arrays.

The camera's lens is known to us only through a few of its per-pixel viewing
directions, the value ranges of the three components, where the optical axis
crosses the sensor and the field of view. This script fits a pinhole model
with radial and tangential terms (pixel -> ray) to those figures and prints
the parameters that gen_default_directions.cpp evaluates. It is run by hand
(python3 usbframes/fit_lens_model.py); the build uses only its result.
Standard library only.
"""
import math

# (row, column) -> unit viewing direction
ENTRIES = {
    (0, 0): (-0.598682, -0.466109, 0.651357),
    (0, 80): (0.025574, -0.530229, 0.847438),
    (0, 159): (0.619861, -0.456404, 0.638264),
    (60, 0): (-0.648823, 0.002899, 0.760888),
    (60, 80): (0.028291, 0.005402, 0.999573),
    (119, 0): (-0.596728, 0.459426, 0.657857),
    (119, 159): (0.618305, 0.449690, 0.644520),
}
RANGES = {"X": (-0.648885, 0.674154), "Y": (-0.530381, 0.526109), "Z": (0.638264, 0.999969)}
SPAN_ROW60 = 82.8
SPAN_COL80 = 63.8
ROWS, COLS = 120, 160


def direction(p, row, col):
    cx, cy, fx, fy, k1, k2, k3, p1, p2 = p
    u = (col - cx) / fx
    v = (row - cy) / fy
    r2 = u * u + v * v
    g = 1.0 + r2 * (k1 + r2 * (k2 + r2 * k3))
    x = u * g + 2.0 * p1 * u * v + p2 * (r2 + 2.0 * u * u)
    y = v * g + p1 * (r2 + 2.0 * v * v) + 2.0 * p2 * u * v
    n = math.sqrt(x * x + y * y + 1.0)
    return (x / n, y / n, 1.0 / n)


# Pixels where the extremes of the components can lie: the border and the middle.
CANDIDATES = sorted(
    {(r, c) for r in range(ROWS) for c in (0, COLS - 1)}
    | {(r, c) for c in range(COLS) for r in (0, ROWS - 1)}
    | {(r, c) for r in range(55, 65) for c in range(72, 84)}
)


def angle(a, b):
    d = sum(x * y for x, y in zip(a, b))
    return math.degrees(math.acos(max(-1.0, min(1.0, d))))


def ranges(p):
    vs = [direction(p, r, c) for r, c in CANDIDATES]
    return {k: (min(v[i] for v in vs), max(v[i] for v in vs)) for i, k in enumerate("XYZ")}


def cost(p):
    cx, cy = p[0], p[1]
    e = 0.0
    for (r, c), want in ENTRIES.items():
        got = direction(p, r, c)
        e += sum((g - w) ** 2 for g, w in zip(got, want)) * 1e4
    for k, (lo, hi) in ranges(p).items():
        e += ((lo - RANGES[k][0]) ** 2 + (hi - RANGES[k][1]) ** 2) * 1e4
    e += 1e-3 * (angle(direction(p, 60, 0), direction(p, 60, COLS - 1)) - SPAN_ROW60) ** 2
    e += 1e-3 * (angle(direction(p, 0, 80), direction(p, ROWS - 1, 80)) - SPAN_COL80) ** 2
    # The axis must stay between columns 77/78 and rows 59/60.
    for v, lo in ((cx, 77.0), (cy, 59.0)):
        if not lo < v < lo + 1.0:
            e += 1e6 * (1.0 + min(abs(v - lo), abs(v - lo - 1.0)))
    return e


def nelder_mead(f, x0, steps, iters):
    n = len(x0)
    pts = [list(x0)] + [[x0[j] + (steps[j] if j == i else 0.0) for j in range(n)] for i in range(n)]
    vals = [f(p) for p in pts]
    for _ in range(iters):
        order = sorted(range(n + 1), key=lambda i: vals[i])
        pts = [pts[i] for i in order]
        vals = [vals[i] for i in order]
        centroid = [sum(p[j] for p in pts[:-1]) / n for j in range(n)]
        worst = pts[-1]
        xr = [centroid[j] + (centroid[j] - worst[j]) for j in range(n)]
        fr = f(xr)
        if fr < vals[0]:
            xe = [centroid[j] + 2.0 * (centroid[j] - worst[j]) for j in range(n)]
            fe = f(xe)
            pts[-1], vals[-1] = (xe, fe) if fe < fr else (xr, fr)
        elif fr < vals[-2]:
            pts[-1], vals[-1] = xr, fr
        else:
            xc = [centroid[j] + 0.5 * (worst[j] - centroid[j]) for j in range(n)]
            fc = f(xc)
            if fc < vals[-1]:
                pts[-1], vals[-1] = xc, fc
            else:
                best = pts[0]
                pts = [best] + [[best[j] + 0.5 * (p[j] - best[j]) for j in range(n)] for p in pts[1:]]
                vals = [vals[0]] + [f(p) for p in pts[1:]]
    i = min(range(n + 1), key=lambda i: vals[i])
    return pts[i], vals[i]


def main():
    p = [77.5, 59.5, 88.0, 92.0, 0.0, 0.0, 0.0, 0.0, 0.0]
    steps = [0.2, 0.2, 2.0, 2.0, 0.05, 0.02, 0.01, 0.005, 0.005]
    for _ in range(8):
        p, v = nelder_mead(cost, p, steps, 3000)
        steps = [s * 0.5 for s in steps]
    print("cost", v)
    print("params", ", ".join(repr(x) for x in p))
    worst = 0.0
    for (r, c), want in ENTRIES.items():
        got = direction(p, r, c)
        d = max(abs(g - w) for g, w in zip(got, want))
        worst = max(worst, d)
        print((r, c), ["%.6f" % g for g in got], "max diff %.6f" % d)
    print("worst entry component diff %.6f" % worst)
    for k, (lo, hi) in ranges(p).items():
        print(k, "%.6f %.6f" % (lo, hi), "want", RANGES[k])
    print("span row 60 %.2f, column 80 %.2f" % (
        angle(direction(p, 60, 0), direction(p, 60, COLS - 1)),
        angle(direction(p, 0, 80), direction(p, ROWS - 1, 80))))


if __name__ == "__main__":
    main()
