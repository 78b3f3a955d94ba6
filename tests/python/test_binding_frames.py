"""Serialized frames written out field by field, for the binding's tests."""
import struct


def serialized_frame(counter, width, height, pixels, channel_id=1, fmt=0x12, unit=3):
    data = b"".join(struct.pack("<H", p) for p in pixels)
    header = struct.pack("<HBBBBiiiIIB", 0xB105, 1, 3, 2, 1, 30, 31, 0, counter, 1234, 1)
    return header + struct.pack("<iHHiiII", channel_id, width, height, fmt, unit, 700, 2000) + data


def frame_bytes():
    """A 4 x 3 distance frame with the pixels 1000 to 1011."""
    return serialized_frame(77, 4, 3, [1000 + i for i in range(12)])
