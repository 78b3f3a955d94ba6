"""The project's simulated cameras, for scripts and tests without hardware.

    sim = NetSimulator()                     # runs `vyo sim net` on loopback
    with vyo.Library("net").open(**sim.config(queue=4)) as cam: ...

    usb = UsbSimulator(cameras=1)            # before the first Library("usb")
    with vyo.Library("usb").open() as cam: ...
"""

import ctypes
import os
import re
import shutil
import socket
import subprocess
import time
import weakref

from ._common import STATUS_ILLEGAL_OPERATION, VyoError
from ._library import _load, _source_tree_build


def _free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _installed_tool():
    """<prefix>/bin/vyo when this package is installed in <prefix>/lib/python3/dist-packages
    (or, installed with pip, in <prefix>/lib/python3.X/site-packages)."""
    here = os.path.dirname(os.path.abspath(__file__))
    path = os.path.normpath(os.path.join(here, "..", "..", "..", "..", "bin", "vyo"))
    python = os.path.basename(os.path.dirname(os.path.dirname(here)))
    return path if python.startswith("python3") and os.path.exists(path) else None


def _stop_child(proc):
    """Ends a simulator process and closes its pipes; once is enough."""
    if proc.stdin:
        proc.stdin.close()  # the simulator stops by itself at the end of its input
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    for stream in (proc.stdout, proc.stderr):
        if stream:
            stream.close()


class NetSimulator:
    """The simulated Ethernet camera in a child process (`vyo sim net`),
    streaming frames to a free UDP port on loopback.

    The child ends with close(), when this object is collected, when the
    interpreter exits (also after an uncaught exception), and when this
    process dies any other way (even by SIGKILL): it watches its standard
    input, a pipe whose other end only this process holds, and stops at its
    end. (A process forked from this one, such as a multiprocessing worker,
    holds that end too for as long as it runs.)"""

    def __init__(self, tool=None, mode=None, fps=None, timeout=10.0, invalid_pixels=True):
        tool = tool or os.environ.get("VYO_TOOL") or _installed_tool() or shutil.which("vyo") or \
            _source_tree_build("tools", "vyo")
        if not tool:
            raise FileNotFoundError("the vyo tool is needed to run the simulated camera (set $VYO_TOOL)")
        self.data_port = _free_udp_port()
        args = [tool, "sim", "net", "--until-stdin-closes", "--data", "127.0.0.1:%d" % self.data_port]
        if mode is not None:
            args += ["--mode", str(mode)]
        if fps is not None:
            args += ["--fps", str(fps)]
        if not invalid_pixels:  # the scene's dark patch and reflector measured too
            args.append("--no-invalid-pixels")
        self._proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      text=True)
        self._finalizer = weakref.finalize(self, _stop_child, self._proc)
        line = self._proc.stdout.readline()  # the simulator prints its ports first
        m = re.search(r"TCP control port (\d+), UDP control port (\d+)", line)
        if not m:
            if self._proc.poll() is None:
                self._proc.terminate()
            try:
                err = self._proc.communicate(timeout=10)[1]
            except subprocess.TimeoutExpired:
                err = "(no end after 10 s)"
            self.close()
            raise RuntimeError("the simulated camera did not start: %r %s" % (line, err))
        self.tcp_port, self.udp_port = int(m.group(1)), int(m.group(2))

    def config(self, queue=0, **extra):
        """Configuration fields for Library("net").open()."""
        fields = dict(tcpDeviceIpAddr="127.0.0.1", tcpControlPort=self.tcp_port,
                      udpDataIpAddr="127.0.0.1", udpDataPort=self.data_port)
        if queue:
            fields.update(frameQueueLength=queue, frameQueueMode=1)
        fields.update(extra)
        return fields

    @property
    def pid(self):
        return self._proc.pid

    def close(self):
        self._finalizer()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _default_usb_sim_path():
    env = os.environ.get("VYO_USBCAM_SIM")
    if env:
        return env
    here = os.path.dirname(os.path.abspath(__file__))
    installed = os.path.normpath(os.path.join(here, "..", "..", "..", "vyo", "libusb-0.1.so.4"))
    if os.path.exists(installed):
        return installed
    return _source_tree_build("sim", "usbcam", "lib", "libusb-0.1.so.4") or installed


