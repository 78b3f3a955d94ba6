"""Python binding of the VYO time-of-flight camera libraries (pure ctypes).

    import vyo
    net = vyo.Library("net")                      # libVyoNet; "usb" for libVyoUsb
    with net.open(tcpDeviceIpAddr="192.168.0.10", tcpControlPort=10001,
                  udpDataIpAddr="192.168.0.1", udpDataPort=10002,
                  frameQueueLength=4, frameQueueMode=vyo.QUEUE_REPLACE_OLDEST) as cam:
        with cam.get_frame(timeout_ms=2000) as frame:
            depth = frame.distances               # NumPy view of the frame's buffer

Every failing call raises VyoError, whose text is the library's own status
text. Channels are NumPy arrays (rows x columns) that share the frame's
memory when NumPy is installed, memoryviews otherwise; the frame's memory
goes back to the library only when the frame is freed (free(), a `with`
block, the garbage collector) and every array taken from it is gone, so an
array stays valid after its frame is freed. `cam.frames(n)` iterates over
frames, freeing each when the loop moves on. Callbacks run on library
threads; the binding keeps them alive until the handle is closed and never
lets an exception escape into the library.
"""

import ctypes
import difflib
import ipaddress
import math
import operator
import os
import sys
import threading
import traceback
import warnings

from . import _native as _n

try:
    import numpy as _np
except ImportError:  # the binding works without NumPy, with memoryviews
    _np = None

__all__ = ["Library", "Camera", "Frame", "Channel", "VyoError", "VyoValueError", "VyoFieldError",
           "VyoLibraryError", "VyoSettingWarning", "DeviceInfo"]

# Status codes
STATUS_OK = 0
STATUS_INVALID_PARAMETER = -1
STATUS_ILLEGAL_OPERATION = -2
STATUS_TIME_OUT = -5
STATUS_DEVICE_UNREACHABLE = -6
STATUS_INVALID_DATA_FORMAT = -15
STATUS_RUNTIME_ERROR = -16
STATUS_NOT_SUPPORTED = -21

# Channel identifiers
CHANNEL_DISTANCE, CHANNEL_AMPLITUDE, CHANNEL_X, CHANNEL_Y, CHANNEL_Z = 1, 2, 4, 8, 16
CHANNEL_FLAGS = 64

# Frame queue policies (VyoNet)
QUEUE_OFF, QUEUE_REPLACE_OLDEST, QUEUE_DISCARD_NEWEST = 0, 1, 2

# Units
UNIT_UNITLESS, UNIT_METER, UNIT_MILLIMETER = 0, 1, 3

_FORMATS = {0x12: "<u2", 0x14: "<u4", 0x22: "<i2", 0x34: "<f4", 0x42: "<u2"}
_MEMORYVIEW_FORMATS = {0x12: "H", 0x14: "I", 0x22: "h", 0x34: "f", 0x42: "H"}


# Value ranges of the numeric fields, from their declared types, so a value
# that would not fit is refused instead of silently cut to its low bytes.
_U8, _U16, _U32, _S32 = (0, 0xFF), (0, 0xFFFF), (0, 0xFFFFFFFF), (-(1 << 31), (1 << 31) - 1)
_FIELD_RANGES = {
    "udpDataIpAddrLen": _U8, "udpDataPort": _U16, "udpControlOutIpAddrLen": _U8, "udpControlOutPort": _U16,
    "udpControlInIpAddrLen": _U8, "udpControlInPort": _U16, "tcpDeviceIpAddrLen": _U8, "tcpDataPort": _U16,
    "tcpControlPort": _U16, "serialNumber": _U32, "frameMode": _S32, "verbosity": _U8,
    "frameQueueLength": _U16, "frameQueueMode": _S32, "averageWindowLength": _U16,
}


class VyoError(Exception):
    """A VYO call failed. `status` is the code, `text` the library's name for it."""

    def __init__(self, function, status, text):
        super().__init__("%s failed: %s (%d)" % (function, text, status))
        self.function = function
        self.status = status
        self.text = text


# Refusals before any library call are VyoErrors too (status "invalid
# parameter"), so one `except vyo.VyoError` catches every failure; each also
# is the built-in exception Python code expects for it.
class VyoValueError(VyoError, ValueError):
    """A value the binding refuses before it reaches the library."""

    def __init__(self, function, text):
        Exception.__init__(self, "%s: %s" % (function, text))
        self.function = function
        self.status = STATUS_INVALID_PARAMETER
        self.text = text


