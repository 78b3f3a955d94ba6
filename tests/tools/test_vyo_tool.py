"""The vyo tool, run as a user runs it, against the simulated cameras."""
import math
import os
import re
import shlex
import socket
import struct
import subprocess
import tempfile
import unittest
import zlib

# VYO_RUNNER runs a program of another platform (wine for the Windows build).
VYO = shlex.split(os.environ.get("VYO_RUNNER", "")) + [os.environ["VYO_TOOL"]]
WINDOWS = os.environ["VYO_TOOL"].endswith(".exe")
NET_NAME = "VyoNet.dll" if WINDOWS else "libVyoNet.so.1"
USB_NAME = "VyoUsb.dll" if WINDOWS else "libVyoUsb.so.1"

SUBCOMMANDS = [
    ["sim", "net"], ["info"], ["discover"], ["reg", "read"], ["reg", "write"], ["set", "mode"],
    ["set", "integration-time"], ["set", "frame-rate"], ["set", "modulation-frequency"], ["set", "global-offset"],
    ["save-config"], ["restore-defaults"], ["stream"], ["grab"], ["record"], ["play"], ["flash"], ["firmware"],
]


def run(*args, check=True, timeout=120):
    p = subprocess.run([*VYO, *args], capture_output=True, text=True, timeout=timeout)
    if check and p.returncode != 0:
        raise AssertionError("vyo %s failed (%d): %s%s" % (" ".join(args), p.returncode, p.stdout, p.stderr))
    return p


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read_png_header(path):
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    width, height, depth, colour = struct.unpack(">IIBB", data[16:26])
    return width, height, depth, colour


def read_ply(path):
    """The vertices of a binary little-endian X/Y/Z PLY file."""
    with open(path, "rb") as f:
        data = f.read()
    end = data.index(b"end_header\n") + len(b"end_header\n")
    header = data[:end].decode().splitlines()
    assert header[0] == "ply" and header[1] == "format binary_little_endian 1.0", header[:2]
    count = int(next(l for l in header if l.startswith("element vertex")).split()[2])
    props = [l.split()[1:] for l in header if l.startswith("property")]
    assert props == [["float", "x"], ["float", "y"], ["float", "z"]], props
    body = data[end:]
    assert len(body) == 12 * count, (len(body), count)
    return [struct.unpack_from("<fff", body, 12 * i) for i in range(count)]