def _loaded_libusb_paths():
    """The libusb-0.1 files this process has loaded (from /proc/self/maps)."""
    found = set()
    try:
        with open("/proc/self/maps") as maps:
            for line in maps:
                fields = line.split(None, 5)
                if len(fields) == 6 and os.path.basename(fields[5].strip()).startswith("libusb-0.1.so"):
                    found.add(os.path.realpath(fields[5].strip()))
    except OSError:
        pass
    return found


class UsbSimulator:
    """Simulated Q410 cameras: loads the simulated libusb-0.1 into this
    process, so a VyoUsb loaded afterwards binds to it instead of the
    system's, and attaches `cameras` cameras (serial numbers 4100, 4101, ...).
    They film the same room as `vyo --sim usb` (a wall at about 3 m, a ball
    at 1.6 m moving across it). Paced cameras deliver frames at their frame
    rate, as real ones do; paced=False delivers them as fast as they are
    asked for. Like a real room, it has pixels without a measurement (a dark
    patch, a saturated reflector); invalid_pixels=False measures them all."""

    def __init__(self, cameras=1, path=None, paced=True, invalid_pixels=True):
        self.paced = paced
        # usbcam_room_options, kept alive for as long as the cameras film with it.
        self._room_options = None if invalid_pixels else ctypes.c_int(0)
        self.path = path or _default_usb_sim_path()
        # VyoUsb binds to the libusb-0.1 loaded first; once that is the
        # system's, the simulated cameras would never be seen.
        others = _loaded_libusb_paths() - {os.path.realpath(self.path)}
        if others:
            raise VyoError("UsbSimulator", STATUS_ILLEGAL_OPERATION,
                           "another libusb-0.1 (%s) is loaded already, so VyoUsb uses it: create the UsbSimulator "
                           "before the first vyo.Library(\"usb\")" % ", ".join(sorted(others)))
        self._lib = _load(self.path, " (set $VYO_USBCAM_SIM to the simulated libusb-0.1.so.4)")
        self._lib.usbcam_sim_attach.restype = ctypes.c_int
        self._lib.usbcam_sim_attach.argtypes = [ctypes.c_uint32]
        self._lib.usbcam_sim_get_upload.restype = ctypes.c_size_t
        self._lib.usbcam_sim_get_upload.argtypes = [ctypes.c_int, ctypes.c_uint32, ctypes.c_void_p, ctypes.c_size_t]
        self._lib.usbcam_sim_set_scene.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p]
        # The simulator's own scene function, the one the tool shows too.
        self._room_scene = ctypes.cast(self._lib.usbcam_room_scene, ctypes.c_void_p)
        self._lib.usbcam_sim_reset()
        self.cameras = [self.attach(4100 + i) for i in range(cameras)]

    def attach(self, serial):
        cam = self._lib.usbcam_sim_attach(serial)
        if cam < 0:
            raise RuntimeError("no room for another simulated camera")
        self._lib.usbcam_sim_set_frame_pacing(cam, 1 if self.paced else 0)
        options = ctypes.cast(ctypes.byref(self._room_options), ctypes.c_void_p) if self._room_options is not None else None
        self._lib.usbcam_sim_set_scene(cam, self._room_scene, options)
        return cam

    def detach_all(self):
        self._lib.usbcam_sim_reset()
        self.cameras = []

    def set_register(self, camera, reg, value):
        self._lib.usbcam_sim_set_register(camera, reg, ctypes.c_uint32(value))

    def get_register(self, camera, reg):
        v = ctypes.c_uint32()
        self._lib.usbcam_sim_get_register(camera, reg, ctypes.byref(v))
        return v.value

    def upload(self, camera, kind=0xA0):
        n = self._lib.usbcam_sim_get_upload(camera, kind, None, 0)
        buf = (ctypes.c_uint8 * max(n, 1))()
        self._lib.usbcam_sim_get_upload(camera, kind, buf, n)
        return bytes(buf[:n])


def wait_until(predicate, timeout=10.0):
    """Polls predicate until it holds or the deadline passes; returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(0.01)
