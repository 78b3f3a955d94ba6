"""Checks what `make demo` wrote: both sets of pictures and point clouds."""
import os
import sys

from test_vyo_tool import read_ply, read_png_header

out = sys.argv[1]
for sub in ("", "usb"):
    d = os.path.join(out, sub)
    w, h, depth, colour = read_png_header(os.path.join(d, "distance.png"))
    assert (w, depth, colour) == (640, 8, 2) and h > 480, (sub, w, h, depth, colour)
    assert read_png_header(os.path.join(d, "amplitude.png")) == (640, 480, 8, 0), sub
    points = read_ply(os.path.join(d, "points.ply"))
    assert len(points) > 10000, (sub, len(points))
    zs = sorted(p[2] for p in points)
    assert 1.0 < zs[len(zs) // 2] < 7.5, (sub, zs[len(zs) // 2])
print("demo output checked")
