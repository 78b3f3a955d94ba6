"""The Python binding against both libraries and the simulated cameras."""
import ctypes
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import unittest
import time
import warnings
import zlib

import numpy as np

import vyo
from vyo.simulators import NetSimulator, UsbSimulator, wait_until
from test_binding_frames import serialized_frame

# Loaded before any VyoUsb, so VyoUsb binds to the simulated libusb.
USB_SIM = UsbSimulator(cameras=2)
NET = vyo.Library("net")
USB = vyo.Library("usb")


class LibraryTest(unittest.TestCase):
    def test_both_libraries_answer_as_themselves_in_one_process(self):
        self.assertEqual(NET.version()[0], (1, 4, 2))
        self.assertEqual(USB.version()[0], (1, 3, 0))
        self.assertEqual((NET.kind, USB.kind), ("net", "usb"))
        self.assertEqual(len(NET.config_fields), 33)
        self.assertEqual(len(USB.config_fields), 32)

    def test_config_is_filled_by_field_name(self):
        record, keep = NET.make_config(tcpDeviceIpAddr="10.1.2.3", tcpControlPort=50010, frameMode=3,
                                       verbosity=9, calibFileName="/tmp/calib.bin")
        slot = {name: record[i] for name, (i, _) in NET.config_fields.items()}
        self.assertEqual(ctypes.string_at(slot["tcpDeviceIpAddr"], 4), bytes([10, 1, 2, 3]))
        self.assertEqual(slot["tcpDeviceIpAddrLen"], 4)  # set to match the address
        self.assertEqual(slot["tcpControlPort"], 50010)
        self.assertEqual(slot["frameMode"], 3)
        self.assertEqual(slot["verbosity"], 9)
        self.assertEqual(ctypes.string_at(slot["calibFileName"]), b"/tmp/calib.bin")
        self.assertEqual(NET.config_fields["frameMode"], (24, False))
        self.assertEqual(NET.config_fields["udpDataIpAddr"], (0, True))
        with self.assertRaises(KeyError):
            NET.make_config(noSuchField=1)
        for field, value in (("verbosity", 256), ("tcpControlPort", 70000), ("frameQueueLength", -1)):
            with self.assertRaises(ValueError, msg=field):
                NET.make_config(**{field: value})
        record, _ = NET.make_config(frameMode=-1)
        self.assertEqual(record[24], 0xFFFFFFFF)  # an int32 in the slot's low bytes
        with self.assertRaises(KeyError):
            USB.make_config(averageWindowLength=1)  # VyoNet's extra field

    def test_failures_raise_with_the_library_text(self):
        with self.assertRaises(vyo.VyoError) as ctx:
            NET.open(frameQueueLength=5)  # a length without a mode is refused
        self.assertEqual(ctx.exception.status, vyo.STATUS_INVALID_PARAMETER)
        self.assertEqual(ctx.exception.text, "VYO_StatusInvalidParameter")
        self.assertIn("VYOopen", str(ctx.exception))
        self.assertEqual(NET.status_text(-5), "VYO_StatusTimeOut")
        self.assertEqual(NET.event_text(3), "VYO_EventIdConnectionEstablished")


class RefusalsAreVyoErrorsTest(unittest.TestCase):
    """What the binding refuses itself is a VyoError too, and the built-in
    exception Python code expects for it."""

    def test_bad_configuration_values(self):
        cases = [(dict(noSuchField=1), KeyError), (dict(tcpDeviceIpAddr="300.1.2.3"), ValueError),
                 (dict(tcpDeviceIpAddr=42), ValueError), (dict(tcpControlPort="10001"), ValueError),
                 (dict(verbosity=256), ValueError)]
        for fields, builtin in cases:
            with self.assertRaises(vyo.VyoError, msg=fields) as ctx:
                NET.make_config(**fields)
            self.assertIsInstance(ctx.exception, builtin, fields)
            self.assertEqual(ctx.exception.status, vyo.STATUS_INVALID_PARAMETER, fields)
            self.assertIn(next(iter(fields)), str(ctx.exception), fields)

    def test_a_library_that_cannot_be_loaded_names_its_override(self):
        saved = os.environ.get("VYO_NET_LIBRARY")
        # Missing, and the other library in its place (both export the same names).
        for path, words in (("/nonexistent/libVyoNet.so.1", "/nonexistent/libVyoNet.so.1"),
                            (USB.path, "it is libVyoUsb, not libVyoNet")):
            os.environ["VYO_NET_LIBRARY"] = path
            try:
                with self.assertRaises(vyo.VyoError) as ctx:
                    vyo.Library("net")
            finally:
                os.environ["VYO_NET_LIBRARY"] = saved
            self.assertIsInstance(ctx.exception, OSError)
            self.assertIn(words, str(ctx.exception))
            self.assertIn("VYO_NET_LIBRARY", str(ctx.exception))