class VyoFieldError(VyoValueError, KeyError):
    """A configuration field name the library's field table does not have."""

    def __str__(self):  # KeyError would show the message quoted
        return Exception.__str__(self)


class VyoSettingWarning(UserWarning):
    """A setting the camera holds otherwise than asked (it keeps whole
    numbers only, for example): "frame rate: asked 12.5, camera holds 12"."""


class VyoLibraryError(VyoError, OSError):
    """A library (or the simulated libusb) that cannot be loaded."""

    def __init__(self, path, reason, hint=""):
        Exception.__init__(self, "cannot load %s: %s%s" % (path, reason, hint))
        self.function = "load"
        self.status = STATUS_NOT_SUPPORTED
        self.text = reason
        self.path = path


_HERE = os.path.dirname(os.path.abspath(__file__))


def _source_tree_build(*parts):
    """A file of the project's default build, when this package is the one in
    the source tree (bindings/python/vyo), or None."""
    path = os.path.normpath(os.path.join(_HERE, "..", "..", "..", "build", "default", *parts))
    return path if os.path.exists(path) else None


def _library_path(kind):
    """Where to load a library from: an explicit environment override, the
    directory beside an installed package, the source tree's default build,
    or the loader's own search."""
    env = os.environ.get("VYO_%s_LIBRARY" % kind.upper())
    if env:
        return env
    name = "Net" if kind == "net" else "Usb"
    soname = "Vyo%s.dll" % name if sys.platform == "win32" else "libVyo%s.so.1" % name
    installed = os.path.join(_HERE, "..", "..", "..", soname)  # <libdir>/python3/dist-packages/vyo
    if os.path.exists(installed):
        return os.path.normpath(installed)
    return _source_tree_build(kind, soname) or soname


def _load(path, hint=""):
    try:
        if sys.platform == "win32":
            return _n.LibraryLoader(path)
        return _n.LibraryLoader(path, mode=os.RTLD_NOW | os.RTLD_LOCAL)
    except OSError as e:
        raise VyoLibraryError(path, str(e).replace(path + ": ", ""), hint) from None


def _address_bytes(name, value):
    if isinstance(value, str):
        try:
            return ipaddress.IPv4Address(value).packed
        except ValueError:
            raise VyoValueError("VYO_Config." + name, "%r is not an IPv4 address" % value) from None
    if isinstance(value, (bytes, bytearray)):
        return bytes(value)
    raise VyoValueError("VYO_Config." + name, "an address is a dotted IPv4 string or bytes, not %r" % (value,))


_CTYPE_RANGES = {ctypes.c_uint8: (0, 0xFF), ctypes.c_uint16: (0, 0xFFFF), ctypes.c_uint32: (0, 0xFFFFFFFF),
                 ctypes.c_int32: (-(1 << 31), (1 << 31) - 1)}


def _checked_integer(function, what, value, ctype):
    """value as an int that fits ctype; ctypes itself would cut it silently."""
    try:
        value = operator.index(value)
    except TypeError:
        raise VyoValueError(function, "%s must be an integer, not %r" % (what, value)) from None
    lo, hi = _CTYPE_RANGES[ctype]
    if not lo <= value <= hi:
        raise VyoValueError(function, "%s must lie in %d..%d, not %d" % (what, lo, hi, value))
    return value


class _Functions:
    """The library's functions by name."""


class _CallbackGuard:
    """Wraps a Python callable for a library thread: exceptions are printed,
    never propagated into C (which would abort the library's thread)."""

    inside = threading.local()

    def __init__(self, fn, name):
        self.fn = fn
        self.name = name

    def __call__(self, *args):
        # Restored, not cleared: a progress callback may run inside a frame callback.
        outer = getattr(_CallbackGuard.inside, "active", False)
        _CallbackGuard.inside.active = True
        try:
            self.fn(*args)
        except BaseException:  # noqa: B902 - nothing may cross into C
            sys.stderr.write("vyo: exception in %s callback:\n" % self.name)
            traceback.print_exc()
        finally:
            _CallbackGuard.inside.active = outer