class CommandLineTest(unittest.TestCase):
    def test_every_subcommand_has_help(self):
        for cmd in SUBCOMMANDS:
            p = run(*cmd, "--help")
            self.assertIn("Usage:", p.stdout, cmd)

    def test_bad_arguments_fail_with_one_line_before_any_camera(self):
        # Nothing listens on port 1: an argument error must come first.
        camera = ["--tcp", "127.0.0.1:1"]
        cases = [
            (["set", "integration-time", "0"], "integration time"),
            (["set", "modulation-frequency", "12000000"], "modulation frequency"),
            (["set", "mode", "2"], "frame mode"),
            (["set", "frame-rate", "fast"], "frame rate"),
            (["reg", "read", "0xFFFF", "2"], "0xFFFF"),
            (["reg", "write", "5", "70000"], "16 bits"),
            (["reg", "read", "nonsense"], "not a number"),
            (["grab", "-n", "0"], "-n"),
            (["--sim", "usb", "set", "modulation-frequency", "20000000"], "USB"),
            # A frame mode the library would refuse is caught before opening.
            (["--frame-mode", "2", "info"], "--frame-mode 2 is not one of 0, 1, 3, 4, 5, 7"),
            (["--sim", "usb", "--frame-mode", "5", "info"], "--frame-mode 5 is not one of 0, 1, 2, 3, 4, 6, 7, 8"),
            (["stream", "--seconds", "0"], "--seconds must be above 0"),
            (["record", "x.vyo", "--seconds", "-1"], "--seconds must be above 0"),
            (["sim", "net", "--tcp-port", "70000"], "--tcp-port: Value 70000 not in range 0 to 65535"),
            (["sim", "net", "--link-rate", "5"], "--link-rate: wants 0 or 1e7 to 1e11 bits per second"),
            (["sim", "net", "--link-rate", "1G"], "--link-rate: wants 0 or 1e7 to 1e11 bits per second"),
        ]
        for args, words in cases:
            p = run(*camera, *args, check=False)
            self.assertNotEqual(p.returncode, 0, args)
            lines = p.stderr.strip().splitlines()
            self.assertEqual(len(lines), 1, (args, p.stderr))
            self.assertIn(words, lines[0], args)
            self.assertNotIn("cannot open", lines[0], args)
        for args, words in [(["--tcp", "localhost", "info"], "IP:PORT"),
                            (["--udp-control", "127.0.0.1:5", "info"], "--udp-local")]:
            p = run(*args, check=False)
            self.assertEqual((p.returncode, p.stderr.count("\n")), (1, 1), args)
            self.assertIn(words, p.stderr, args)

    def test_changing_a_built_in_simulator_says_the_change_will_not_last(self):
        for args, camera in ((["set", "mode", "3"], "Ethernet"), (["--sim", "usb", "reg", "write", "480", "1"], "USB")):
            p = run(*args)
            self.assertIn("vyo: note: the built-in simulated %s camera starts afresh for every command" % camera,
                          p.stderr, args)
        self.assertNotIn("note", run("reg", "read", "4").stderr)  # reading changes nothing

    @unittest.skipUnless(os.environ.get("VYO_NET_LIBRARY") and os.environ.get("VYO_USB_LIBRARY"), "library paths")
    def test_the_wrong_library_is_named(self):
        # The two export the same names: each given where the other belongs.
        NET_LIBRARY, USB_LIBRARY = os.environ["VYO_NET_LIBRARY"], os.environ["VYO_USB_LIBRARY"]
        for args in (["--net-library", USB_LIBRARY, "info"], ["--usb-library", NET_LIBRARY, "--sim", "usb", "info"]):
            p = run(*args, check=False)
            self.assertEqual(p.returncode, 1, args)
            self.assertRegex(p.stderr, r"^vyo: \S+ is libVyo(Net|Usb), not the libVyo(Net|Usb) this command needs\n$")

    def test_play_of_an_empty_file_fails(self):
        with tempfile.NamedTemporaryFile(suffix=".vyo") as empty:
            p = run("play", empty.name, check=False)
        self.assertEqual(p.returncode, 1)
        self.assertEqual(p.stderr, "vyo: %s is empty: no frames to play\n" % empty.name)

    def test_unknown_commands_are_named(self):
        for args, word in ((["bogus"], "bogus"), (["set", "shutter", "5"], "shutter"), (["reg", "peek"], "peek")):
            p = run(*args, check=False)
            self.assertEqual(p.returncode, 2, args)
            self.assertEqual(p.stderr.strip(), "vyo: unknown command '%s' (try --help)" % word)

    def test_unreachable_camera_is_one_clear_error(self):
        p = run("--tcp", "127.0.0.1:1", "info", check=False)
        self.assertEqual(p.returncode, 1)
        self.assertRegex(p.stderr.strip(), r"^vyo: cannot open the Ethernet camera at 127\.0\.0\.1:1: VYO_Status\w+$")