class FrameWithoutCameraTest(unittest.TestCase):
    def test_deserialized_frame_channels_are_views_of_the_frame(self):
        pixels = [1000 + i for i in range(12)]
        data = serialized_frame(77, 4, 3, pixels)
        frame, used = NET.deserialize(data + b"tail")
        self.assertEqual(used, len(data))
        with frame:
            d = frame.distances
            self.assertEqual(d.shape, (3, 4))
            self.assertEqual(d.dtype, np.dtype("<u2"))
            self.assertEqual(d.ravel().tolist(), pixels)
            native = frame._ptr.contents.channels[0].contents
            self.assertEqual(d.__array_interface__["data"][0], ctypes.cast(native.data, ctypes.c_void_p).value)
            self.assertEqual(frame.frame_counter, 77)
            self.assertEqual(frame.firmware_version, (1, 2, 3))
            self.assertEqual(NET.serialize(frame), data)
        with self.assertRaises(vyo.VyoError):
            frame.distances  # freed by the with block

    def test_clone_is_independent_and_missing_channels_raise(self):
        frame, _ = NET.deserialize(serialized_frame(5, 2, 2, [1, 2, 3, 4], channel_id=2, fmt=0x12, unit=0))
        copy = frame.clone()
        frame.free()
        self.assertEqual(copy.amplitudes.ravel().tolist(), [1, 2, 3, 4])
        with self.assertRaises(vyo.VyoError) as ctx:
            copy.distances
        self.assertEqual(ctx.exception.status, vyo.STATUS_INVALID_DATA_FORMAT)
        copy.free()

    def test_without_numpy_channels_are_memoryviews(self):
        script = ("import sys; sys.modules['numpy'] = None\n"
                  "import vyo, test_binding_frames as t\n"
                  "frame, _ = vyo.Library('net').deserialize(t.frame_bytes())\n"
                  "d = frame.distances\n"
                  "assert isinstance(d, memoryview) and d.shape == (3, 4) and d.format == 'H', (type(d), d.shape)\n"
                  "assert d.tolist() == [[1000, 1001, 1002, 1003], [1004, 1005, 1006, 1007], [1008, 1009, 1010, 1011]]\n")
        subprocess.run([sys.executable, "-c", script], check=True, timeout=60,
                       cwd=os.path.dirname(os.path.abspath(__file__)))

    def test_recording_reads_frames_back_to_back(self):
        data = b"".join(serialized_frame(c, 2, 1, [c, c + 1]) for c in (10, 11, 12))
        frames = [(f.frame_counter, f.distances.ravel().tolist()) for f in NET.read_recording(data)]
        self.assertEqual(frames, [(10, [10, 11]), (11, [11, 12]), (12, [12, 13])])
        # A cut-off last frame: the whole ones come first, then the error.
        seen = []
        with self.assertRaises(vyo.VyoError):
            for f in NET.read_recording(data + serialized_frame(13, 2, 1, [1, 2])[:-3]):
                seen.append(f.frame_counter)
        self.assertEqual(seen, [10, 11, 12])
        self.assertEqual(list(NET.read_recording(b"")), [])

    def test_recording_with_checksums_names_a_damaged_frame(self):
        def record(frame):
            length = struct.pack("<I", len(frame))
            return length + struct.pack("<I", zlib.crc32(length + frame)) + frame
        frames = [serialized_frame(c, 2, 1, [c, c + 1]) for c in (10, 11, 12)]
        data = bytearray(b"VYOREC\r\n" + struct.pack("<I", 1) + b"".join(record(f) for f in frames))
        self.assertEqual([f.frame_counter for f in NET.read_recording(bytes(data))], [10, 11, 12])
        second = 12 + len(record(frames[0]))
        damaged = bytearray(data)
        damaged[second + 8 + 30] ^= 0x55  # a byte of frame 1's pixels
        for cut, what in ((damaged, "damaged"), (data[:-3], "truncated")):
            seen = []
            with self.assertRaises(vyo.VyoError) as ctx:
                for f in NET.read_recording(bytes(cut)):
                    seen.append(f.frame_counter)
            self.assertEqual(ctx.exception.status, vyo.STATUS_INVALID_DATA_FORMAT)
            if what == "damaged":
                self.assertEqual(seen, [10])
                self.assertIn("frame 1 at byte %d is damaged" % second, str(ctx.exception))
            else:
                self.assertEqual(seen, [10, 11])
                self.assertIn("frame 2 at byte", str(ctx.exception))
                self.assertIn("truncated", str(ctx.exception))