class Library:
    """One loaded VYO library. kind is "net", "usb" or a path to either.

    Libraries are loaded RTLD_LOCAL, so both can be used in one process.
    `preload` names libraries to load first, such as the simulated libusb-0.1
    that VyoUsb should bind to instead of the system's.
    """

    def __init__(self, kind="net", preload=()):
        self._preloaded = [_load(p) for p in preload]
        path = _library_path(kind) if kind in ("net", "usb") else kind
        self.path = path
        hint = " (set $VYO_%s_LIBRARY to its path)" % kind.upper() if kind in ("net", "usb") else ""
        self._dll = _load(path, hint)
        self._lib = _Functions()
        self.missing = set()
        for table, optional in ((_n.FUNCTIONS, False), (_n.OPTIONAL_FUNCTIONS, True)):
            for name, (res, args) in table.items():
                try:
                    f = self._dll[_n.exported_name(name, args)]
                except AttributeError:
                    f = None
                if f is None:
                    self.missing.add(name)
                    if not optional:
                        # Answers "not supported" like the libraries' own stubs.
                        setattr(self._lib, name, lambda *a: STATUS_NOT_SUPPORTED)
                    continue
                f.restype, f.argtypes = res, args
                setattr(self._lib, name, f)
        count = ctypes.c_uint32.in_dll(self._dll, "vyoConfigStructOrgLen").value
        table = (_n.ConfigFieldDesc * count).in_dll(self._dll, "vyoConfigStructOrg")
        # Field name -> (slot index, holds a pointer), straight from the library's table.
        self.config_fields = {table[i].fieldName.decode(): (i, bool(table[i].isPointer)) for i in range(count)}
        # VyoUsb's table lacks averageWindowLength, the one field only VyoNet has.
        self.kind = "net" if "averageWindowLength" in self.config_fields else "usb"
        if kind in ("net", "usb") and self.kind != kind:
            raise VyoLibraryError(path, "it is libVyo%s, not libVyo%s" % (self.kind.capitalize(), kind.capitalize()),
                                  hint)

    # ---- texts and version ------------------------------------------------
    def status_text(self, status):
        buf = ctypes.create_string_buffer(160)
        if self._lib.VYOstatusToString(status, buf, len(buf)) != STATUS_OK:
            return str(status)
        return buf.value.decode()

    def event_text(self, event_id):
        buf = ctypes.create_string_buffer(160)
        if self._lib.VYOeventIdToString(event_id, buf, len(buf)) != STATUS_OK:
            return str(event_id)
        return buf.value.decode()

    def check(self, status, function):
        if status != STATUS_OK:
            raise VyoError(function, status, self.status_text(status))

    def version(self):
        """(major, minor, nonFunc), the build text and the supported device types."""
        v = [ctypes.c_uint32() for _ in range(3)]
        built = ctypes.create_string_buffer(64)
        types = (ctypes.c_uint16 * 32)()
        n = ctypes.c_uint32(32)
        self.check(self._lib.VYOgetVersion(*(ctypes.byref(x) for x in v), built, len(built), types, ctypes.byref(n)),
                   "VYOgetVersion")
        return tuple(x.value for x in v), built.value.decode(), list(types[:n.value])

    # ---- configuration ----------------------------------------------------
    def make_config(self, **fields):
        """A VYO_Config filled by field name through the library's field table.

        Address fields take "a.b.c.d" or bytes, and their ...Len field is set
        to match unless given; file-name fields take str. Returns the record
        and the objects it points to, which must live until VYOopen returns.
        """
        nslots = max(self.config_fields[name][0] for name in self.config_fields) + 1
        record = (ctypes.c_uint64 * max(nslots, 33))()
        self.check(self._lib.VYOinitConfig(record), "VYOinitConfig")
        keep = []
        lengths = {}
        for name, value in fields.items():
            if name not in self.config_fields:
                raise VyoFieldError("VYO_Config", "%s has no configuration field %r" % (os.path.basename(self.path), name))
            index, is_pointer = self.config_fields[name]
            if value is None:
                continue
            if is_pointer:
                if name.endswith("IpAddr"):
                    data = _address_bytes(name, value)
                    lengths[name + "Len"] = len(data)
                    buf = ctypes.create_string_buffer(data, len(data))
                else:
                    buf = ctypes.create_string_buffer(os.fsencode(value))
                keep.append(buf)
                record[index] = ctypes.addressof(buf)
            elif isinstance(value, ctypes._CFuncPtr):
                keep.append(value)
                record[index] = ctypes.cast(value, ctypes.c_void_p).value or 0
            else:
                try:
                    value = operator.index(value)
                except TypeError:
                    raise VyoValueError("VYO_Config", "%s must be an integer, not %r" % (name, value)) from None
                lo, hi = _FIELD_RANGES.get(name, (-(1 << 63), (1 << 64) - 1))
                if not lo <= value <= hi:
                    raise VyoValueError("VYO_Config", "%s must lie in %d..%d, not %d" % (name, lo, hi, value))
                # The value sits in the slot's low-order bytes, the rest stays 0.
                record[index] = value & 0xFFFFFFFF if value < 0 else value
        for name, n in lengths.items():
            if name not in fields and name in self.config_fields:
                record[self.config_fields[name][0]] = n
        if sys.byteorder != "little":
            raise OSError("the binding fills VYO_Config for little-endian machines only")
        return record, keep

    # ---- opening ----------------------------------------------------------
    def open(self, on_frame=None, on_info=None, lend_frames=False, **fields):
        """Opens a camera; see Camera for the callbacks. Returns a Camera."""
        return Camera(self, fields, on_frame, on_info, lend_frames)

    def discover(self):
        """USB: the attached cameras not held by this process, as DeviceInfo."""
        found = []

        def on_found(info):
            found.append(DeviceInfo.from_native(info.contents))

        cb = _n.DeviceFoundCallback(_CallbackGuard(on_found, "discovery"))
        self.check(self._lib.VYOstartDiscovery(None, cb), "VYOstartDiscovery")
        return found

    # ---- frames without a camera -----------------------------------------
    def serialize(self, frame):
        """VyoNet: the frame as the library's self-contained byte string."""
        if "VYOserializeFrame" in self.missing:
            raise VyoError("VYOserializeFrame", STATUS_NOT_SUPPORTED, "not offered by " + self.path)
        n = ctypes.c_uint32()
        self.check(self._lib.VYOgetSerializedLength(frame._ptr, ctypes.byref(n)), "VYOgetSerializedLength")
        buf = (ctypes.c_uint8 * n.value)()
        self.check(self._lib.VYOserializeFrame(frame._ptr, buf, ctypes.byref(n)), "VYOserializeFrame")
        return bytes(buf[:n.value])

    def deserialize(self, data):
        """VyoNet: (Frame, bytes consumed) read from the start of data."""
        if "VYOdeserializeFrame" in self.missing:
            raise VyoError("VYOdeserializeFrame", STATUS_NOT_SUPPORTED, "not offered by " + self.path)
        buf = (ctypes.c_uint8 * len(data)).from_buffer_copy(data)
        n = ctypes.c_uint32(len(data))
        ptr = _n.FramePtr()
        self.check(self._lib.VYOdeserializeFrame(ctypes.byref(ptr), buf, ctypes.byref(n)), "VYOdeserializeFrame")
        return Frame(self, ptr, owned=True), n.value

    def read_recording(self, data):
        """Yields the frames of a recording (serialized frames back to back)."""
        if "VYOdeserializeFrame" in self.missing:
            raise VyoError("VYOdeserializeFrame", STATUS_NOT_SUPPORTED, "not offered by " + self.path)
        # One copy of the whole recording, read in place: slicing off the rest
        # for every frame would copy a long recording over and over.
        size = len(data)
        if size == 0:
            return
        buf = (ctypes.c_uint8 * size).from_buffer_copy(data)
        base = ctypes.addressof(buf)
        offset = 0
        while offset < size:
            n = ctypes.c_uint32(min(size - offset, 0xFFFFFFFF))
            ptr = _n.FramePtr()
            at = ctypes.cast(base + offset, ctypes.POINTER(ctypes.c_uint8))
            self.check(self._lib.VYOdeserializeFrame(ctypes.byref(ptr), at, ctypes.byref(n)), "VYOdeserializeFrame")
            frame = Frame(self, ptr, owned=True)
            if n.value == 0:  # would never get past this frame
                frame.free()
                raise VyoError("VYOdeserializeFrame", STATUS_INVALID_DATA_FORMAT, "a frame of no bytes")
            offset += n.value
            yield frame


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

    def _native(self):
        if not self._ptr:
            raise VyoError("frame access", STATUS_INVALID_PARAMETER, "the frame has been released")
        return self._ptr.contents

    @property
    def frame_counter(self):
        return self._native().frameCounter

    @property
    def time_stamp(self):
        return self._native().timeStamp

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
        """(x, y, z, unit) of the last X, Y and Z channels."""
        ptrs = [ctypes.c_void_p() for _ in range(3)]
        fmt, unit = ctypes.c_int32(), ctypes.c_int32()
        x, y = ctypes.c_uint16(), ctypes.c_uint16()
        self._native()
        st = self._library._lib.VYOgetXYZcoordinates(self._ptr, *(ctypes.byref(p) for p in ptrs), ctypes.byref(fmt),
                                                     ctypes.byref(unit), ctypes.byref(x), ctypes.byref(y))
        self._library.check(st, "VYOgetXYZcoordinates")
        return tuple(_view(self, p.value, fmt.value, x.value, y.value) for p in ptrs) + (unit.value,)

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

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.free()

    def __del__(self):
        try:
            self.free()
        except Exception:
            pass


