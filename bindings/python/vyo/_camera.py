"""An open handle."""

import ctypes
import difflib
import operator
import os
import threading
import warnings

from . import _native as _n
from ._common import (QUEUE_DISCARD_NEWEST, QUEUE_OFF, QUEUE_REPLACE_OLDEST, STATUS_ILLEGAL_OPERATION,
                      STATUS_INVALID_PARAMETER, STATUS_OK, VyoError, VyoSettingWarning, VyoValueError,
                      _CallbackGuard, _CTYPE_RANGES, _checked_integer)
from ._types import DeviceInfo, Frame



_QUEUE_MODES = {QUEUE_OFF: "off", QUEUE_REPLACE_OLDEST: "replace the oldest", QUEUE_DISCARD_NEWEST: "discard the newest"}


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

    _attributes = frozenset(("library", "_lib", "_handle", "_callbacks", "_has_queue", "_events"))

    def __init__(self, library, fields, on_frame, on_info, lend_frames):
        self.library = library
        self._lib = library._lib
        self._handle = _n.Handle()
        self._callbacks = []  # referenced until the handle is closed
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
        # Errors (level 1) always reach the binding, whose exceptions then say
        # why the library refused a call; on_info hears what `verbosity` asks for.
        self._events = {}  # thread ident -> the last event text the library reported on it
        verbosity = fields.get("verbosity", 0)
        forward = on_info if on_info is not None and verbosity else None

        def info_open(event_id, text):
            text = text.decode(errors="replace") if text else ""
            self._events[threading.get_ident()] = text
            if forward is not None:
                forward(event_id, text)

        cbx = _n.InfoEventExCallback(_CallbackGuard(lambda handle, event_id, text: info_open(event_id, text),
                                                    "info event"))
        cbo = _n.InfoEventCallback(_CallbackGuard(info_open, "info event"))
        self._callbacks += [cbx, cbo]
        fields["infoEventEx"] = cbx
        fields["infoEvent"] = cbo
        if isinstance(verbosity, int) and verbosity == 0:
            fields["verbosity"] = 1
        record, keep = library.make_config(**fields)
        # VyoNet refuses a data port another handle of this process uses, and says why.
        status = self._lib.VYOopen(record, ctypes.byref(self._handle))
        library.check(status, "VYOopen", self._reason("VYOopen") if status != STATUS_OK else "")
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

    @property
    def handle(self):
        return self._handle.value

    def __repr__(self):
        return "<vyo.Camera %s, %s>" % (self.library.kind, "handle %#x" % self._handle.value if self._handle.value
                                        else "closed")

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

    def _reason(self, name):
        """What the library last reported on this thread about `name` (its
        texts begin with the function's name), without the name; forgets it."""
        text = self._events.pop(threading.get_ident(), "")
        for prefix in (name + "():", name + ":"):
            if text.startswith(prefix):
                return text[len(prefix):].strip()
        return ""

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
        self._events.pop(threading.get_ident(), None)
        try:
            status = fn(handle, *checked)
        except ctypes.ArgumentError as e:
            raise VyoValueError(name, str(e)) from None
        if status != STATUS_OK:
            self.library.check(status, name, self._reason(name))

    # ---- frames --------------------------------------------------------
    def get_frame(self, timeout_ms=2000):
        """The next frame (VyoNet: from the queue, which must be configured)."""
        ptr = _n.FramePtr()
        try:
            self._call("VYOgetFrame", ctypes.byref(ptr), timeout_ms)
        except VyoError as e:
            if self.library.kind == "net" and not self._has_queue and e.reason:
                # The library says why; where the queue comes from is the binding's to say.
                raise VyoError("VYOgetFrame", e.status, e.text, "%s (this handle has no frame queue: set "
                               "frameQueueLength and frameQueueMode when opening)" % e.reason) from None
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
                frame._loop_end()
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

    def _real(self, function, value, what):
        """A number, refused before any call otherwise; which numbers the
        camera can hold is the library's to say."""
        try:
            float(value)
        except (TypeError, ValueError):
            raise VyoValueError(function, "%s must be a number, not %r" % (what, value)) from None
        return value

    def set_integration_time(self, value):
        return self._set("integration time", "VYOsetIntegrationTime", "VYOgetIntegrationTime", ctypes.c_uint32, value)

    def set_frame_rate(self, value):
        value = self._real("VYOsetFrameRate", value, "the frame rate (frames per second)")
        return self._set("frame rate", "VYOsetFrameRate", "VYOgetFrameRate", ctypes.c_float, value)

    def set_modulation_frequency(self, value):
        return self._set("modulation frequency", "VYOsetModulationFrequency", "VYOgetModulationFrequency",
                         ctypes.c_uint32, value)

    def set_global_offset(self, value):
        value = self._real("VYOsetGlobalOffset", value, "the global offset (millimetres)")
        return self._set("global offset", "VYOsetGlobalOffset", "VYOgetGlobalOffset", ctypes.c_float, value)

    frame_mode = property(lambda s: s._get("VYOgetFrameMode", ctypes.c_int32), lambda s, v: s.set_frame_mode(v))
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
