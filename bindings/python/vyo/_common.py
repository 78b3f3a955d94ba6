"""Status codes, constants, errors and the argument checks every part of the
binding shares."""

import ctypes
import ipaddress
import operator
import sys
import threading
import traceback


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


class VyoError(Exception):
    """A VYO call failed. `status` is the code, `text` the library's name for
    it, `reason` what the library reported about the failure ("" if nothing)."""

    def __init__(self, function, status, text, reason=""):
        super().__init__("%s failed: %s (%d)%s" % (function, text, status, ": " + reason if reason else ""))
        self.function = function
        self.status = status
        self.text = text
        self.reason = reason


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
        self.reason = ""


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
        self.reason = ""
        self.path = path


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
