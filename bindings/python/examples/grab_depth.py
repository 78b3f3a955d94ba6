#!/usr/bin/python3
"""Grabs one frame and saves its depth as a grey PNG (near = bright).

    grab_depth.py [OUT.png]                     the built-in simulated camera
    grab_depth.py OUT.png CAMERA_IP TCP_PORT LOCAL_IP DATA_PORT   a real one
"""
import struct
import sys
import zlib

import numpy as np

import vyo
from vyo.simulators import NetSimulator


def save_grey_png(path, image):
    """8-bit grey PNG from a 2-D uint8 array (zlib and struct only)."""
    h, w = image.shape
    raw = b"".join(b"\x00" + image[y].tobytes() for y in range(h))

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
            depth = frame.distances.astype(np.float64)   # millimetres, 0 = no measurement
            valid = depth > 0
            lo, hi = np.percentile(depth[valid], [2, 98])
            grey = np.where(valid, 255 - np.clip((depth - lo) / max(hi - lo, 1) * 255, 0, 255), 0)
            save_grey_png(out, grey.astype(np.uint8))
            print("frame %d: %dx%d, %.2f m to %.2f m, saved %s" % (frame.frame_counter, depth.shape[1],
                                                                     depth.shape[0], lo / 1000, hi / 1000, out))
    finally:
        if sim:
            sim.close()


if __name__ == "__main__":
    main(sys.argv)