class NetCameraTest(unittest.TestCase):
    """Against `vyo sim net` in its own process, as a real camera would be."""

    @classmethod
    def setUpClass(cls):
        cls.sim = subprocess.Popen([*VYO, "sim", "net", "--serial", "4660"], stdout=subprocess.PIPE, text=True)
        line = cls.sim.stdout.readline()
        m = re.search(r"TCP control port (\d+)", line)
        assert m, line
        cls.conn = ["--tcp", "127.0.0.1:%s" % m.group(1)]

    @classmethod
    def tearDownClass(cls):
        cls.sim.terminate()
        cls.sim.wait(10)
        cls.sim.stdout.close()

    def reg(self, address):
        out = run(*self.conn, "reg", "read", address).stdout
        return int(re.match(r"0x[0-9A-F]+ = (\d+)", out).group(1))

    def test_info_names_the_camera(self):
        out = run(*self.conn, "info").stdout
        self.assertIn(NET_NAME + " 1.4.2", out)
        self.assertRegex(out, r"serial number\s+4660")
        self.assertRegex(out, r"connected\s+yes")

    def test_a_stream_to_another_port_says_where_frames_go(self):
        # This camera streams nowhere the tool listens: the error points at the data target.
        p = run(*self.conn, "--data", "127.0.0.1:%d" % free_udp_port(), "stream", "--seconds", "0.3", check=False)
        self.assertEqual(p.returncode, 1)
        self.assertIn("no frames arrived: the camera sends them to its data target", p.stderr.splitlines()[-1])

    def test_registers_round_trip(self):
        run(*self.conn, "reg", "write", "0x00C6", "11", "0x16")
        out = run(*self.conn, "reg", "read", "0x00C6", "2").stdout
        self.assertEqual(out.splitlines(), ["0x00C6 = 11 (0xB)", "0x00C7 = 22 (0x16)"])

    def test_settings_reach_their_registers(self):
        cases = [
            (["integration-time", "765"], "0x0005", 765),
            (["frame-rate", "12.7"], "0x000A", 12),
            (["modulation-frequency", "15000000"], "0x0009", 1500),
            (["mode", "3"], "0x0004", None),
        ]
        for setting, address, expected in cases:
            run(*self.conn, "set", *setting)
            if expected is not None:
                self.assertEqual(self.reg(address), expected, setting)
        self.assertEqual(self.reg("0x0004") & 0x07F8, 0x018)
        run(*self.conn, "set", "mode", "1")
        run(*self.conn, "set", "modulation-frequency", "20000000")
        run(*self.conn, "set", "global-offset", "-12")
        self.assertEqual(self.reg("0x00C5"), 0x10000 - 12)  # 20 MHz is the fifth frequency

    def test_save_config_and_restore_defaults(self):
        self.assertIn("saved", run(*self.conn, "save-config").stdout)
        run(*self.conn, "set", "integration-time", "1234")
        self.assertIn("restored", run(*self.conn, "restore-defaults").stdout)
        self.assertNotEqual(self.reg("0x0005"), 1234)

    def test_flash_shows_progress_to_100(self):
        with tempfile.NamedTemporaryFile(suffix=".bin") as image:
            image.write(bytes(range(256)) * 16)
            image.flush()
            p = run(*self.conn, "flash", image.name, "--target", "1", check=False)
            if "VYO_StatusNotSupported" in p.stderr:
                self.skipTest("flash over Ethernet is not offered yet")
            self.assertEqual(p.returncode, 0, p.stderr)
            percents = [int(m) for m in re.findall(r"(\d+)%", p.stdout)]
            self.assertEqual(percents[0], 0)
            self.assertEqual(percents[-1], 100)