# VyoNet data ports of the handles open in this process, with their data
# addresses: a second unicast handle on a port would split the first one's
# frame stream. Handles of one multicast group each get every datagram.
_data_ports = {}
_data_ports_lock = threading.Lock()

_QUEUE_MODES = {QUEUE_OFF: "off", QUEUE_REPLACE_OLDEST: "replace the oldest", QUEUE_DISCARD_NEWEST: "discard the newest"}
_NET_MODULATION_FREQUENCIES = (5000000, 7500000, 10000000, 15000000, 20000000, 25000000, 30000000)


def _number_text(v):
    return "%g" % v if isinstance(v, float) else str(v)


class Camera:
    """An open handle.

    on_frame(frame) is called on a library thread for every frame. By default
    the binding hands it an owned copy (VYOcloneFrame), which the callback
    may keep; with lend_frames=True it gets the library's lent frame, valid
    only until the callback returns (channel arrays taken from it are
    copies, so they may be kept). on_info(event_id, text) receives the
    info events up to `verbosity`. Leaving a `with` block closes the handle.

    Settings are properties that read the camera; setting one reads it back
    and warns (VyoSettingWarning) when the camera holds another value than
    asked. The set_* methods do the same and return the value held. Names
    the class does not have are refused, so a misspelt setting raises.
    """

    _attributes = frozenset(("library", "_lib", "_handle", "_callbacks", "_data_port", "_has_queue"))

    def __init__(self, library, fields, on_frame, on_info, lend_frames):
        self.library = library
        self._lib = library._lib
        self._handle = _n.Handle()
        self._callbacks = []  # referenced until the handle is closed
        self._data_port = None
        self._has_queue = bool(fields.get("frameQueueLength"))
        self._check_open_fields(fields)
        if on_frame is not None:
            def frame_arrived(handle, ptr):
                if lend_frames:
                    frame = Frame(library, ptr, owned=False)
                    try:
                        on_frame(frame)
                    finally:
                        frame._lend_end()
                else:
                    copy = _n.FramePtr()
                    if self._lib.VYOcloneFrame(ptr, ctypes.byref(copy)) == STATUS_OK:
                        on_frame(Frame(library, copy, owned=True))

            cb = _n.FrameArrivedExCallback(_CallbackGuard(frame_arrived, "frame"))
            self._callbacks.append(cb)
            fields["frameArrivedEx"] = cb
        if on_info is not None:
            def info(handle, event_id, text):
                on_info(event_id, text.decode(errors="replace") if text else "")

            def info_open(event_id, text):
                on_info(event_id, text.decode(errors="replace") if text else "")

            cbx = _n.InfoEventExCallback(_CallbackGuard(info, "info event"))
            cbo = _n.InfoEventCallback(_CallbackGuard(info_open, "info event"))
            self._callbacks += [cbx, cbo]
            fields["infoEventEx"] = cbx
            fields["infoEvent"] = cbo
        record, keep = library.make_config(**fields)
        self._claim_data_port(fields)
        try:
            library.check(self._lib.VYOopen(record, ctypes.byref(self._handle)), "VYOopen")
        except BaseException:
            self._release_data_port()
            raise
        del keep  # VYOopen has copied what it keeps

    def __setattr__(self, name, value):
        if name not in Camera._attributes and not hasattr(type(self), name):
            settings = sorted(n for n, v in vars(Camera).items() if isinstance(v, property) and v.fset)
            close = difflib.get_close_matches(name, settings, n=1)
            raise AttributeError("Camera has no setting %r%s (settings: %s)" % (
                name, " (did you mean %r?)" % close[0] if close else "", ", ".join(settings)))
        object.__setattr__(self, name, value)

    def _check_open_fields(self, fields):
        """Values VYOopen takes although the handle then cannot work."""
        mode = fields.get("frameQueueMode")
        if isinstance(mode, int) and mode not in _QUEUE_MODES:
            raise VyoValueError("VYO_Config", "frameQueueMode %d is not a queue mode: %s" % (
                mode, ", ".join("%d (%s)" % kv for kv in sorted(_QUEUE_MODES.items()))))
        window = fields.get("averageWindowLength")
        if window not in (None, 0):
            raise VyoValueError("VYO_Config", "averageWindowLength must be 0 (the library averages no frames), not %r"
                                % (window,))

    def _claim_data_port(self, fields):
        port, address = fields.get("udpDataPort"), fields.get("udpDataIpAddr")
        if self.library.kind != "net" or not port or not address:
            return
        group = _address_bytes("udpDataIpAddr", address)
        with _data_ports_lock:
            users = _data_ports.setdefault(port, [])
            if users and not (group[0] == 224 and all(u == group for u in users)):  # the library's multicast test
                raise VyoValueError("VYOopen", "port %d is already used by another open camera" % port)
            users.append(group)
        self._data_port = (port, group)

    def _release_data_port(self):
        if self._data_port is not None:
            port, group = self._data_port
            with _data_ports_lock:
                users = _data_ports[port]
                users.remove(group)
                if not users:
                    del _data_ports[port]
            self._data_port = None

    @property
    def handle(self):
        return self._handle.value

    def close(self):
        if self._handle.value:
            if getattr(_CallbackGuard.inside, "active", False):
                raise VyoError("VYOclose", STATUS_ILLEGAL_OPERATION, "a callback must not close its own handle")
            h = _n.Handle(self._handle.value)
            status = self._lib.VYOclose(ctypes.byref(h))
            if status != STATUS_OK:
                # The library may still call the callbacks: keep them alive.
                self.library.check(status, "VYOclose")
            self._handle = _n.Handle()  # VyoUsb leaves the variable as it was: never close twice
        self._release_data_port()
        self._callbacks = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        try:
            if not getattr(_CallbackGuard.inside, "active", False):
                self.close()
        except Exception:
            pass

    def _h(self):
        if not self._handle.value:
            raise VyoError("camera access", STATUS_INVALID_PARAMETER, "the handle is closed")
        return self._handle

    def _call(self, name, *args):
        fn = getattr(self._lib, name)
        types = getattr(fn, "argtypes", None) or ()
        checked = []
        for i, (arg, ctype) in enumerate(zip(args, types[1:])):
            if ctype in _CTYPE_RANGES:
                arg = _checked_integer(name, "argument %d" % (i + 1), arg, ctype)
            elif ctype is ctypes.c_float and not isinstance(arg, (int, float)):
                try:
                    arg = float(arg)
                except (TypeError, ValueError):
                    raise VyoValueError(name, "argument %d must be a number, not %r" % (i + 1, arg)) from None
            checked.append(arg)
        checked += args[len(checked):]
        handle = self._h()
        try:
            status = fn(handle, *checked)
        except ctypes.ArgumentError as e:
            raise VyoValueError(name, str(e)) from None
        self.library.check(status, name)

    # ---- frames --------------------------------------------------------
    def get_frame(self, timeout_ms=2000):
        """The next frame (VyoNet: from the queue, which must be configured)."""
        ptr = _n.FramePtr()
        try:
            self._call("VYOgetFrame", ctypes.byref(ptr), timeout_ms)
        except VyoError as e:
            if self.library.kind == "net" and not self._has_queue and not isinstance(e, VyoValueError):
                raise VyoError("VYOgetFrame", e.status, "%s: this handle has no frame queue: set frameQueueLength "
                               "and frameQueueMode when opening" % e.text) from None
            raise
        return Frame(self.library, ptr, owned=True)

    def frames(self, n=None, timeout_ms=2000):
        """Yields the next n frames (without end for n=None), each fetched
        with get_frame(timeout_ms), so a time-out raises VyoError; each frame
        is freed when the loop moves on (arrays taken from it stay valid)."""
        if n is not None:
            n = _checked_integer("frames", "n", n, ctypes.c_uint32)
        timeout_ms = _checked_integer("frames", "timeout_ms", timeout_ms, ctypes.c_uint32)
        self._h()
        return self._frames(n, timeout_ms)

    def _frames(self, n, timeout_ms):
        count = 0
        while n is None or count < n:
            frame = self.get_frame(timeout_ms)
            try:
                yield frame
            finally:
                frame.free()
            count += 1

    # ---- registers and settings -----------------------------------------
    def read_registers(self, address, count=1):
        count = _checked_integer("VYOreadRegister", "count", count, ctypes.c_uint32)
        if count == 0:
            raise VyoValueError("VYOreadRegister", "count must be 1 or more")
        data = (ctypes.c_uint32 * count)()
        n = ctypes.c_uint32(count)
        self._call("VYOreadRegister", address, data, ctypes.byref(n))
        return list(data[:n.value])

    def write_registers(self, address, values):
        """Writes one value or a sequence of values from `address` on. The
        Ethernet camera's registers hold 16 bits, the Q410's 32."""
        try:
            values = [operator.index(values)]
        except TypeError:
            pass
        values = [_checked_integer("VYOwriteRegister", "value", v, ctypes.c_uint32) for v in values]
        if not values:
            raise VyoValueError("VYOwriteRegister", "at least one value is needed")
        if self.library.kind == "net":
            for v in values:
                if v > 0xFFFF:
                    raise VyoValueError("VYOwriteRegister", "value %d does not fit the Ethernet camera's 16-bit "
                                        "registers (0..65535)" % v)
        data = (ctypes.c_uint32 * len(values))(*values)
        n = ctypes.c_uint32(len(values))
        self._call("VYOwriteRegister", address, data, ctypes.byref(n))
        return n.value

    def set_frame_mode(self, mode):
        self._call("VYOsetFrameMode", mode)

    def _get(self, name, ctype):
        v = ctype()
        self._call(name, ctypes.byref(v))
        return v.value

    def _set(self, what, setter, getter, ctype, value):
        """Writes a setting, reads it back and warns when the camera holds
        another value than asked; returns the value held."""
        self._call(setter, value)
        held = self._get(getter, ctype)
        if held != value:
            warnings.warn(VyoSettingWarning("%s: asked %s, camera holds %s" % (what, _number_text(value),
                                                                               _number_text(held))), stacklevel=3)
        return held

    def _real(self, function, value, lo, hi, what):
        """A finite number in lo..hi, refused before any call otherwise."""
        try:
            v = float(value)
        except (TypeError, ValueError):
            raise VyoValueError(function, "%s must be a number, not %r" % (what, value)) from None
        if not (math.isfinite(v) and lo <= v <= hi):
            raise VyoValueError(function, "%s must lie in %s..%s, not %r" % (what, _number_text(lo), _number_text(hi),
                                                                             value))
        return value

    def set_integration_time(self, value):
        return self._set("integration time", "VYOsetIntegrationTime", "VYOgetIntegrationTime", ctypes.c_uint32, value)

    def _usb_rate_in_whole_frames(self):
        """Q410 firmware from 16 July 2014 on keeps the frame rate in whole
        frames per second (register 127); older firmware keeps a period."""
        v = self.read_registers(2)[0]  # the firmware date, hexadecimal DDMMYYYY
        return (((v << 16) | (((v & 0xFF0000) | (v >> 16)) >> 8)) & 0xFFFFFFFF) >= 0x20140716

    def set_frame_rate(self, value):
        # Where the camera keeps whole frames per second, below 1 its register would hold 0.
        if self.library.kind == "net":
            value = self._real("VYOsetFrameRate", value, 1, 65535, "the frame rate (whole frames per second)")
        elif self._usb_rate_in_whole_frames():
            value = self._real("VYOsetFrameRate", value, 1, 2 ** 32 - 1, "the frame rate (whole frames per second)")
        else:
            value = self._real("VYOsetFrameRate", value, 1e-3, 250000, "the frame rate (frames per second)")
        return self._set("frame rate", "VYOsetFrameRate", "VYOgetFrameRate", ctypes.c_float, value)

    def set_modulation_frequency(self, value):
        if self.library.kind == "net" and value not in _NET_MODULATION_FREQUENCIES:
            raise VyoValueError("VYOsetModulationFrequency", "the modulation frequency must be one of %s Hz, not %r"
                                % (", ".join(str(f) for f in _NET_MODULATION_FREQUENCIES), value))
        return self._set("modulation frequency", "VYOsetModulationFrequency", "VYOgetModulationFrequency",
                         ctypes.c_uint32, value)

    def set_global_offset(self, value):
        # Whole millimetres; the Ethernet camera's registers hold 16 bits.
        lo, hi = (-32768, 32767) if self.library.kind == "net" else (-(2 ** 31), 2 ** 31 - 1)
        value = self._real("VYOsetGlobalOffset", value, lo, hi, "the global offset (millimetres)")
        return self._set("global offset", "VYOsetGlobalOffset", "VYOgetGlobalOffset", ctypes.c_float, value)

    integration_time = property(lambda s: s._get("VYOgetIntegrationTime", ctypes.c_uint32),
                                lambda s, v: s.set_integration_time(v))
    frame_rate = property(lambda s: s._get("VYOgetFrameRate", ctypes.c_float), lambda s, v: s.set_frame_rate(v))
    modulation_frequency = property(lambda s: s._get("VYOgetModulationFrequency", ctypes.c_uint32),
                                    lambda s, v: s.set_modulation_frequency(v))
    global_offset = property(lambda s: s._get("VYOgetGlobalOffset", ctypes.c_float),
                             lambda s, v: s.set_global_offset(v))

    def save_config(self):
        self._call("VYOwriteCurrentConfigToNvm")

    def restore_defaults(self):
        self._call("VYOrestoreDefaultConfig")

    @property
    def connected(self):
        return bool(self._lib.VYOisConnected(self._h()))

    def device_info(self):
        p = ctypes.POINTER(_n.DeviceInfo)()
        self._call("VYOgetDeviceInfo", ctypes.byref(p))
        try:
            return DeviceInfo.from_native(p.contents)
        finally:
            self._lib.VYOfreeDeviceInfo(p)

    # ---- flash -----------------------------------------------------------
    def flash(self, data, target=1, flash_id=0, address=0, progress=None):
        """Writes data into the camera's flash; progress(status, percent) is
        called on this thread."""
        target = _checked_integer("VYOflashUpdate", "target", target, ctypes.c_int32)
        flash_id = _checked_integer("VYOflashUpdate", "flash_id", flash_id, ctypes.c_uint32)
        address = _checked_integer("VYOflashUpdate", "address", address, ctypes.c_uint32)
        buf = (ctypes.c_uint8 * len(data)).from_buffer_copy(bytes(data))
        req = _n.FlashUpdateConfig(target, flash_id, address, buf, len(data))
        cb = _n.ProgressCallback(_CallbackGuard(progress, "progress")) if progress else _n.ProgressCallback()
        self._call("VYOflashUpdate", ctypes.byref(req), cb)

    def firmware_update(self, path, progress=None):
        cb = _n.ProgressCallback(_CallbackGuard(progress, "progress")) if progress else _n.ProgressCallback()
        self._call("VYOfirmwareUpdate", os.fsencode(path), cb)

    # ---- stream statistics -------------------------------------------------
    def statistics(self):
        """The stream counters since open or the last reset_statistics(), as
        a dict keyed by the record's field names (framesDelivered,
        datagramsReceived, ...); README "Stream statistics" tells how to read them."""
        record = _n.StreamStatistics(structSize=ctypes.sizeof(_n.StreamStatistics))
        self._call("VYOgetStreamStatistics", ctypes.byref(record))
        return {name: getattr(record, name) for name in _n.STREAM_STATISTICS_COUNTERS}

    def reset_statistics(self):
        """Sets every stream counter back to 0."""
        self._call("VYOresetStreamStatistics")