def process_gone(pid):
    """True once pid has ended; a zombie counts, as its parent may be gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except FileNotFoundError:
        return True


class SimulatorLifetimeTest(unittest.TestCase):
    """A NetSimulator's camera process never outlives the script that started it."""

    SCRIPT = ("import sys, vyo.simulators as s\n"
              "sim = s.NetSimulator()\n"
              "print(sim.pid, flush=True)\n"
              "if sys.argv[1] == 'raise':\n"
              "    raise RuntimeError('the script fails')\n"
              "if sys.argv[1] == 'hang':\n"
              "    sys.stdin.read()\n")

    def start(self, ending):
        p = subprocess.Popen([sys.executable, "-c", self.SCRIPT, ending], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = p.stdout.readline()
        if not line.strip().isdigit():
            p.kill()
            self.fail("the script did not start its simulator: %r %s" % (line, p.communicate()[1]))
        pid = int(line)
        self.addCleanup(self.end, p, pid)
        return p, pid

    @staticmethod
    def end(p, pid):
        if p.poll() is None:
            p.kill()
        p.communicate()
        if not process_gone(pid):  # left over by a failure: ours to remove
            os.kill(pid, 9)

    def test_ends_with_the_script_that_never_closed_it(self):
        for ending, status in (("exit", 0), ("raise", 1)):
            p, pid = self.start(ending)
            err = p.communicate(timeout=60)[1]
            self.assertEqual(p.returncode, status, err)
            # Ended and waited for before the interpreter was gone.
            self.assertTrue(process_gone(pid), ending)

    def test_ends_when_the_script_is_killed(self):
        p, pid = self.start("hang")
        self.assertFalse(process_gone(pid))
        p.kill()  # SIGKILL: no exit handler runs
        p.wait(30)
        self.assertTrue(wait_until(lambda: process_gone(pid), 30))


class NetCameraTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = NetSimulator()

    @classmethod
    def tearDownClass(cls):
        cls.sim.close()

    def test_queue_gives_scene_frames(self):
        opened = time.time()
        with NET.open(frameMode=1, **self.sim.config(queue=4)) as cam:
            self.assertEqual(repr(cam), "<vyo.Camera net, handle %#x>" % cam.handle)
            with cam.get_frame(timeout_ms=5000) as first, cam.get_frame(timeout_ms=5000) as second:
                taken, slack = time.time(), 0.02  # one tick of a coarse clock (wine's)
                # Arrived on the host after the open, by the clock time.time() reads.
                for f in (first, second):
                    self.assertTrue(opened - slack <= f.host_time_stamp / 1e6 <= taken + slack,
                                    (opened, f.host_time_stamp, taken))
                self.assertLessEqual(first.host_time_stamp, second.host_time_stamp)
                self.assertEqual(repr(first), "<vyo.Frame counter %d, time stamp %d, 4 channels: distance 160x120, "
                                 "amplitude 160x120, aux32 160x120, amplitude 160x120>"
                                 % (first.frame_counter, first.time_stamp))
                self.assertEqual([repr(c) for c in first.channels[:3]], [
                    "<vyo.Channel distance 160x120 uint16 mm>", "<vyo.Channel amplitude 160x120 uint16 unitless>",
                    "<vyo.Channel aux32 160x120 uint16 aux4>"])
                d = first.distances
                self.assertEqual(d.shape, (120, 160))
                valid = d[d > 0]
                self.assertTrue(1000 < np.median(valid) < 5000, np.median(valid))  # millimetres
                self.assertEqual(first.distance_unit(), vyo.UNIT_MILLIMETER)
                self.assertNotEqual(first.frame_counter, second.frame_counter)
        self.assertEqual(repr(cam), "<vyo.Camera net, closed>")

    def test_statistics_count_the_stream_and_reset(self):
        with NET.open(frameMode=1, **self.sim.config(queue=4)) as cam:
            with cam.get_frame(timeout_ms=5000) as frame:
                counter = frame.frame_counter
            st = cam.statistics()
            self.assertEqual(set(st), set(vyo._native.STREAM_STATISTICS_COUNTERS))
            self.assertGreaterEqual(st["framesDelivered"], 1)
            self.assertGreaterEqual(st["lastFrameCounter"], counter)
            self.assertGreater(st["datagramsReceived"], st["framesDelivered"])
            self.assertGreater(st["bytesReceived"], st["datagramsReceived"] * 32)
            for name in ("datagramsCrcFailed", "datagramsForeign", "transferFailures"):
                self.assertEqual(st[name], 0, name)
            cam.reset_statistics()  # exact counts after a reset: the USB test, where frames come on demand
        with self.assertRaises(vyo.VyoError):
            cam.statistics()  # closed

    def test_callbacks_run_on_library_threads_and_survive_exceptions(self):
        seen, threads = [], set()

        def on_frame(frame):
            threads.add(threading.get_ident())
            seen.append(frame)  # an owned copy: safe to keep
            if len(seen) == 1:
                raise RuntimeError("a faulty callback must not stop the stream")

        with NET.open(on_frame=on_frame, **self.sim.config()) as cam:
            self.assertTrue(wait_until(lambda: len(seen) >= 3))
        self.assertNotIn(threading.get_ident(), threads)
        kept = seen[-1]
        self.assertEqual(kept.amplitudes.shape, (120, 160))  # still valid after close
        for f in seen:
            f.free()

    def test_lent_frames_are_unusable_after_the_callback(self):
        lent = []

        def on_frame(frame):
            if not lent:  # the library's buffer, the array taken from it, and a copy to compare
                native = frame._ptr.contents.channels[0].contents
                lent.append((frame, ctypes.cast(native.data, ctypes.c_void_p).value, frame.distances, frame.clone()))

        with NET.open(on_frame=on_frame, lend_frames=True, **self.sim.config()) as cam:
            self.assertTrue(wait_until(lambda: len(lent) >= 1))
        frame, library_buffer, kept, clone = lent[0]
        with self.assertRaisesRegex(vyo.VyoError, r"valid only during its callback \(keep frame\.clone\(\)\)"):
            frame.frame_counter
        # An array kept past the callback does not point into the library's buffer.
        self.assertNotEqual(kept.__array_interface__["data"][0], library_buffer)
        with clone:
            self.assertTrue(np.array_equal(kept, clone.distances))

    def test_settings_registers_and_device_info(self):
        with NET.open(**self.sim.config()) as cam:
            cam.integration_time = 812
            self.assertEqual(cam.integration_time, 812)
            cam.modulation_frequency = 15000000
            self.assertEqual(cam.modulation_frequency, 15000000)
            self.assertEqual(cam.read_registers(0x0009), [1500])
            cam.write_registers(0x0005, [900])
            self.assertEqual(cam.integration_time, 900)
            with self.assertRaises(vyo.VyoError) as ctx:
                cam.integration_time = 0
            self.assertEqual(ctx.exception.text, "VYO_StatusInvalidParameter")
            cam.frame_mode = 3
            self.assertEqual(cam.frame_mode, 3)  # as the camera's mode register holds it
            self.assertEqual(cam.read_registers(0x0004)[0] & 0x07F8, 0x018)
            info = cam.device_info()
            self.assertEqual(info.net_port1, self.sim.tcp_port)
            self.assertTrue(cam.connected)
        with self.assertRaises(vyo.VyoError):
            cam.integration_time  # closed
        cam.close()  # a second close does nothing

    def test_call_arguments_that_do_not_fit_are_refused_not_cut(self):
        with NET.open(**self.sim.config()) as cam:
            cam.integration_time = 800
            refused = [lambda: setattr(cam, "integration_time", 2 ** 32 + 900),  # would arrive as 900
                       lambda: setattr(cam, "integration_time", 1.5),
                       lambda: setattr(cam, "frame_rate", "fast"),
                       lambda: cam.read_registers(-1),
                       lambda: cam.read_registers(5, count=0),
                       lambda: cam.write_registers(5, [2 ** 32 + 900]),
                       lambda: cam.get_frame(timeout_ms=-1)]
            for i, call in enumerate(refused):
                with self.assertRaises(vyo.VyoValueError, msg=i) as ctx:
                    call()
                self.assertEqual(ctx.exception.status, vyo.STATUS_INVALID_PARAMETER, i)
            self.assertEqual(cam.integration_time, 800)

    def test_reads_a_recording_of_the_tool(self):
        with tempfile.TemporaryDirectory() as d:
            rec = os.path.join(d, "rec.vyo")
            lines = subprocess.run([os.environ["VYO_TOOL"], "record", rec, "--seconds", "0.5"], check=True,
                                   capture_output=True, text=True, timeout=60).stdout.splitlines()
            with open(rec, "rb") as f:
                frames = list(NET.read_recording(f.read()))
        self.assertEqual(len(frames), len(lines))
        self.assertEqual([f.frame_counter for f in frames],
                         [int(l.split("counter ")[1].split(",")[0]) for l in lines])
        self.assertEqual(frames[0].distances.shape, (120, 160))

    def test_flash_update_reports_progress(self):
        steps = []
        with NET.open(**self.sim.config()) as cam:
            cam.flash(b"\x5a" * 5000, target=1, progress=lambda status, percent: steps.append((status, percent)))
            with tempfile.NamedTemporaryFile() as f:
                f.write(b"\xa5" * 3000)
                f.flush()
                cam.firmware_update(f.name)  # without a progress callback
        self.assertEqual(steps[0], (0, 0))
        self.assertEqual(steps[-1], (0, 100))
        self.assertTrue(all(status == 0 for status, _ in steps))

    def test_info_events_reach_the_callback(self):
        events = []
        with NET.open(on_info=lambda e, t: events.append((e, t)), verbosity=15, **self.sim.config()) as cam:
            cam.integration_time
        self.assertTrue(any("incHandleUseCount" in t for _, t in events), events[:5])


class FrameMemoryTest(unittest.TestCase):
    """Arrays taken from a frame own a reference to its memory."""

    @classmethod
    def setUpClass(cls):
        cls.sim = NetSimulator(fps=100)

    @classmethod
    def tearDownClass(cls):
        cls.sim.close()

    def test_arrays_keep_their_values_after_free_the_with_block_and_later_frames(self):
        with NET.open(frameMode=1, **self.sim.config(queue=4)) as cam:
            freed = cam.get_frame(timeout_ms=5000)
            kept = {"distances after free()": freed.distances, "channel data": freed.channels[1].data}
            freed.free()
            with cam.get_frame(timeout_ms=5000) as frame:
                kept["amplitudes after with"] = frame.amplitudes
            kept["from frames()"] = [f.distances for f in cam.frames(2, timeout_ms=5000)][0]
            want = {name: a.copy() for name, a in kept.items()}
            for f in cam.frames(100, timeout_ms=5000):  # their memory may reuse the freed blocks
                f.distances
        for name, a in kept.items():
            self.assertTrue(np.array_equal(a, want[name]), name)
            self.assertGreater(int(a.max()), 0, name)

    def test_memory_does_not_grow_over_10000_frames_whose_arrays_are_dropped(self):
        data = serialized_frame(1, 160, 120, [3000 + (i % 500) for i in range(160 * 120)])

        def resident_bytes():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

        previous = None
        for i in range(10000):
            if i == 1000:
                start = resident_bytes()
            frame, _ = NET.deserialize(data)
            d = frame.distances
            frame.free()
            self.assertEqual(int(d[0, 1]), 3001)
            previous = d  # each frame's memory goes when the next frame's array replaces it
        del previous, d
        # A frame left behind each time would be 9000 x 38 KB, about 350 MB.
        self.assertLess(resident_bytes() - start, 16 << 20)

    def test_frames_iterator_frees_each_frame_when_the_loop_moves_on(self):
        with NET.open(frameMode=1, **self.sim.config(queue=4)) as cam:
            seen = []
            for frame in cam.frames(3, timeout_ms=5000):
                seen.append(frame)
                self.assertEqual(frame.distances.shape, (120, 160))
            self.assertEqual(len(seen), 3)
            for frame in seen + list(cam.frames(2, timeout_ms=5000)):
                with self.assertRaisesRegex(vyo.VyoError, r"when the loop moves on \(keep frame\.clone\(\)"):
                    frame.frame_counter
                self.assertEqual(repr(frame), "<vyo.Frame, released>")
            with self.assertRaises(vyo.VyoValueError):
                cam.frames(-1)


class NetMisuseTest(unittest.TestCase):
    """Values the camera or the library would take and then misbehave on."""

    @classmethod
    def setUpClass(cls):
        cls.sim = NetSimulator()

    @classmethod
    def tearDownClass(cls):
        cls.sim.close()

    def test_settings_are_read_back_and_a_rounded_value_warns(self):
        cases = [("frame_rate", 12.5, 12.0, "frame rate: asked 12.5, camera holds 12"),
                 ("frame_rate", 20, 20.0, None),
                 ("global_offset", 12.7, 12.0, "global offset: asked 12.7, camera holds 12"),
                 ("global_offset", -5, -5.0, None),
                 ("integration_time", 812, 812, None)]
        with NET.open(**self.sim.config()) as cam:
            for name, asked, held, warning in cases:
                with warnings.catch_warnings(record=True) as caught:
                    warnings.simplefilter("always")
                    self.assertEqual(getattr(cam, "set_" + name)(asked), held, name)
                    setattr(cam, name, asked)
                self.assertEqual(getattr(cam, name), held, name)
                texts = [str(w.message) for w in caught if issubclass(w.category, vyo.VyoSettingWarning)]
                self.assertEqual(texts, [warning] * 2 if warning else [], name)

    def test_values_no_register_can_hold_are_refused_with_the_library_reason(self):
        cases = [("frame_rate", 0.5, "0.5 frames/s is outside 1 to 65535"),
                 ("frame_rate", float("nan"), "nan frames/s is outside 1 to 65535"),
                 ("frame_rate", 70000, "70000 frames/s is outside 1 to 65535"),
                 ("integration_time", 70000, "70000 is outside 1 to 65535"),
                 ("global_offset", 40000, "40000 is outside -32768 to 32767"),
                 ("global_offset", float("inf"), "inf is outside -32768 to 32767"),
                 ("modulation_frequency", 12000000, "12000000 Hz is not one of 5000000, 7500000"),
                 ("frame_mode", 2, "frame mode 2 is not one of 0 (unchanged), 1, 3, 4, 5, 7")]
        with NET.open(**self.sim.config()) as cam:
            cam.frame_rate, cam.global_offset = 25, 0
            for name, value, words in cases:
                before = getattr(cam, name)
                with self.assertRaises(vyo.VyoError, msg=(name, value)) as ctx:
                    setattr(cam, name, value)
                # A mode there is not is "not supported"; a value out of a register's range "invalid".
                self.assertEqual(ctx.exception.status, vyo.STATUS_NOT_SUPPORTED if name == "frame_mode"
                                 else vyo.STATUS_INVALID_PARAMETER, (name, value))
                self.assertIn(words, ctx.exception.reason, (name, value))
                self.assertIn(words, str(ctx.exception), (name, value))
                self.assertEqual(getattr(cam, name), before, (name, value))

    def test_registers_take_one_value_and_refuse_more_than_16_bits(self):
        with NET.open(**self.sim.config()) as cam:
            self.assertEqual(cam.write_registers(5, 800), 1)
            self.assertEqual(cam.read_registers(5), [800])
            for values in ([70000], [900, 65536], 70000):
                with self.assertRaises(vyo.VyoValueError, msg=values) as ctx:
                    cam.write_registers(5, values)
                self.assertIn("16-bit", str(ctx.exception))
                self.assertIn("0..65535", str(ctx.exception))
            self.assertEqual(cam.read_registers(5), [800])  # nothing of a refused list was written
            cam.write_registers(5, [65535])
            self.assertEqual(cam.integration_time, 65535)

    def test_a_misspelt_setting_raises(self):
        with NET.open(**self.sim.config()) as cam:
            with self.assertRaises(AttributeError) as ctx:
                cam.integraton_time = 5
            self.assertIn("integration_time", str(ctx.exception))
            self.assertFalse(hasattr(cam, "integraton_time"))

    def test_get_frame_without_a_queue_says_how_to_get_one(self):
        with NET.open(**self.sim.config()) as cam:
            with self.assertRaises(vyo.VyoError) as ctx:
                cam.get_frame(timeout_ms=100)
        self.assertEqual(ctx.exception.status, vyo.STATUS_RUNTIME_ERROR)
        self.assertIn("Queueing must be enabled (this handle has no frame queue: set frameQueueLength",
                      str(ctx.exception))

    def test_configurations_that_would_open_and_fail_quietly_are_refused(self):
        cases = [(dict(frameQueueLength=4, frameQueueMode=7), "frameQueueMode 7 is not a queue mode"),
                 (dict(averageWindowLength=3), "averageWindowLength must be 0")]
        for extra, words in cases:
            with self.assertRaises(vyo.VyoValueError, msg=extra) as ctx:
                NET.open(**self.sim.config(**extra))
            self.assertIn(words, str(ctx.exception))
        # The library's rule for the whole process: this data port is the first handle's alone.
        first = NET.open(**self.sim.config(queue=2))
        with self.assertRaises(vyo.VyoError) as ctx:
            NET.open(**self.sim.config(queue=2))
        self.assertEqual(ctx.exception.status, vyo.STATUS_INVALID_PARAMETER)
        self.assertIn("UDP data port %d is already used by another open handle" % self.sim.data_port,
                      ctx.exception.reason)
        first.close()
        with NET.open(**self.sim.config(queue=2)) as second:  # free again once the first is closed
            second.get_frame(timeout_ms=5000).free()


class UsbCameraTest(unittest.TestCase):
    def test_discovery_and_open_by_serial_number(self):
        serials = sorted(info.serial_number for info in USB.discover())
        self.assertEqual(serials, [4100, 4101])
        with USB.open(serialNumber=4101) as cam:
            self.assertEqual(cam.device_info().serial_number, 4101)
            cam.write_registers(480, [1])
            self.assertEqual(cam.read_registers(480), [1])
            with self.assertRaises(vyo.VyoError) as ctx:
                cam.write_registers(486, [4])  # windows are 3, 5 or 7
            self.assertEqual(ctx.exception.status, vyo.STATUS_INVALID_PARAMETER)

    def test_firmware_update_reports_progress_and_arrives_whole(self):
        image = bytes(range(256)) * 40
        steps = []
        with USB.open(serialNumber=4100) as cam:
            cam.flash(image, progress=lambda status, percent: steps.append((status, percent)))
        self.assertEqual(steps[0], (0, 0))
        self.assertEqual(steps[-1], (0, 100))
        self.assertEqual(USB_SIM.upload(USB_SIM.cameras[0]), image)

    def test_frame_mode_reads_back(self):
        with USB.open(frameMode=6) as cam:
            self.assertEqual(cam.frame_mode, 6)
            cam.frame_mode = 8
            self.assertEqual(cam.frame_mode, 8)
            with self.assertRaises(vyo.VyoError):
                cam.frame_mode = 5
            self.assertEqual(cam.frame_mode, 8)

    def test_frames_in_mode_6(self):
        with USB.open(frameMode=6) as cam:
            try:
                frame = cam.get_frame(timeout_ms=3000)
            except vyo.VyoError as e:
                if e.status == vyo.STATUS_NOT_SUPPORTED:
                    self.skipTest("VyoUsb does not deliver frames yet")
                raise
            with frame:
                xyz = frame.xyz()
                x, y, z = xyz
                self.assertEqual(z.shape, (120, 160))
                self.assertEqual(xyz.unit, vyo.UNIT_METER)
                self.assertEqual(z.dtype, np.dtype("<f4"))
                self.assertTrue(np.array_equal(z, frame.channels[2].data))
                self.assertTrue(np.array_equal(x, frame.channels[0].data))


    def test_simulators_need_no_import_of_their_own(self):
        script = "import vyo\nprint(vyo.simulators.NetSimulator.__name__)\n"
        p = subprocess.run([sys.executable, "-c", script], check=True, timeout=60, capture_output=True, text=True)
        self.assertEqual(p.stdout, "NetSimulator\n")

    def test_a_simulator_after_vyousb_is_refused(self):
        # VyoUsb is then bound to the system's libusb and would find no simulated camera.
        script = ("import vyo, vyo.simulators as s\n"
                  "vyo.Library('usb')\n"
                  "try:\n"
                  "    s.UsbSimulator(1)\n"
                  "except vyo.VyoError as e:\n"
                  "    print(e)\n")
        p = subprocess.run([sys.executable, "-c", script], check=True, timeout=60, capture_output=True, text=True)
        self.assertIn("create the UsbSimulator before the first vyo.Library(\"usb\")", p.stdout)

    def test_simulators_can_measure_every_pixel(self):
        # Both scenes' dark patch and reflector: unmeasured by default (the USB room's
        # default is checked by the room test), measured on request.
        script = ("import vyo, vyo.simulators as s\n"
                  "usb_sim = s.UsbSimulator(1, paced=False, invalid_pixels=False)\n"
                  "usb, net = vyo.Library('usb'), vyo.Library('net')\n"
                  "with usb.open(frameMode=1) as cam, cam.get_frame(timeout_ms=3000) as f:\n"
                  "    print('usb', int((f.distances == 0).sum()))\n"
                  "for v in (True, False):\n"
                  "    with s.NetSimulator(invalid_pixels=v) as sim, net.open(frameMode=1, **sim.config(queue=2)) "
                  "as cam, cam.get_frame(timeout_ms=5000) as f:\n"
                  "        print('net', int((f.distances == 0).sum()))\n")
        p = subprocess.run([sys.executable, "-c", script], check=True, timeout=120, capture_output=True, text=True)
        self.assertEqual(p.stdout.split("\n"), ["usb 0", "net 500", "net 0", ""], p.stderr)

    def test_the_simulated_camera_films_the_room_the_tool_shows(self):
        room = USB_SIM._lib.usbcam_room_scene
        room.restype = ctypes.c_uint16
        room.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_uint32, ctypes.c_int, ctypes.c_int]
        with USB.open(frameMode=1) as cam, cam.get_frame(timeout_ms=3000) as frame:
            d, n = frame.distances, frame.frame_counter
        codes = np.array([[room(None, 1, n, r, c) for c in range(160)] for r in range(120)], dtype=np.float32)
        scale = np.float32(np.float32(149896224.0) / np.float32(20000000.0)) / np.float32(65535.0)
        np.testing.assert_allclose(d, codes * scale, rtol=1e-6)
        # A wall at 3 m, a ball at 1.6 m; no distance where the dark patch and the reflector are.
        measured = d > 0
        self.assertTrue(1.3 < d[measured].min() and d.max() < 6.5, (d[measured].min(), d.max()))
        unmeasured = np.zeros(d.shape, dtype=bool)
        unmeasured[0:15, 0:20] = unmeasured[96:106, 130:140] = True
        np.testing.assert_array_equal(~measured, unmeasured)

    def test_frame_rates_the_register_cannot_hold_are_refused_and_rounding_warns(self):
        with USB.open(serialNumber=4100) as cam:
            cam.frame_rate = 40
            with self.assertRaises(vyo.VyoError) as ctx:
                cam.frame_rate = 0.5
            self.assertIn("whole rates of 1 to 2147483647 frames/s", ctx.exception.reason)
            self.assertEqual(cam.frame_rate, 40.0)
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                cam.frame_rate = 12.5
                cam.global_offset = 12.7
            self.assertEqual([str(w.message) for w in caught], ["frame rate: asked 12.5, camera holds 12",
                                                                "global offset: asked 12.7, camera holds 12"])
            self.assertEqual((cam.frame_rate, cam.global_offset), (12.0, 12.0))
            cam.frame_rate, cam.global_offset = 40, 0
            USB_SIM.set_register(USB_SIM.cameras[0], 2, 0x15072014)  # older firmware keeps a frame period
            try:
                self.assertEqual(cam.set_frame_rate(0.5), 0.5)
            finally:
                USB_SIM.set_register(USB_SIM.cameras[0], 2, 0x01092015)
                USB_SIM.set_register(USB_SIM.cameras[0], 131, 0)
            cam.frame_rate = 40
            self.assertEqual(cam.write_registers(129, 70000), 1)  # the Q410's registers hold 32 bits
            self.assertEqual(cam.integration_time, 70000)
            cam.integration_time = 1000

    def test_statistics_count_fetched_frames(self):
        with USB.open(frameMode=1) as cam:
            for _ in range(3):
                cam.get_frame(timeout_ms=3000).free()
            st = cam.statistics()
            self.assertEqual(st["framesDelivered"], 3)
            self.assertEqual(st["datagramsReceived"], 0)  # Ethernet only
            cam.reset_statistics()
            self.assertEqual(cam.statistics()["framesDelivered"], 0)

    def test_capture_thread_calls_back(self):
        seen, threads = [], set()

        def on_frame(frame):
            threads.add(threading.get_ident())
            seen.append(frame.frame_counter)
            frame.free()

        with USB.open(frameMode=1, on_frame=on_frame):
            self.assertTrue(wait_until(lambda: len(seen) >= 3))
        self.assertNotIn(threading.get_ident(), threads)
        self.assertEqual(seen, sorted(seen))  # one thread, frames in order


