"""The vyo tool, run as a user runs it, against the simulated cameras."""
import math
import os
import re
import shlex
import signal
import socket
import struct
import subprocess
import tempfile
import time
import unittest
import zlib

try:
    import numpy
except ImportError:  # python3-numpy is in scripts/packages.txt; without it the .npy checks are skipped
    numpy = None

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


def assert_same_frames_counted(test, line):
    """The tool's `received` and the library's `delivered` count the same
    frames; a frame in the callback as they were read is said."""
    received = int(re.search(r"received (\d+)", line).group(1))
    delivered = int(re.search(r"delivered (\d+)", line).group(1))
    test.assertGreater(received, 5, line)
    if delivered != received:
        test.assertIn("delivered %d (%d in the frame callback as it was read)" % (delivered, delivered - received), line)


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


def read_ply(path, amplitude=False):
    """The vertices of a binary little-endian X/Y/Z PLY file; (x, y, z) or
    with amplitude=True (x, y, z, amplitude), which the file then must have."""
    with open(path, "rb") as f:
        data = f.read()
    end = data.index(b"end_header\n") + len(b"end_header\n")
    header = data[:end].decode().splitlines()
    assert header[0] == "ply" and header[1] == "format binary_little_endian 1.0", header[:2]
    count = int(next(l for l in header if l.startswith("element vertex")).split()[2])
    props = [l.split()[1:] for l in header if l.startswith("property")]
    names = ["x", "y", "z", "amplitude"][:len(props)]
    assert props == [["float", n] for n in names] and len(props) in (3, 4), props
    size = 4 * len(props)
    body = data[end:]
    assert len(body) == size * count, (len(body), count)
    points = [struct.unpack_from("<" + "f" * len(props), body, size * i) for i in range(count)]
    if amplitude:
        assert len(props) == 4, props
        return points
    return [p[:3] for p in points]


def read_grey16_png(path):
    """(width, height, values row by row) of a 16-bit grey PNG, decoded here
    with zlib alone: chunks, inflate, and the five row filters."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat, ihdr = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack_from(">I4s", data, pos)
        body = data[pos + 8:pos + 8 + length]
        assert zlib.crc32(kind + body) == struct.unpack_from(">I", data, pos + 8 + length)[0], kind
        if kind == b"IHDR":
            ihdr = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = ihdr
    assert (depth, colour, interlace) == (16, 0, 0), ihdr
    raw, stride, bpp = zlib.decompress(idat), 2 * width, 2
    assert len(raw) == height * (stride + 1)
    rows, prev = [], bytearray(stride)
    for r in range(height):
        kind, line = raw[r * (stride + 1)], bytearray(raw[r * (stride + 1) + 1:(r + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b, c = prev[i], prev[i - bpp] if i >= bpp else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
            else:
                assert kind == 0, kind
        rows.append(bytes(line))
        prev = line
    values = []
    for line in rows:
        values.extend(struct.unpack(">%dH" % width, line))
    return width, height, values


def read_pcd(path):
    """(header fields, points as tuples of floats) of a binary PCD file."""
    with open(path, "rb") as f:
        data = f.read()
    fields, pos = {}, 0
    while True:
        end = data.index(b"\n", pos)
        line = data[pos:end].decode()
        pos = end + 1
        if line.startswith("#"):
            continue
        key, _, value = line.partition(" ")
        fields[key] = value.split()
        if key == "DATA":
            break
    assert fields["DATA"] == ["binary"] and fields["VERSION"] == ["0.7"], fields
    names = fields["FIELDS"]
    assert fields["SIZE"] == ["4"] * len(names) and fields["TYPE"] == ["F"] * len(names), fields
    assert fields["COUNT"] == ["1"] * len(names), fields
    count = int(fields["POINTS"][0])
    assert count == int(fields["WIDTH"][0]) * int(fields["HEIGHT"][0]), fields
    body = data[pos:]
    assert len(body) == 4 * len(names) * count, (len(body), count)
    fmt = "<" + "f" * len(names)
    return fields, [struct.unpack_from(fmt, body, 4 * len(names) * i) for i in range(count)]


CHANNEL_NAMES = {1: "distance", 2: "amplitude", 4: "x", 8: "y", 16: "z", 32: "aux32", 64: "flags"}
PIXEL_TYPES = {0x12: "<H", 0x22: "<h", 0x14: "<I", 0x34: "<f"}


RECORDING_HEADER = b"VYOREC\r\n" + struct.pack("<I", 1)


def recorded_frames(path):
    """The serialized frames of a recording, each with the offset of its
    record: (offset, bytes). Every record's CRC-32 is checked here."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:12] == RECORDING_HEADER, data[:12]
    frames, pos = [], 12
    while pos < len(data):
        n, crc = struct.unpack_from("<II", data, pos)
        frame = data[pos + 8:pos + 8 + n]
        assert len(frame) == n and zlib.crc32(data[pos:pos + 4] + frame) == crc, pos
        frames.append((pos, frame))
        pos += 8 + n
    return frames


def serialized_channels(data):
    """The channels of one serialized frame: (id, format, unit, width, height, data)."""
    magic, version = struct.unpack_from("<HB", data, 0)
    assert (magic, version) == (0xB105, 1)
    count, pos, channels = data[26], 27, []
    for _ in range(count):
        cid, w, h, fmt, unit = struct.unpack_from("<IHHII", data, pos)
        n = w * h * (fmt & 0xF)
        channels.append((cid, fmt, unit, w, h, data[pos + 24:pos + 24 + n]))
        pos += 24 + n
    assert pos == len(data) or serialized_host_time(data, pos) is not None, (pos, len(data))
    return channels


def serialized_host_time(data, end_of_channels=None):
    """The host arrival time (microseconds) of the block after the channels
    of one serialized frame, or None when the frame has none."""
    if end_of_channels is None:
        end_of_channels, count = 27, data[26]
        for _ in range(count):
            w, h, fmt = struct.unpack_from("<HHI", data, end_of_channels + 4)
            end_of_channels += 24 + w * h * (fmt & 0xF)
    if end_of_channels == len(data):
        return None
    tag, length, host = struct.unpack_from("<HHQ", data, end_of_channels)
    assert (tag, length, end_of_channels + 12) == (0xB106, 8, len(data)), (tag, length, end_of_channels, len(data))
    return host


def read_recording(path):
    """The frames of a recording, read straight from its bytes: a list of
    lists of channels (id, format, unit, width, height, data)."""
    return [serialized_channels(frame) for _, frame in recorded_frames(path)]


