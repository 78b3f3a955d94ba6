#!/usr/bin/python3
"""Grabs one frame and saves its depth as a grey PNG (near = bright).

    grab_depth.py [OUT.png]                     the built-in simulated camera
    grab_depth.py OUT.png CAMERA_IP TCP_PORT LOCAL_IP DATA_PORT   a real one
"""
import struct
import sys
import zlib

import vyo
from vyo.simulators import NetSimulator


def save_grey_png(path, rows):
    """8-bit grey PNG from rows of bytes (zlib and struct only)."""
    h, w = len(rows), len(rows[0])
    raw = b"".join(b"\x00" + bytes(row) for row in rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 0, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


def main(argv):
    out = argv[1] if len(argv) > 1 else "depth.png"
    sim = None
    if len(argv) > 5:
        fields = dict(tcpDeviceIpAddr=argv[2], tcpControlPort=int(argv[3]), udpDataIpAddr=argv[4],
                      udpDataPort=int(argv[5]), frameQueueLength=2, frameQueueMode=vyo.QUEUE_REPLACE_OLDEST)
    else:
        sim = NetSimulator()
        fields = sim.config(queue=2)
    try:
        with vyo.Library("net").open(frameMode=1, **fields) as cam, cam.get_frame(timeout_ms=3000) as frame:
            # Millimetres, 0 = no measurement; a NumPy array or a memoryview
            # (without NumPy), both of which tolist() into rows.
            depth = frame.distances.tolist()
            valid = sorted(v for row in depth for v in row if v > 0)
            if not valid:
                sys.exit("the frame has no valid distances")
            lo, hi = valid[len(valid) * 2 // 100], valid[len(valid) * 98 // 100]
            scale = 255 / max(hi - lo, 1)

            def grey(v):  # near = bright, no measurement = black
                return 0 if v == 0 else 255 - int(min(max((v - lo) * scale, 0), 255))

            save_grey_png(out, [[grey(v) for v in row] for row in depth])
            print("frame %d: %dx%d, %.2f m to %.2f m, saved %s" % (frame.frame_counter, len(depth[0]), len(depth),
                                                                     lo / 1000, hi / 1000, out))
    finally:
        if sim:
            sim.close()


if __name__ == "__main__":
    main(sys.argv)
