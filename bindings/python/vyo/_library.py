"""Loading a library and the calls that need no open handle."""

import ctypes
import operator
import os
import struct
import sys
import zlib

from . import _native as _n
from ._camera import Camera
from ._common import (STATUS_INVALID_DATA_FORMAT, STATUS_NOT_SUPPORTED, STATUS_OK, VyoError, VyoFieldError,
                      VyoLibraryError, VyoValueError, _CallbackGuard, _address_bytes)
from ._types import DeviceInfo, Frame


_RECORDING_MAGIC = b"VYOREC\r\n"

# Value ranges of the numeric fields, from their declared types, so a value
# that would not fit is refused instead of silently cut to its low bytes.
_U8, _U16, _U32, _S32 = (0, 0xFF), (0, 0xFFFF), (0, 0xFFFFFFFF), (-(1 << 31), (1 << 31) - 1)
_FIELD_RANGES = {
    "udpDataIpAddrLen": _U8, "udpDataPort": _U16, "udpControlOutIpAddrLen": _U8, "udpControlOutPort": _U16,
    "udpControlInIpAddrLen": _U8, "udpControlInPort": _U16, "tcpDeviceIpAddrLen": _U8, "tcpDataPort": _U16,
    "tcpControlPort": _U16, "serialNumber": _U32, "frameMode": _S32, "verbosity": _U8,
    "frameQueueLength": _U16, "frameQueueMode": _S32, "averageWindowLength": _U16,
}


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


class _Functions:
    """The library's functions by name."""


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

    def check(self, status, function, reason=""):
        if status != STATUS_OK:
            raise VyoError(function, status, self.status_text(status), reason)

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
        """Yields the frames of a recording of `vyo record` or the viewer: a
        12-byte header, then per frame its length, a CRC-32 and the serialized
        frame (README, "Recordings"); an older tool's recording, serialized
        frames back to back, is read too. A frame that is damaged or cut
        short raises VyoError (STATUS_INVALID_DATA_FORMAT) naming it, after
        the frames before it."""
        if "VYOdeserializeFrame" in self.missing:
            raise VyoError("VYOdeserializeFrame", STATUS_NOT_SUPPORTED, "not offered by " + self.path)
        if bytes(data[:8]) == _RECORDING_MAGIC:
            return self._read_checked_recording(memoryview(data))
        return self._read_plain_recording(data)

    def _read_checked_recording(self, view):
        def damaged(index, pos, what):
            return VyoError("read_recording", STATUS_INVALID_DATA_FORMAT, "frame %d at byte %d %s" % (index, pos, what))
        if len(view) < 12 or struct.unpack_from("<I", view, 8)[0] != 1:
            raise VyoError("read_recording", STATUS_INVALID_DATA_FORMAT, "a recording format this binding does not know")
        pos, index = 12, 0
        while pos < len(view):
            if len(view) - pos < 8:
                raise damaged(index, pos, "is truncated")
            n, crc = struct.unpack_from("<II", view, pos)
            if n > len(view) - pos - 8:
                raise damaged(index, pos, "is truncated or its length damaged")
            body = view[pos + 8:pos + 8 + n]
            if zlib.crc32(body, zlib.crc32(view[pos:pos + 4])) != crc:
                raise damaged(index, pos, "is damaged (its CRC-32 does not match)")
            frame, used = self.deserialize(body)
            if used != n:
                frame.free()
                raise damaged(index, pos, "holds %d bytes of a frame of %d" % (n, used))
            yield frame
            pos += 8 + n
            index += 1

    def _read_plain_recording(self, data):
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
