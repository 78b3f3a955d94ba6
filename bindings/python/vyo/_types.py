"""The values the binding hands out: frames, their channels, device information."""

import ctypes
import sys

from . import _native as _n
from ._common import STATUS_INVALID_PARAMETER, VyoError

try:
    import numpy as _np
except ImportError:  # the binding works without NumPy, with memoryviews
    _np = None


_FORMATS = {0x12: "<u2", 0x14: "<u4", 0x22: "<i2", 0x34: "<f4", 0x42: "<u2"}
_CHANNEL_NAMES = {1: "distance", 2: "amplitude", 4: "x", 8: "y", 16: "z", 32: "aux32", 64: "flags",
                  128: "phase0", 256: "phase1", 512: "phase2", 1024: "phase3", 2048: "aux2048", 4096: "aux4096",
                  0x4000: "raw-phase", 0x8000: "raw-image"}
_FORMAT_NAMES = {0x12: "uint16", 0x14: "uint32", 0x22: "int16", 0x34: "float32", 0x42: "aux0x42"}
_UNIT_NAMES = {0: "unitless", 1: "m", 3: "mm", 4: "aux4"}


def _name(names, value, kind):
    return names.get(value, "%s %#x" % (kind, value))


class XYZ(tuple):
    """The X, Y and Z arrays (`x, y, z = frame.xyz()`); `unit` is their
    VYO_Unit (UNIT_MILLIMETER over VyoNet, UNIT_METER over VyoUsb)."""

    def __new__(cls, arrays, unit):
        self = super().__new__(cls, arrays)
        self.unit = unit
        return self
_MEMORYVIEW_FORMATS = {0x12: "H", 0x14: "I", 0x22: "h", 0x34: "f", 0x42: "H"}


class DeviceInfo:
    """What VYOgetDeviceInfo reports, as plain Python values."""

    def __init__(self, **kw):
        self.__dict__.update(kw)

    @classmethod
    def from_native(cls, d):
        def addr(p, n):
            return ".".join(str(p[i]) for i in range(4)) if p and n >= 4 else None

        return cls(device_type=d.deviceType,
                   product_order_number=d.productOrderNumber.decode() if d.productOrderNumber else None,
                   serial_number=d.serialNumber,
                   firmware_version=(d.firmwareVersionMajor, d.firmwareVersionMinor, d.firmwareVersionNonFunc),
                   net_address1=addr(d.netAddress1, d.netAddress1Len),
                   net_address2=addr(d.netAddress2, d.netAddress2Len),
                   net_address3=addr(d.netAddress3, d.netAddress3Len),
                   net_port1=d.netPort1, net_port2=d.netPort2, net_port3=d.netPort3)

    def __repr__(self):
        return "DeviceInfo(%s)" % ", ".join("%s=%r" % kv for kv in sorted(self.__dict__.items()))


class Channel:
    """One image of a frame. `data` shares the frame's memory."""

    def __init__(self, frame, native):
        self.id = native.id
        self.x_res = native.xRes
        self.y_res = native.yRes
        self.data_format = native.dataFormat
        self.unit = native.unit
        self.integration_time = native.integrationTime
        self.modulation_frequency = native.modulationFrequency
        self.data = _view(frame, ctypes.cast(native.data, ctypes.c_void_p).value, self.data_format,
                          self.x_res, self.y_res)

    def __repr__(self):
        return "<vyo.Channel %s %dx%d %s %s>" % (_name(_CHANNEL_NAMES, self.id, "channel"), self.x_res, self.y_res,
                                                 _name(_FORMAT_NAMES, self.data_format, "format"),
                                                 _name(_UNIT_NAMES, self.unit, "unit"))


_buffer_types = {}


class _FrameMemory:
    """Owns one C frame: VYOfreeFrame runs when the last reference goes.
    The Frame holds one reference and every array taken from it another
    (through the array's base), so an array stays valid after free()."""

    __slots__ = ("_free", "ptr")
    _byref = staticmethod(ctypes.byref)  # still at hand while the interpreter shuts down

    def __init__(self, library, ptr):
        self._free = library._lib.VYOfreeFrame
        self.ptr = ptr

    def __del__(self):
        if self.ptr:
            self._free(self._byref(self.ptr))


def _view(frame, address, data_format, x_res, y_res):
    """An array over a channel buffer that keeps the frame's memory alive. A
    lent frame's memory goes back to the library when the callback returns,
    so its arrays are copies: one kept past the callback stays valid."""
    nbytes = x_res * y_res * (data_format & 0xF)
    if nbytes == 0 or not address:
        return _np.zeros((y_res, x_res), dtype=_FORMATS.get(data_format, "u1")) if _np else memoryview(b"")
    t = _buffer_types.get(nbytes)
    if t is None:
        t = _buffer_types[nbytes] = ctypes.c_uint8 * nbytes
    buf = t.from_address(address)
    if frame._memory is None:
        buf = bytearray(buf)
    else:
        buf._vyo_memory = frame._memory  # the array's base holds the memory, not the Frame
    if _np is not None and data_format in _FORMATS:
        return _np.frombuffer(buf, dtype=_FORMATS[data_format]).reshape(y_res, x_res)
    mv = memoryview(buf).cast("B")
    fmt = _MEMORYVIEW_FORMATS.get(data_format)
    return mv.cast(fmt, (y_res, x_res)) if fmt and sys.byteorder == "little" else mv