class ExampleTest(unittest.TestCase):
    def test_grab_depth_example_writes_a_png(self):
        example = os.path.join(os.path.dirname(vyo.__file__), "..", "examples", "grab_depth.py")
        # As shown, and on a python3 without NumPy (the same picture).
        without_numpy = ("import runpy, sys; sys.modules['numpy'] = None; sys.argv = sys.argv[1:]; "
                         "runpy.run_path(sys.argv[0], run_name='__main__')")
        pictures = []
        with tempfile.TemporaryDirectory() as d:
            for i, command in enumerate([[sys.executable], [sys.executable, "-c", without_numpy]]):
                out = os.path.join(d, "depth%d.png" % i)
                subprocess.run(command + [example, out], check=True, timeout=60, capture_output=True)
                with open(out, "rb") as f:
                    pictures.append(f.read())
        for png in pictures:
            self.assertEqual(png[:8], b"\x89PNG\r\n\x1a\n")
            self.assertEqual(struct.unpack(">II", png[16:24]), (160, 120))

    def test_pip_installs_the_package_offline_into_a_fresh_venv_and_the_example_runs(self):
        bindings = os.path.join(os.path.dirname(vyo.__file__), "..")
        # In the build tree: /tmp may be mounted noexec.
        work = os.path.join(os.environ["VYO_TEST_WORK_DIR"], "venv_install")
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
        venv = os.path.join(work, "venv")
        python = os.path.join(venv, "bin", "python")
        subprocess.run([sys.executable, "-m", "venv", venv], check=True, timeout=180)
        # The libraries, tool and simulators in the same prefix: the package finds them beside itself.
        subprocess.run([os.environ["VYO_CMAKE"], "--install", os.environ["VYO_BUILD_DIR"], "--prefix", venv],
                       check=True, timeout=180, capture_output=True)
        shutil.rmtree(os.path.join(venv, "lib", "python3"))  # CMake's copy of the package: pip's is the one to test
        # Only the installed package, and nothing that names the build.
        env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH" and not k.startswith("VYO_")}
        subprocess.run([python, "-m", "pip", "install", "--no-index", "--no-cache-dir", "--disable-pip-version-check",
                        bindings], check=True, timeout=300, capture_output=True, env=env, cwd=work)
        where = subprocess.run([python, "-c", "import vyo; print(vyo.__file__, vyo.Library('net').path)"],
                               check=True, timeout=60, capture_output=True, text=True, env=env, cwd=work).stdout.split()
        self.assertTrue(where[0].startswith(os.path.join(venv, "lib", "python3.")), where)
        self.assertEqual(where[1], os.path.join(venv, "lib", "libVyoNet.so.1"))
        out = os.path.join(work, "depth.png")
        subprocess.run([python, os.path.join(bindings, "examples", "grab_depth.py"), out], check=True, timeout=60,
                       capture_output=True, env=env, cwd=work)
        with open(out, "rb") as f:
            self.assertEqual(struct.unpack(">II", f.read(24)[16:24]), (160, 120))
        shutil.rmtree(work)

if __name__ == "__main__":
    unittest.main()
