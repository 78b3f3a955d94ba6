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

from ._common import (STATUS_OK, STATUS_INVALID_PARAMETER, STATUS_ILLEGAL_OPERATION, STATUS_TIME_OUT,
                      STATUS_DEVICE_UNREACHABLE, STATUS_INVALID_DATA_FORMAT, STATUS_RUNTIME_ERROR,
                      STATUS_NOT_SUPPORTED, CHANNEL_DISTANCE, CHANNEL_AMPLITUDE, CHANNEL_X, CHANNEL_Y, CHANNEL_Z,
                      CHANNEL_FLAGS, QUEUE_OFF, QUEUE_REPLACE_OLDEST, QUEUE_DISCARD_NEWEST, UNIT_UNITLESS,
                      UNIT_METER, UNIT_MILLIMETER, VyoError, VyoValueError, VyoFieldError, VyoSettingWarning,
                      VyoLibraryError)
from ._types import DeviceInfo, Channel, Frame, XYZ
from ._camera import Camera
from ._library import Library

__all__ = ["Library", "Camera", "Frame", "Channel", "VyoError", "VyoValueError", "VyoFieldError",
           "VyoLibraryError", "VyoSettingWarning", "DeviceInfo", "XYZ"]


def __getattr__(name):
    # vyo.simulators without its own import, loaded only when used (it starts processes).
    if name == "simulators":
        import importlib
        return importlib.import_module(".simulators", __name__)
    raise AttributeError("module %r has no attribute %r" % (__name__, name))