class Frame:
    """A VYO_Frame. free(), leaving a `with` block or the garbage collector
    end an owned frame; its memory goes back to the library once the arrays
    taken from it are gone too, so those stay valid. A lent frame (callback
    with lend_frames=True) is valid only during the callback, and the
    channel arrays taken from it are copies."""

    def __init__(self, library, ptr, owned):
        self._library = library
        self._ptr = ptr
        self._owned = owned
        self._memory = _FrameMemory(library, ptr) if owned and ptr else None
        self._released = "the frame has been released"

    def _native(self):
        if not self._ptr:
            raise VyoError("frame access", STATUS_INVALID_PARAMETER, self._released)
        return self._ptr.contents

    def __repr__(self):
        if not self._ptr:
            return "<vyo.Frame, released>"
        f = self._ptr.contents
        return "<vyo.Frame counter %d, time stamp %d, %d channels: %s>" % (
            f.frameCounter, f.timeStamp, f.channelCount, ", ".join(
                "%s %dx%d" % (_name(_CHANNEL_NAMES, c.id, "channel"), c.xRes, c.yRes)
                for c in (f.channels[i].contents for i in range(f.channelCount))))

    @property
    def frame_counter(self):
        return self._native().frameCounter

    @property
    def time_stamp(self):
        return self._native().timeStamp

    @property
    def host_time_stamp(self):
        """When the frame reached the host: microseconds since 1970-01-01 UTC
        by the host's real-time clock (time.time() * 1e6 is the same clock);
        0 when not known."""
        return self._native().hostTimeStamp

    @property
    def temperatures(self):
        f = self._native()
        return (f.temperature1, f.temperature2, f.temperature3)

    @property
    def firmware_version(self):
        f = self._native()
        return (f.firmwareVersionMajor, f.firmwareVersionMinor, f.firmwareVersionNonFunc)

    @property
    def channels(self):
        f = self._native()
        return [Channel(self, f.channels[i].contents) for i in range(f.channelCount)]

    def _single(self, fn_name):
        data = ctypes.c_void_p()
        fmt, unit = ctypes.c_int32(), ctypes.c_int32()
        x, y = ctypes.c_uint16(), ctypes.c_uint16()
        self._native()
        st = getattr(self._library._lib, fn_name)(self._ptr, ctypes.byref(data), ctypes.byref(fmt), ctypes.byref(unit),
                                                  ctypes.byref(x), ctypes.byref(y))
        self._library.check(st, fn_name)
        return _view(self, data.value, fmt.value, x.value, y.value), unit.value

    @property
    def distances(self):
        """The first distance channel (VyoNet: uint16 mm; VyoUsb: float32 m)."""
        return self._single("VYOgetDistances")[0]

    @property
    def amplitudes(self):
        return self._single("VYOgetAmplitudes")[0]

    @property
    def flags(self):
        return self._single("VYOgetFlags")[0]

    def distance_unit(self):
        return self._single("VYOgetDistances")[1]

    def xyz(self):
        """The arrays of the last X, Y and Z channels, `x, y, z = frame.xyz()`;
        the result's `unit` is their unit."""
        ptrs = [ctypes.c_void_p() for _ in range(3)]
        fmt, unit = ctypes.c_int32(), ctypes.c_int32()
        x, y = ctypes.c_uint16(), ctypes.c_uint16()
        self._native()
        st = self._library._lib.VYOgetXYZcoordinates(self._ptr, *(ctypes.byref(p) for p in ptrs), ctypes.byref(fmt),
                                                     ctypes.byref(unit), ctypes.byref(x), ctypes.byref(y))
        self._library.check(st, "VYOgetXYZcoordinates")
        return XYZ((_view(self, p.value, fmt.value, x.value, y.value) for p in ptrs), unit.value)

    def clone(self):
        """A deep copy that the caller owns."""
        copy = _n.FramePtr()
        self._native()
        self._library.check(self._library._lib.VYOcloneFrame(self._ptr, ctypes.byref(copy)), "VYOcloneFrame")
        return Frame(self._library, copy, owned=True)

    def free(self):
        """Ends this frame; arrays taken from it keep their values."""
        self._memory = None
        self._ptr = _n.FramePtr()

    def _lend_end(self):
        self._ptr = _n.FramePtr()
        self._released = "a lent frame is valid only during its callback (keep frame.clone())"

    def _loop_end(self):
        self.free()
        self._released = ("cam.frames() frees each frame when the loop moves on (keep frame.clone(), "
                          "or the arrays taken from it)")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.free()

    def __del__(self):
        try:
            self.free()
        except Exception:
            pass