class NetStreamTest(unittest.TestCase):
    """Frames from the built-in simulated camera (no camera named)."""

    def test_stream_status_line_and_files(self):
        with tempfile.TemporaryDirectory() as d:
            p = run("--frame-mode", "3", "stream", "--seconds", "1.5", "--png", "--ply", "--out", d)
            lines = [l for l in p.stdout.splitlines() if "frames/s" in l]
            self.assertTrue(lines)
            received = int(re.search(r"received (\d+)", lines[-1]).group(1))
            missed = int(re.search(r"missed (\d+)", lines[-1]).group(1))
            self.assertGreater(received, 5)
            self.assertLess(missed, received)
            self.assertGreater(int(re.search(r"delivered (\d+)", lines[-1]).group(1)), 5)
            w, h, depth, colour = read_png_header(os.path.join(d, "distance.png"))
            self.assertEqual((w, depth, colour), (640, 8, 2))  # enlarged 4x, RGB, scale bar below
            self.assertGreater(h, 480)
            self.assertEqual(read_png_header(os.path.join(d, "amplitude.png")), (640, 480, 8, 0))
            points = read_ply(os.path.join(d, "points.ply"))
            self.assertGreater(len(points), 160 * 120 // 2)
            for x, y, z in points:
                self.assertTrue(all(math.isfinite(v) for v in (x, y, z)))
                self.assertTrue(0.5 < z < 10.0, z)  # metres: the scene is a wall and a box

    def test_grab_several_frames(self):
        with tempfile.TemporaryDirectory() as d:
            p = run("grab", "-n", "3", "--png", "--out", d, "--prefix", "cam-")
            counters = [int(c) for c in re.findall(r"frame \d+: counter (\d+)", p.stdout)]
            self.assertEqual(len(counters), 3)
            self.assertEqual(len(set(counters)), 3)
            self.assertEqual(sorted(os.listdir(d)), ["cam-amplitude-%04d.png" % i for i in range(3)] +
                             ["cam-distance-%04d.png" % i for i in range(3)])

    def test_record_then_play_gives_back_identical_frames(self):
        with tempfile.TemporaryDirectory() as d:
            rec = os.path.join(d, "frames.vyo")
            recorded = run("record", rec, "--seconds", "1").stdout.splitlines()
            self.assertGreater(len(recorded), 5)
            played = run("play", rec, "--png", "--out", d).stdout.splitlines()
            frames = [l for l in played if l.startswith("frame ")]
            self.assertEqual(frames, recorded)
            # The file is nothing but the serialized frames, back to back.
            sizes = sum(int(re.search(r", (\d+) bytes,", l).group(1)) for l in recorded)
            self.assertEqual(os.path.getsize(rec), sizes)
            self.assertTrue(os.path.exists(os.path.join(d, "distance-0000.png")))

    def test_play_refuses_a_damaged_recording(self):
        with tempfile.TemporaryDirectory() as d:
            rec = os.path.join(d, "frames.vyo")
            run("record", rec, "--seconds", "0.5")
            with open(rec, "r+b") as f:
                f.truncate(os.path.getsize(rec) - 1)
            p = run("play", rec, check=False)
            self.assertEqual(p.returncode, 1)
            self.assertIn("cannot be read", p.stderr)


class LossyStreamTest(unittest.TestCase):
    def test_lost_datagrams_show_as_missed_frames(self):
        # About one datagram in a hundred lost: most frames (some hundred
        # datagrams each) never complete and leave gaps in the frame counter.
        port = free_udp_port()
        sim = subprocess.Popen([*VYO, "sim", "net", "--data", "127.0.0.1:%d" % port, "--drop", "0.01",
                                "--mode", "3", "--fps", "40"], stdout=subprocess.PIPE, text=True)
        try:
            tcp = re.search(r"TCP control port (\d+)", sim.stdout.readline()).group(1)
            # The hint names the stream target it was given, ready to copy.
            self.assertIn("vyo --tcp 127.0.0.1:%s --data 127.0.0.1:%d " % (tcp, port), sim.stdout.readline())
            conn = ["--tcp", "127.0.0.1:" + tcp, "--data", "127.0.0.1:%d" % port]
            last = run(*conn, "stream", "--seconds", "2").stdout.splitlines()[-1]
            received = int(re.search(r"received (\d+)", last).group(1))
            missed = int(re.search(r"missed (\d+)", last).group(1))
            self.assertGreater(received, 0, last)
            self.assertGreater(missed, received // 2, last)
            # The library's own counters tell why: frames that lost a datagram.
            incomplete = int(re.search(r"incomplete (\d+)", last).group(1))
            self.assertGreater(incomplete, missed // 2, last)
            self.assertNotIn("crc failed", last)
            # `vyo info` with --data listens a second and lists every counter.
            info = run(*conn, "info").stdout
            self.assertGreater(int(re.search(r"^  incomplete +(\d+)$", info, re.M).group(1)), 0, info)
            self.assertEqual(int(re.search(r"^  crc failed +(\d+)$", info, re.M).group(1)), 0, info)
            # --mode chose the camera's frame mode: coordinates and amplitudes.
            grabbed = run(*conn, "grab").stdout
            self.assertIn("x 160x120 y 160x120 z 160x120 amplitude 160x120", grabbed)
        finally:
            sim.terminate()
            sim.wait(10)
            sim.stdout.close()


class UsbCameraTest(unittest.TestCase):
    def test_discover_lists_every_simulated_camera(self):
        p = run("discover", "--sim-cameras", "3")
        self.assertEqual(re.findall(r"serial number (\d+)", p.stdout), ["4100", "4101", "4102"])
        self.assertIn("3 cameras found", p.stdout)

    def test_info_and_library_registers(self):
        out = run("--sim", "usb", "info").stdout
        self.assertIn(USB_NAME + " 1.3.0", out)
        self.assertEqual(run("--sim", "usb", "reg", "read", "486").stdout.strip(), "0x01E6 = 3 (0x3)")
        self.assertIn("wrote 1 register", run("--sim", "usb", "reg", "write", "480", "1").stdout)
        # --filter and --filter-window set the library registers when the camera opens.
        out = run("--sim", "usb", "--filter", "--filter-window", "7", "reg", "read", "480").stdout
        self.assertEqual(out.strip(), "0x01E0 = 1 (0x1)")
        self.assertEqual(run("--sim", "usb", "--filter-window", "5", "reg", "read", "486").stdout.strip(),
                         "0x01E6 = 5 (0x5)")
        self.assertIn("frame-rate set", run("--sim", "usb", "set", "frame-rate", "20").stdout)

    def test_an_unreadable_calibration_file_is_named(self):
        with tempfile.NamedTemporaryFile(suffix=".bin") as bad:
            bad.write(b"not a calibration\n")
            bad.flush()
            for option in ("--calib", "--zfactors"):
                p = run("--sim", "usb", option, bad.name, "info", check=False)
                self.assertEqual(p.returncode, 1, option)
                self.assertEqual(p.stderr.count("\n"), 1, (option, p.stderr))
                self.assertIn("check the files given with --calib and --zfactors", p.stderr, option)

    def test_firmware_update_shows_progress_to_100(self):
        with tempfile.NamedTemporaryFile(suffix=".bin") as image:
            image.write(b"\x01\x02\x03\x04" * 1000)
            image.flush()
            for cmd in (["firmware", image.name], ["flash", image.name]):
                p = run("--sim", "usb", *cmd)
                percents = [int(m) for m in re.findall(r"(\d+)%", p.stdout)]
                self.assertEqual((percents[0], percents[-1]), (0, 100), p.stdout)

    def test_usb_frames_mode_6_with_filter(self):
        with tempfile.TemporaryDirectory() as d:
            p = run("--sim", "usb", "--frame-mode", "6", "--filter", "grab", "--png", "--ply", "--out", d,
                    check=False)
            if "VYO_StatusNotSupported" in p.stderr:
                self.skipTest("VyoUsb does not deliver frames yet")
            self.assertEqual(p.returncode, 0, p.stderr)
            self.assertIn("length of X, Y, Z", p.stdout)
            self.assertEqual(read_png_header(os.path.join(d, "amplitude.png"))[:2], (640, 480))
            points = read_ply(os.path.join(d, "points.ply"))
            self.assertGreater(len(points), 1000)
            zs = sorted(z for _, _, z in points)
            self.assertTrue(1.0 < zs[len(zs) // 2] < 7.5, zs[len(zs) // 2])  # the tool's scene: wall and ball

    def test_record_from_usb_plays_back_with_vyonet_alone(self):
        with tempfile.TemporaryDirectory() as d:
            rec = os.path.join(d, "usb.vyo")
            p = run("--sim", "usb", "--frame-mode", "1", "record", rec, "--seconds", "0.5", check=False)
            if "VYO_StatusNotSupported" in p.stderr:
                self.skipTest("VyoUsb does not deliver frames yet")
            self.assertEqual(p.returncode, 0, p.stderr)
            self.assertEqual([l for l in run("play", rec).stdout.splitlines() if l.startswith("frame ")],
                             p.stdout.splitlines())


if __name__ == "__main__":
    unittest.main()