def pixels(channel):
    cid, fmt, unit, w, h, data = channel
    return list(struct.unpack("<%d%s" % (w * h, PIXEL_TYPES[fmt][1]), data))


def as_float32(v):
    return struct.unpack("<f", struct.pack("<f", v))[0]


def metres(channel):
    """The tool's conversion: millimetres times 0.001 in double, then float."""
    scale = 0.001 if channel[2] == 3 else 1.0
    return [as_float32(v * scale) for v in pixels(channel)]


def same_bits(a, b):
    return struct.pack("<%df" % len(a), *a) == struct.pack("<%df" % len(b), *b)


class CommandLineTest(unittest.TestCase):
    def test_every_subcommand_has_help(self):
        for cmd in SUBCOMMANDS:
            p = run(*cmd, "--help")
            self.assertIn("Usage:", p.stdout, cmd)

    def test_bad_arguments_fail_with_one_line_and_one_status_before_any_camera(self):
        # Nothing listens on port 1: an argument error must come first, and
        # every one exits with status 2.
        camera = ["--tcp", "127.0.0.1:1"]
        this_file = os.path.abspath(__file__)
        cases = [
            (camera + ["set", "mode", "x"], "frame mode: 'x' is not a number"),
            (camera + ["set", "frame-rate", "fast"], "frame rate"),
            (camera + ["reg", "read", "0xFFFF", "2"], "0xFFFF"),
            (camera + ["reg", "write", "5", "70000"], "16 bits"),
            (camera + ["reg", "read", "nonsense"], "not a number"),
            (camera + ["grab", "-n", "0"], "-n: 0 is outside 1 to 100000"),
            (camera + ["grab", "-n", "x"], "-n: 'x' is not a whole number (1 to 100000)"),
            (camera + ["--verbosity", "20", "info"], "--verbosity: 20 is outside 0 to 15"),
            (["--sim", "usb", "set", "modulation-frequency", "20000000"], "USB"),
            (camera + ["stream", "--seconds", "0"], "--seconds must be above 0"),
            (camera + ["stream", "--seconds", "inf"], "--seconds must be above 0 and finite, got inf"),
            (camera + ["record", "x.vyo", "--seconds", "-1"], "--seconds must be above 0"),
            (camera + ["record", "x.vyo", "--seconds", "nan"], "--seconds must be above 0"),
            (["sim", "net", "--tcp-port", "70000"], "--tcp-port: 70000 is outside 0 to 65535"),
            (["sim", "net", "--link-rate", "5"], "--link-rate: wants 0 or 1e7 to 1e11 bits per second"),
            (["sim", "net", "--link-rate", "1G"], "--link-rate: wants 0 or 1e7 to 1e11 bits per second"),
            (["sim", "net", "--drop", "nan"], "--drop: nan is outside 0 to 1"),
            (["sim", "net", "--size", "100x100"], "--size wants WxH between 160x120 and 640x480"),
            (["--tcp", "localhost", "info"], "IP:PORT"),
            (["--udp-control", "127.0.0.1:5", "info"], "--udp-local"),
            # Options the chosen camera (or command) does not use are named.
            (["--data", "127.0.0.1:10002", "info"], "--data is for a camera named with --tcp or --udp-control"),
            (["--sim-cameras", "3", "info"], "--sim-cameras is for the built-in simulated USB cameras"),
            (["--usb", "--sim-cameras", "2", "info"], "--sim-cameras is for the built-in simulated USB cameras"),
            (["--sim", "usb", "--data", "127.0.0.1:5", "info"], "--data is for Ethernet cameras"),
            (["--calib", this_file, "info"], "--calib is for the USB camera"),
            (camera + ["--filter", "info"], "--filter is for the USB camera"),
            (camera + ["--udp-local", "127.0.0.1:5", "info"], "--udp-local is where the replies of --udp-control"),
            (["--usb"] + camera + ["info"], "--usb names the USB camera: it cannot be combined with --tcp"),
            (["--sim", "net"] + camera + ["info"], "--sim uses a built-in simulated camera"),
            (camera + ["discover"], "discover finds USB cameras only: --tcp is not used"),
            (["--frame-mode", "3", "discover"], "--frame-mode is not used: discover"),
            (camera + ["play", this_file], "--tcp is not used: play reads the recording without a camera"),
            (["--data", "127.0.0.1:5", "sim", "net"], "--data is an option of the camera connection, not of `sim net`"),
            (["sim", "net", "--tcp", "127.0.0.1:5"], "--tcp is an option of the camera connection"),
            (["play", this_file, "--frames", "5:2", "--png"], "--frames 5:2: the first frame comes after the last"),
            (["play", this_file, "--frames", "2"], "--frames chooses the frames files are written for"),
            (camera + ["flash", this_file, "--flash-id", "1"], "--flash-id is not used: only target 2 has several"),
            (camera + ["flash", this_file, "--target", "5", "--flash-id", "0"], "--flash-id is not used"),
            (camera + ["flash", this_file, "--address", "16"], "--address is not used: only targets 2 and 5"),
            (["--sim", "usb", "flash", this_file, "--flash-id", "0"],
             "--flash-id is not used: the USB camera writes every image as firmware"),
            (["--sim", "usb", "flash", this_file, "--address", "0"], "--address is not used: the USB camera"),
        ]
        for args, words in cases:
            p = run(*args, check=False)
            lines = p.stderr.strip().splitlines()
            self.assertEqual((p.returncode, len(lines)), (2, 1), (args, p.stderr))
            self.assertIn(words, lines[0], args)
            self.assertNotIn("cannot open", lines[0], args)

    def test_publish_refuses_bad_arguments_before_dds_or_a_camera_starts(self):
        if "publish" not in run("--help").stdout:
            self.skipTest("built without DDS")
        self.assertIn("Usage:", run("publish", "--help").stdout)
        camera = ["--tcp", "127.0.0.1:1", "--data", "127.0.0.1:9"]
        cases = [
            ([], {"ROS_DOMAIN_ID": "233"}, "ROS_DOMAIN_ID=233 is not a domain (0 to 232)"),
            ([], {"ROS_DOMAIN_ID": "x"}, "ROS_DOMAIN_ID=x is not a domain"),
            (["--domain", "233"], {}, "--domain: 233 is outside 0 to 232"),
            (["--domain", "-1"], {}, "--domain"),
            (["--namespace", "vyo/1cam"], {}, "--namespace 'vyo/1cam' is not a valid ROS name: a part starts with a digit"),
            (["--namespace", "vyo/"], {}, "it ends with '/'"),
            (["--namespace", "vyo-cam"], {}, "'-' is not a letter, digit, '_' or '/'"),
            (["--topics", "depth,pointz"], {}, "--topics: 'pointz' is not a topic"),
            (["--frame-id", ""], {}, "--frame-id must not be empty"),
            (["--seconds", "-1"], {}, "--seconds must be 0 or more"),
        ]
        for args, env, words in cases:
            p = subprocess.run([*VYO, *camera, "publish", *args], capture_output=True, text=True, timeout=60,
                               env={**os.environ, **env})
            lines = p.stderr.strip().splitlines()
            self.assertEqual((p.returncode, len(lines)), (2, 1), (args, env, p.stderr))
            self.assertIn(words, lines[0], (args, env))
        p = run("--tcp", "127.0.0.1:1", "publish", check=False)
        self.assertEqual(p.returncode, 2)
        self.assertIn("publish needs the frame stream: give --data", p.stderr)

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

    @unittest.skipUnless(os.environ.get("VYO_NETCAM_SIM"), "the vyo-netcam-sim program")
    def test_both_simulator_programs_take_the_same_options(self):
        def names(text):
            return {n for line in text.splitlines() if line.strip().startswith("-")
                    for n in re.findall(r"--[a-z][a-z0-9-]*", line)} - {"--help"}
        sim_net = names(run("sim", "net", "--help").stdout)
        program = names(subprocess.run([*VYO[:-1], os.environ["VYO_NETCAM_SIM"], "--help"], capture_output=True,
                                       text=True, timeout=30).stdout)
        self.assertEqual(sim_net, program)
        self.assertTrue({"--data", "--data-target", "--size", "--packet", "--mode", "--drop"} <= sim_net, sim_net)

    def test_both_simulator_programs_stop_when_their_input_ends(self):
        for program in ([*VYO, "sim", "net"], [*VYO[:-1], os.environ["VYO_NETCAM_SIM"]]):
            p = subprocess.Popen([*program, "--until-stdin-closes"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 text=True)
            try:
                self.assertTrue(p.stdout.readline(), program)  # its first line: it runs
                p.stdin.close()
                self.assertEqual(p.wait(60), 0, program)
            finally:
                if p.poll() is None:
                    p.kill()
                    p.wait()
                p.stdout.close()

    def test_play_of_an_empty_file_fails(self):
        with tempfile.NamedTemporaryFile(suffix=".vyo") as empty:
            p = run("play", empty.name, check=False)
        self.assertEqual(p.returncode, 1)
        self.assertEqual(p.stderr, "vyo: %s is empty: no frames to play\n" % empty.name)

    def test_an_empty_image_is_refused_before_any_camera(self):
        with tempfile.NamedTemporaryFile(suffix=".bin") as empty:
            for cmd in ("flash", "firmware"):
                p = run(cmd, empty.name, check=False)
                self.assertEqual((p.returncode, p.stdout), (1, ""), cmd)
                self.assertEqual(p.stderr, "vyo: %s is empty: nothing to write, nothing sent\n" % empty.name, cmd)

    def test_unknown_commands_are_named(self):
        for args, word in ((["bogus"], "bogus"), (["set", "shutter", "5"], "shutter"), (["reg", "peek"], "peek")):
            p = run(*args, check=False)
            self.assertEqual(p.returncode, 2, args)
            self.assertEqual(p.stderr.strip(), "vyo: unknown command '%s' (try --help)" % word)

    def test_unreachable_camera_is_one_clear_error(self):
        p = run("--tcp", "127.0.0.1:1", "info", check=False)
        self.assertEqual(p.returncode, 1)
        self.assertRegex(p.stderr.strip(), r"^vyo: cannot open the Ethernet camera at 127\.0\.0\.1:1: VYO_Status\w+"
                                           r"( \([^\n]*\))?$")
        if not WINDOWS:  # where a refusal is told by the Windows socket layer separately
            self.assertIn("connection refused", p.stderr)


class NetCameraTest(unittest.TestCase):
    """Against `vyo sim net` in its own process, as a real camera would be."""

    @classmethod
    def setUpClass(cls):
        cls.sim = subprocess.Popen([*VYO, "sim", "net", "--serial", "4660"], stdout=subprocess.PIPE, text=True)
        line = cls.sim.stdout.readline()
        m = re.search(r"TCP control port (\d+)", line)
        assert m, line
        cls.port = int(m.group(1))
        cls.conn = ["--tcp", "127.0.0.1:%d" % cls.port]
        cls.connect_line = cls.sim.stdout.readline()

    @classmethod
    def tearDownClass(cls):
        cls.sim.terminate()
        cls.sim.wait(10)
        cls.sim.stdout.close()

    def reg(self, address):
        out = run(*self.conn, "reg", "read", address).stdout
        return int(re.match(r"0x[0-9A-F]+ = (\d+)", out).group(1))

    def test_info_names_the_camera(self):
        out = run("info").stdout  # the built-in camera streams: a frame shows the image
        self.assertIn("frame mode      1\nimage size      160x120\nchannels        distance, amplitude, aux32, "
                      "amplitude\n", out)
        out = run(*self.conn, "info").stdout
        self.assertIn(NET_NAME + " 1.4.2", out)
        self.assertRegex(out, r"serial number\s+4660")
        self.assertRegex(out, r"connected\s+yes")

    def test_info_with_another_data_port_gives_the_data_target_hint(self):
        out = run(*self.conn, "--data", "127.0.0.1:%d" % free_udp_port(), "info").stdout
        self.assertIn("image           (no frame within 2 s: VYO_StatusTimeOut; no frames arrived: the camera sends "
                      "them to its data target (`vyo info` shows it), which must match --data)\n", out)

    def test_a_stream_to_another_port_says_where_frames_go(self):
        # This camera streams nowhere the tool listens: the error points at the data target.
        p = run(*self.conn, "--data", "127.0.0.1:%d" % free_udp_port(), "stream", "--seconds", "0.3", check=False)
        self.assertEqual(p.returncode, 1)
        self.assertIn("no frames arrived: the camera sends them to its data target", p.stderr.splitlines()[-1])

    def test_the_printed_connect_line_works_as_printed(self):
        m = re.match(r"connect with: vyo (.*)$", self.connect_line.strip())
        self.assertTrue(m, self.connect_line)
        last = run(*m.group(1).split(), "--seconds", "1").stdout.splitlines()[-1]
        self.assertGreater(int(re.search(r"received (\d+)", last).group(1)), 0, last)

    def test_a_stream_whose_camera_goes_away_says_so_and_fails(self):
        sim = subprocess.Popen([*VYO, "sim", "net"], stdout=subprocess.PIPE, text=True)
        try:
            sim.stdout.readline()
            m = re.match(r"connect with: vyo (.*)$", sim.stdout.readline().strip())
            self.assertTrue(m)
            stream = subprocess.Popen([*VYO, *m.group(1).split(), "--seconds", "12", "--timeout", "2"],
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            lines = []
            for line in stream.stdout:  # one status line a second
                lines.append(line)
                if int(re.search(r"received (\d+)", line).group(1)) > 0:
                    break
            sim.terminate()
            sim.wait(30)
            rest, err = stream.communicate(timeout=120)
        finally:
            if sim.poll() is None:
                sim.kill()
                sim.wait(30)
            sim.stdout.close()
        lines += rest.splitlines()
        self.assertEqual(stream.returncode, 1, err)
        self.assertIn("camera stopped sending or is gone", err.splitlines()[-1])
        # The rate is the last second's, and the line says how long nothing came.
        self.assertRegex(lines[-1], r"^\s+0\.0 frames/s \| received [1-9]\d* .*\| no frame for \d+ s")

    def test_grab_from_the_wrong_data_port_gives_the_data_target_hint(self):
        p = run(*self.conn, "--data", "127.0.0.1:%d" % free_udp_port(), "grab", check=False)
        self.assertEqual(p.returncode, 1)
        self.assertRegex(p.stderr, r"^vyo: VYOgetFrame: VYO_StatusTimeOut; no frames arrived: the camera sends them "
                                   r"to its data target \(`vyo info` shows it\), which must match --data\n$")

    def test_registers_round_trip(self):
        run(*self.conn, "reg", "write", "0x00C6", "11", "0x16")
        out = run(*self.conn, "reg", "read", "0x00C6", "2").stdout
        self.assertEqual(out.splitlines(), ["0x00C6 = 11 (0xB)", "0x00C7 = 22 (0x16)"])

    def test_settings_reach_their_registers(self):
        # Each set reads back what the camera holds and says so.
        cases = [
            (["integration-time", "765"], "0x0005", 765, "integration time: asked 765, camera holds 765"),
            (["frame-rate", "12.7"], "0x000A", 12, "frame rate: asked 12.7, camera holds 12"),
            (["modulation-frequency", "15000000"], "0x0009", 1500,
             "modulation frequency: asked 15000000, camera holds 15000000 Hz"),
            (["global-offset", "12.7"], None, None, "global offset: asked 12.7, camera holds 12"),
            (["mode", "3"], "0x0004", None, "frame mode: asked 3, camera holds 3"),
        ]
        for setting, address, expected, line in cases:
            self.assertEqual(run(*self.conn, "set", *setting).stdout, line + "\n", setting)
            if expected is not None:
                self.assertEqual(self.reg(address), expected, setting)
        self.assertEqual(self.reg("0x0004") & 0x07F8, 0x018)
        run(*self.conn, "set", "mode", "1")
        run(*self.conn, "set", "modulation-frequency", "20000000")
        run(*self.conn, "set", "global-offset", "-12")
        self.assertEqual(self.reg("0x00C5"), 0x10000 - 12)  # 20 MHz is the fifth frequency

    def test_values_the_camera_cannot_hold_are_refused_with_the_library_reason(self):
        cases = [(["integration-time", "70000"], "VYOsetIntegrationTime", "70000 is outside 1 to 65535"),
                 (["frame-rate", "0.5"], "VYOsetFrameRate", "0.5 frames/s is outside 1 to 65535"),
                 (["frame-rate", "1e300"], "VYOsetFrameRate", "inf frames/s is outside 1 to 65535"),
                 (["modulation-frequency", "12000000"], "VYOsetModulationFrequency",
                  "12000000 Hz is not one of 5000000, 7500000"),
                 (["global-offset", "40000"], "VYOsetGlobalOffset", "40000 is outside -32768 to 32767")]
        before = [self.reg(r) for r in ("0x0005", "0x000A", "0x0009")]
        for setting, call, words in cases:
            p = run(*self.conn, "set", *setting, check=False)
            self.assertEqual(p.returncode, 1, setting)
            self.assertRegex(p.stderr.splitlines()[-1], r"^vyo: %s failed: VYO_StatusInvalidParameter \(.*%s" % (
                call, re.escape(words)), setting)
        self.assertEqual([self.reg(r) for r in ("0x0005", "0x000A", "0x0009")], before)

    def test_frame_modes_the_library_refuses_are_shown_with_its_reason(self):
        # The library knows the modes; the tool passes them on, when set and when opening.
        net = "is not one of 0 (unchanged), 1, 3, 4, 5, 7"
        usb = "is not one of 0, 1, 2, 3, 4, 6, 7, 8"
        cases = [(self.conn + ["set", "mode", "2"], "VYOsetFrameMode failed: VYO_StatusNotSupported (frame mode 2 " + net),
                 (self.conn + ["--frame-mode", "6", "info"], "VYO_StatusNotSupported (frame mode 6 " + net),
                 (["--sim", "usb", "set", "mode", "5"], "VYOsetFrameMode failed: VYO_StatusNotSupported (frame mode 5 " + usb),
                 (["--sim", "usb", "--frame-mode", "9", "info"], "VYO_StatusNotSupported (frame mode 9 " + usb)]
        held = lambda: re.search(r"^frame mode +(\d+)$", run(*self.conn, "info").stdout, re.M).group(1)
        before = held()
        for args, words in cases:
            p = run(*args, check=False)
            self.assertEqual(p.returncode, 1, args)
            self.assertIn(words, p.stderr.splitlines()[-1], args)
        self.assertEqual(held(), before)

    def test_save_config_and_restore_defaults(self):
        self.assertIn("saved", run(*self.conn, "save-config").stdout)
        run(*self.conn, "set", "integration-time", "1234")
        self.assertIn("restored", run(*self.conn, "restore-defaults").stdout)
        self.assertNotEqual(self.reg("0x0005"), 1234)
        # What the camera reports of itself, and apart from it what this connection uses.
        out = run(*self.conn, "info").stdout
        # The camera still reports the port it listens on (restoring the defaults once set it to 0).
        self.assertRegex(out, r"control ports   TCP %d, UDP [1-9]\d* \(as the camera reports them\)\n" % self.port)
        self.assertIn("this connection TCP control 127.0.0.1:%d, no frame stream\n" % self.port, out)
        self.assertIn("frame mode      1\n", out)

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
            p = run("--frame-mode", "3", "stream", "--seconds", "1.5", "--png", "--ply", "--npy", "--out", d)
            lines = [l for l in p.stdout.splitlines() if "frames/s" in l]
            self.assertTrue(lines)
            received = int(re.search(r"received (\d+)", lines[-1]).group(1))
            missed = int(re.search(r"missed (\d+)", lines[-1]).group(1))
            self.assertGreater(received, 5)
            self.assertLess(missed, received)
            assert_same_frames_counted(self, lines[-1])
            w, h, depth, colour = read_png_header(os.path.join(d, "distance.png"))
            self.assertEqual((w, depth, colour), (640, 8, 2))  # enlarged 4x, RGB, scale bar below
            self.assertGreater(h, 480)
            self.assertEqual(read_png_header(os.path.join(d, "amplitude.png")), (640, 480, 8, 0))
            points = read_ply(os.path.join(d, "points.ply"))
            self.assertGreater(len(points), 160 * 120 // 2)
            for x, y, z in points:
                self.assertTrue(all(math.isfinite(v) for v in (x, y, z)))
                self.assertTrue(0.5 < z < 10.0, z)  # metres: the scene is a wall and a box
            # The last frame's channels as arrays, coordinates in their own int16 millimetres.
            self.assertEqual(sorted(n for n in os.listdir(d) if n.endswith(".npy")),
                             ["amplitude.npy", "x.npy", "y.npy", "z.npy"])
            if numpy is not None:
                z = numpy.load(os.path.join(d, "z.npy"))
                self.assertEqual((z.dtype, z.shape), (numpy.dtype("<i2"), (120, 160)))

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
            started = time.time()
            recorded = run("record", rec, "--seconds", "1").stdout.splitlines()
            ended = time.time()
            self.assertGreater(len(recorded), 5)
            # Each frame keeps when it arrived on the host, in order, within the run.
            hosts = [serialized_host_time(f) for _, f in recorded_frames(rec)]
            self.assertEqual(hosts, sorted(hosts))
            self.assertTrue(started - 0.02 <= hosts[0] / 1e6 and hosts[-1] / 1e6 <= ended + 0.02,
                            (started, hosts[0], hosts[-1], ended))
            played = run("play", rec, "--png", "--out", d).stdout.splitlines()
            frames = [l for l in played if l.startswith("frame ")]
            self.assertEqual(frames, recorded)
            # The file is its header and a record of 8 bytes and the serialized frame for each frame.
            sizes = [int(re.search(r", (\d+) bytes,", l).group(1)) for l in recorded]
            self.assertEqual([len(f) for _, f in recorded_frames(rec)], sizes)
            self.assertEqual(os.path.getsize(rec), 12 + sum(8 + n for n in sizes))
            self.assertTrue(os.path.exists(os.path.join(d, "distance-0000.png")))

    def test_exports_give_back_the_recorded_frames_bit_for_bit(self):
        # Recordings are serialized frames: read here from their bytes, they
        # are what every exported file must hold.
        with tempfile.TemporaryDirectory() as d:
            for mode in ("1", "3"):
                rec = os.path.join(d, "mode%s.vyo" % mode)
                run("--frame-mode", mode, "record", rec, "--seconds", "3")
                frames = read_recording(rec)
                self.assertGreaterEqual(len(frames), 4, mode)
                out = os.path.join(d, "out" + mode)
                points = ["--pcd", "--ply"] if mode == "3" else []  # mode 1 has no coordinates
                # Two frames in the middle (the first may still be of the mode before).
                first = len(frames) - 3
                run("play", rec, "--frames", "%d:%d" % (first, first + 1), "--png16", "--npy", *points, "--out", out)
                for index in (first, first + 1):
                    self.check_exports(frames[index], out, "-%04d" % index, mode)
                # Only the frames chosen by --frames.
                chosen = sorted({n[-8:-4] for n in os.listdir(out)})
                self.assertEqual(chosen, ["%04d" % first, "%04d" % (first + 1)], mode)

    def check_exports(self, channels, out, suffix, mode):
        by_id = {}
        for c in channels:
            by_id.setdefault(c[0], c)  # the accessors take the first of an id
        names = {}
        for c in channels:
            name = CHANNEL_NAMES[c[0]]
            names[name] = names.get(name, 0) + 1
            if names[name] > 1:
                name += "_%d" % names[name]
            if numpy is not None:
                a = numpy.load(os.path.join(out, name + suffix + ".npy"))
                self.assertEqual(a.dtype, numpy.dtype(PIXEL_TYPES[c[1]]), name)
                self.assertEqual(a.shape, (c[4], c[3]), name)
                self.assertEqual(a.tobytes(), c[5], name)
        amplitude = by_id[2]
        w, h, values = read_grey16_png(os.path.join(out, "amplitude16" + suffix + ".png"))
        self.assertEqual((w, h, values), (amplitude[3], amplitude[4], pixels(amplitude)))
        if mode == "1":
            distance = by_id[1]
            w, h, values = read_grey16_png(os.path.join(out, "distance16" + suffix + ".png"))
            self.assertEqual((w, h, values), (distance[3], distance[4], pixels(distance)))  # millimetres as they are
            return
        xs, ys, zs, amps = metres(by_id[4]), metres(by_id[8]), metres(by_id[16]), [float(v) for v in pixels(amplitude)]
        measured = [not (x == 0 and y == 0 and z == 0) for x, y, z in zip(xs, ys, zs)]
        self.assertTrue(any(measured))
        self.assertFalse(all(measured))  # the simulated scene's dark patch and reflector
        fields, points = read_pcd(os.path.join(out, "points" + suffix + ".pcd"))
        self.assertEqual(fields["FIELDS"], ["x", "y", "z", "intensity"])
        self.assertEqual((fields["WIDTH"], fields["HEIGHT"]), ([str(by_id[4][3])], [str(by_id[4][4])]))
        for i, (x, y, z, intensity) in enumerate(points):
            if measured[i]:
                self.assertTrue(same_bits([x, y, z, intensity], [xs[i], ys[i], zs[i], amps[i]]), i)
            else:
                self.assertTrue(all(math.isnan(v) for v in (x, y, z)) and intensity == amps[i], i)
        expected = [(xs[i], ys[i], zs[i], amps[i]) for i in range(len(xs)) if measured[i]]
        got = read_ply(os.path.join(out, "points" + suffix + ".ply"), amplitude=True)
        self.assertEqual(len(got), len(expected))
        self.assertTrue(same_bits([v for p in got for v in p], [v for p in expected for v in p]))

    def test_output_folder_is_made_and_checked_before_any_frame(self):
        p = run("grab", "--png", "--out", "/proc/nope", check=False)
        self.assertEqual(p.returncode, 1)
        self.assertNotIn("frame 0", p.stdout)  # nothing grabbed before the folder failed
        self.assertIn("/proc/nope", p.stderr)
        with tempfile.TemporaryDirectory() as d:
            run("grab", "--png16", "--out", d, "--prefix", "sub/x_")
            self.assertEqual(sorted(os.listdir(os.path.join(d, "sub"))), ["x_amplitude16.png", "x_distance16.png"])

    def test_channels_a_frame_lacks_follow_one_rule(self):
        # Mode 1 has no coordinates: every frame is still taken, every other
        # file written, and the point cloud that no frame can give is one error.
        with tempfile.TemporaryDirectory() as d:
            for args, pictures in ((["-n", "3", "--ply"], 0), (["-n", "2", "--png", "--ply"], 4)):
                p = run("--frame-mode", "1", "grab", *args, "--out", d, check=False)
                self.assertEqual(p.returncode, 1, args)
                self.assertEqual(len(re.findall(r"^frame \d+:", p.stdout, re.M)), int(args[1]), args)
                self.assertEqual(p.stderr, "vyo: nothing written for --ply: none of the %s frames has X/Y/Z channels "
                                 "(choose a frame mode with coordinates, e.g. --frame-mode 3)\n" % args[1], args)
                self.assertEqual(len([n for n in os.listdir(d) if n.endswith(".png")]), pictures, args)
            # A recording where only some frames have coordinates: one line with the count.
            parts = [RECORDING_HEADER]
            for mode in ("1", "3"):
                rec = os.path.join(d, "m%s.vyo" % mode)
                run("--frame-mode", mode, "record", rec, "--seconds", "3")
                parts.append(open(rec, "rb").read()[len(RECORDING_HEADER):])
            both = os.path.join(d, "both.vyo")
            with open(both, "wb") as f:
                f.write(b"".join(parts))
            # Counted from the frames themselves: a frame sent just before the
            # camera switched modes may sit in either recording.
            frames = read_recording(both)
            without = sum(1 for f in frames if not {4, 8, 16} <= {c[0] for c in f})
            total = len(frames)
            self.assertTrue(0 < without < total, (without, total))
            p = run("play", both, "--ply", "--out", os.path.join(d, "play"))
            self.assertEqual(p.stderr.splitlines(), [
                "vyo: played %d frames from %s" % (total, both),
                "vyo: no points.ply for %d of %d frames: those have no X/Y/Z channels (choose a frame mode with "
                "coordinates, e.g. --frame-mode 3)" % (without, total)])
            self.assertEqual(len(os.listdir(os.path.join(d, "play"))), total - without)

    def test_record_keeps_an_existing_file_without_force(self):
        with tempfile.TemporaryDirectory() as d:
            rec = os.path.join(d, "frames.vyo")
            with open(rec, "wb") as f:
                f.write(b"keep me")
            p = run("record", rec, "--seconds", "0.3", check=False)
            self.assertEqual((p.returncode, p.stderr), (1, "vyo: %s exists: give --force to replace it\n" % rec))
            self.assertEqual(open(rec, "rb").read(), b"keep me")
            run("record", rec, "--seconds", "2", "--force")
            first = read_recording(rec)[0]
            # One frame played: counts in the singular.
            data = open(rec, "rb").read()
            one = os.path.join(d, "one.vyo")
            with open(one, "wb") as f:
                f.write(data[:12 + 8 + len(recorded_frames(rec)[0][1])])
            p = run("play", one)
            self.assertEqual(p.stderr, "vyo: played 1 frame from %s\n" % one)
            self.assertIn(", %d channels:" % len(first), p.stdout)

    def test_files_that_exist_are_kept_without_force(self):
        # (command, the file made beforehand): refused before any camera is
        # opened (the camera named is none), as record refuses.
        nowhere = ["--tcp", "127.0.0.1:1"]
        with tempfile.TemporaryDirectory() as d:
            rec = os.path.join(d, "frames.vyo")
            run("--frame-mode", "3", "record", rec, "--seconds", "0.5")
            out = os.path.join(d, "out")
            for args, name in [
                (nowhere + ["grab", "--png"], "distance.png"),
                (nowhere + ["grab", "-n", "3", "--npy", "--prefix", "a_"], "a_amplitude_2-0002.npy"),
                (nowhere + ["stream", "--seconds", "1", "--ply"], "points.ply"),
                (["play", rec, "--pcd"], "points-0000.pcd"),
                (["play", rec, "--png16", "--prefix", "sub/"], "sub/amplitude16-0001.png"),
            ]:
                with self.subTest(args=args):
                    file = os.path.join(out, name)
                    os.makedirs(os.path.dirname(file), exist_ok=True)
                    with open(file, "wb") as f:
                        f.write(b"keep me")
                    p = run(*args, "--out", out, check=False)
                    said = p.stderr.replace("\\", "/") if WINDOWS else p.stderr  # the tool names Windows paths
                    self.assertEqual((p.returncode, p.stdout, said),
                                     (1, "", "vyo: %s exists: give --force to replace it\n" % file))
                    self.assertEqual(open(file, "rb").read(), b"keep me")
                    os.remove(file)
            # --force replaces them; files of names the command does not write stay.
            for name in ("points-0000.pcd", "points.pcd", "x_points-0000.pcd"):
                with open(os.path.join(out, name), "wb") as f:
                    f.write(b"keep me")
            played = run("play", rec, "--pcd", "--out", out, "--force")
            with open(os.path.join(out, "points-0000.pcd"), "rb") as f:
                got = f.read()
            # What was there, what play said and the folder, for a run that fails once under load on wine.
            self.assertTrue(got.startswith(b"# .PCD"),
                            (got[:40], played.stdout[-400:], played.stderr, sorted(os.listdir(out))))
            for name in ("points.pcd", "x_points-0000.pcd"):
                self.assertEqual(open(os.path.join(out, name), "rb").read(), b"keep me")

    def test_play_names_each_damaged_frame_and_plays_the_rest(self):
        with tempfile.TemporaryDirectory() as d:
            rec = os.path.join(d, "frames.vyo")
            recorded = run("record", rec, "--seconds", "2").stdout.splitlines()
            records = recorded_frames(rec)
            self.assertGreaterEqual(len(records), 5)
            with open(rec, "rb") as f:
                data = bytearray(f.read())
            # Four bytes changed inside frame 2's pixels, and the last frame cut short.
            pos = records[2][0] + 8 + len(records[2][1]) // 2
            data[pos:pos + 4] = bytes(b ^ 0xFF for b in data[pos:pos + 4])
            last = len(records) - 1
            damaged = os.path.join(d, "damaged.vyo")
            with open(damaged, "wb") as f:
                f.write(data[:-100])
            p = run("play", damaged, check=False)
            self.assertEqual(p.returncode, 1)
            self.assertEqual(p.stdout.splitlines(), [l for i, l in enumerate(recorded) if i not in (2, last)])
            self.assertEqual(p.stderr.splitlines(), [
                "vyo: %s: frame 2 at byte %d is damaged (its checksum does not match): skipped" % (damaged, records[2][0]),
                "vyo: %s: frame %d at byte %d is truncated (%d bytes of its record left): skipped"
                % (damaged, last, records[last][0], 8 + len(records[last][1]) - 100),
                "vyo: played %d frames from %s" % (len(records) - 2, damaged),
                "vyo: %s: 2 frames of %d could not be played" % (damaged, len(records))])

    def test_play_reads_recordings_of_older_tools(self):
        # Those were the serialized frames alone, back to back.
        with tempfile.TemporaryDirectory() as d:
            rec = os.path.join(d, "frames.vyo")
            recorded = run("record", rec, "--seconds", "2").stdout.splitlines()
            frames = [f for _, f in recorded_frames(rec)]
            old = os.path.join(d, "old.vyo")
            with open(old, "wb") as f:
                f.write(b"".join(frames))
            p = run("play", old)
            self.assertEqual(p.stdout.splitlines(), recorded)
            self.assertEqual(p.stderr.splitlines()[0], "vyo: %s is an older recording without checksums: damage "
                             "inside a frame goes unseen" % old)
            # Cut short there too, the last frame is named as truncated.
            with open(old, "wb") as f:
                f.write(b"".join(frames)[:-1])
            p = run("play", old, check=False)
            self.assertEqual(p.returncode, 1)
            self.assertEqual(p.stdout.splitlines(), recorded[:-1])
            self.assertIn("frame %d at byte %d is truncated (%d bytes left): skipped"
                          % (len(frames) - 1, sum(len(f) for f in frames[:-1]), len(frames[-1]) - 1), p.stderr)


def interrupted_at(args, pattern):
    """Runs vyo, sends it SIGINT as soon as a line of its output matches
    pattern; returns (status, the output, its error output)."""
    p = subprocess.Popen([*VYO, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    lines = []
    try:
        for line in p.stdout:
            lines.append(line)
            if re.search(pattern, line):
                p.send_signal(signal.SIGINT)
                break
        out, err = p.communicate(timeout=60)
    finally:
        if p.poll() is None:
            p.kill()
            p.communicate()
    assert lines and re.search(pattern, lines[-1]), ("never seen: " + pattern, lines, err)
    return p.returncode, "".join(lines) + out, err


@unittest.skipIf(WINDOWS, "Ctrl-C reaches no console handler of a program under wine")
class InterruptTest(unittest.TestCase):
    """Ctrl-C at a known point: what is done is said, nothing printed is lost."""

    @classmethod
    def setUpClass(cls):
        cls.sim = subprocess.Popen([*VYO, "sim", "net"], stdout=subprocess.PIPE, text=True)
        line = cls.sim.stdout.readline()
        m = re.search(r"TCP control port (\d+), UDP control port (\d+)", line)
        assert m, line
        cls.tcp = ["--tcp", "127.0.0.1:" + m.group(1)]
        cls.udp = ["--udp-control", "127.0.0.1:" + m.group(2), "--udp-local", "127.0.0.1:%d" % free_udp_port()]

    @classmethod
    def tearDownClass(cls):
        cls.sim.terminate()
        cls.sim.wait(10)
        cls.sim.stdout.close()

    def test_grab_keeps_every_line_of_the_frames_it_took(self):
        status, out, err = interrupted_at(["grab", "-n", "100000"], r"^frame 2: ")
        self.assertEqual(status, 1, err)
        taken = re.findall(r"^frame (\d+): counter \d+, time \d+, \d+ channels:.*$", out, re.M)
        self.assertEqual(out.count("\n"), len(taken))  # whole lines only
        self.assertEqual([int(t) for t in taken], list(range(len(taken))))
        self.assertEqual(err, "vyo: grab interrupted: %d frames of 100000 taken\n" % len(taken))

    def test_flash_says_the_camera_keeps_its_content_when_the_transfer_is_cut(self):
        # Over UDP, 768 bytes a packet and 22 ms between packets: some seconds of transfer.
        with tempfile.NamedTemporaryFile(suffix=".bin") as image:
            image.write(bytes(range(256)) * 1200)
            image.flush()
            status, out, err = interrupted_at([*self.udp, "flash", image.name], r"\]\s+([1-9]|[1-6]\d|7[0-4])%$")
        self.assertEqual(status, 1, err)
        last = int(re.findall(r"(\d+)%", out)[-1])
        self.assertLess(last, 75)
        self.assertRegex(err, r"^vyo: update interrupted during the transfer, at \d+%: the camera got only part of "
                         r"the image, which it checks whole before erasing anything, so it keeps its present "
                         r"content; run the update again\n$")

    def test_firmware_says_the_camera_goes_on_once_it_has_the_image(self):
        with tempfile.NamedTemporaryFile(suffix=".bin") as image:
            image.write(bytes(range(256)) * 16)
            image.flush()
            status, out, err = interrupted_at([*self.tcp, "firmware", image.name], r"\s80%$")
        self.assertEqual(status, 1, err)
        self.assertNotIn("100%", out)
        self.assertEqual(err, "vyo: update interrupted after the image was sent, at 80%: the camera goes on "
                         "erasing, writing and verifying by itself; leave it powered for a while, then check it "
                         "(vyo info) and run the update again if it does not hold the new image\n")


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


class FailureMessageTest(unittest.TestCase):
    def test_a_file_that_is_no_recording_says_so(self):
        with tempfile.TemporaryDirectory() as d:
            junk = os.path.join(d, "junk.vyo")
            with open(junk, "wb") as f:
                f.write(b"junk\n" * 20)
            p = run("play", junk, check=False)
        self.assertEqual(p.returncode, 1)
        self.assertIn("junk.vyo: not a recording", p.stderr.splitlines()[-1])


class FrameModeTableTest(unittest.TestCase):
    """The frame-mode table of the header and of README, read as written,
    against the frames the simulated cameras give in each mode."""
    ROW = re.compile(r"^(?:\s*\*)?\s*\|\s*(net|usb)\s*\|\s*(\d+)\s*\|(.+)\|\s*$")

    @classmethod
    def table(cls, path):
        rows = {}
        with open(path, encoding="utf-8") as f:
            for line in f:
                m = cls.ROW.match(line)
                if m:
                    cells = m.group(3).split(": ")[-1]  # past a note such as "the simulated Q410:"
                    rows[(m.group(1), int(m.group(2)))] = [c.split() for c in cells.split(",")]
        return rows

    def test_every_mode_gives_the_channels_its_row_names(self):
        here = os.path.dirname(os.path.abspath(__file__))
        header = os.path.join(here, "..", "..", "include", "vyo", "vyo.h")
        with open(header, encoding="utf-8") as f:
            enums = {m.group(1) + m.group(2): int(m.group(3), 0)
                     for m in re.finditer(r"VYO_(ChannelId|DataFormat|Unit)(\w+) = (0x[0-9A-Fa-f]+|\d+)", f.read())}
        table = self.table(header)
        self.assertEqual(self.table(os.path.join(here, "..", "..", "README.md")), table)
        self.assertEqual(sorted(table), [("net", m) for m in (1, 3, 4, 5, 7)] +
                         [("usb", m) for m in (0, 1, 2, 3, 4, 6, 7, 8)])
        # The tool lists the modes in its help (and the viewer's menu, from the same list).
        for args in (["--help"], ["set", "--help"]):
            listed = re.search(r"frame mode (?:set when opening )?\(Ethernet ([\d, ]+); USB ([\d, ]+)\)",
                               " ".join(run(*args).stdout.split()))
            self.assertIsNotNone(listed, args)
            self.assertEqual({("net", int(m)) for m in listed.group(1).split(", ")} |
                             {("usb", int(m)) for m in listed.group(2).split(", ")}, set(table), args)
        with tempfile.TemporaryDirectory() as d:
            for (library, mode), cells in sorted(table.items()):
                with self.subTest(library=library, mode=mode):
                    rec = os.path.join(d, "%s%d.vyo" % (library, mode))
                    camera = ["--sim", "usb"] if library == "usb" else []
                    run(*camera, "--frame-mode", str(mode), "record", rec, "--seconds", "1")
                    frames = read_recording(rec)
                    self.assertGreaterEqual(len(frames), 3)
                    expected = []
                    for cell in cells:
                        name, fmt, unit, *size = cell
                        self.assertIn(size, ([], ["own"]), cell)
                        # A size of its own: what the simulated camera sends with the frame.
                        expected.append((enums["ChannelId" + name], enums["DataFormat" + fmt], enums["Unit" + unit],
                                         (80, 60) if size else (160, 120)))
                    # The last frame: the first may still be of the mode before.
                    got = [(c[0], c[1], c[2], (c[3], c[4])) for c in frames[-1]]
                    self.assertEqual(got, expected)


class UsbCameraTest(unittest.TestCase):
    def test_discover_lists_every_simulated_camera_as_simulated(self):
        p = run("discover", "--sim-cameras", "3")
        self.assertEqual(re.findall(r"serial number (\d+), firmware [\d.]+ \(simulated\)$", p.stdout, re.M),
                         ["4100", "4101", "4102"])
        self.assertIn("3 cameras found", p.stdout)

    def test_a_camera_that_is_not_found_points_to_the_fix(self):
        cases = [(["--sim", "usb", "--sim-cameras", "2", "--serial", "9999", "info"],
                  "no camera has serial number 9999; found: 4100, 4101")]
        if not WINDOWS:  # the system's libusb, which sees no camera here
            cases.append((["--usb", "info"], "no camera found: `vyo discover` lists the cameras this computer sees; "
                                             "one that is attached but not found may need a udev rule"))
        for args, words in cases:
            p = run(*args, check=False)
            self.assertEqual(p.returncode, 1, args)
            self.assertIn("cannot open the", p.stderr, args)
            self.assertIn(words, p.stderr.splitlines()[-1], args)

    def test_info_and_library_registers(self):
        out = run("--sim", "usb", "--frame-mode", "3", "info").stdout
        self.assertIn(USB_NAME + " 1.3.0", out)
        self.assertIn("frame mode      3\nimage size      160x120\nchannels        x, y, z\n", out)
        self.assertEqual(run("--sim", "usb", "set", "mode", "8").stdout, "frame mode: asked 8, camera holds 8\n")
        self.assertEqual(run("--sim", "usb", "reg", "read", "486").stdout.strip(), "0x01E6 = 3 (0x3)")
        self.assertIn("wrote 1 register", run("--sim", "usb", "reg", "write", "480", "1").stdout)
        # --filter and --filter-window set the library registers when the camera opens.
        out = run("--sim", "usb", "--filter", "--filter-window", "7", "reg", "read", "480").stdout
        self.assertEqual(out.strip(), "0x01E0 = 1 (0x1)")
        self.assertEqual(run("--sim", "usb", "--filter-window", "5", "reg", "read", "486").stdout.strip(),
                         "0x01E6 = 5 (0x5)")
        self.assertEqual(run("--sim", "usb", "set", "frame-rate", "20").stdout, "frame rate: asked 20, camera holds 20\n")

    def test_stream_counts_the_frames_the_library_delivered(self):
        for _ in range(3):  # the count once differed by one at the end of every run
            lines = run("--sim", "usb", "stream", "--seconds", "2").stdout.splitlines()
            assert_same_frames_counted(self, lines[-1])

    def test_set_shows_the_library_refusal_and_what_the_camera_holds(self):
        p = run("--sim", "usb", "set", "frame-rate", "0.5", check=False)
        self.assertEqual(p.returncode, 1)
        self.assertEqual(p.stderr.splitlines()[-1], "vyo: VYOsetFrameRate failed: VYO_StatusInvalidParameter (0.5 "
                         "frames/s does not fit the camera: its firmware holds whole rates of 1 to 2147483647 frames/s)")
        self.assertEqual(run("--sim", "usb", "set", "global-offset", "-12.7").stdout,
                         "global offset: asked -12.7, camera holds -12 mm\n")

    @unittest.skipUnless(numpy, "python3-numpy")
    def test_usb_distances_in_16_bits_are_millimetres_rounded(self):
        with tempfile.TemporaryDirectory() as d:
            run("--sim", "usb", "--frame-mode", "1", "grab", "--png16", "--npy", "--out", d)
            metres = numpy.load(os.path.join(d, "distance.npy"))
            self.assertEqual(metres.dtype, numpy.dtype("<f4"))
            measured = numpy.isfinite(metres) & (metres > 0)
            expected = numpy.where(measured, numpy.floor(metres.astype(numpy.float64) * 1000 + 0.5), 0)
            w, h, values = read_grey16_png(os.path.join(d, "distance16.png"))
            self.assertEqual((h, w), metres.shape)
            self.assertEqual(values, [int(v) for v in expected.ravel()])
            self.assertGreater(int(measured.sum()), 0)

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
