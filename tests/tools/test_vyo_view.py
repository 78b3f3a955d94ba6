"""`vyo view` as a browser and a user meet it: its HTTP and WebSocket server
on the simulated cameras, the token and origin rules, slow and stalled
clients, Ctrl-C, and the page itself in headless Chromium."""
import http.client
import os
import re
import signal
import socket
import struct
import subprocess
import tempfile
import time
import unittest

import viewer_client as vc
from viewer_client import Viewer, WebSocket, parse_frame_message, wait_for

VYO = vc.VYO


def run(*args, timeout=120):
    p = subprocess.run([*VYO, *args], capture_output=True, text=True, timeout=timeout)
    if p.returncode != 0:
        raise AssertionError("vyo %s failed: %s%s" % (" ".join(args), p.stdout, p.stderr))
    return p


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def frames(viewer, count, timeout=30, until=None, **ws_args):
    """`count` frame messages from a new WebSocket client (fewer when one
    satisfies `until`)."""
    ws = WebSocket(viewer.host, viewer.port, "/ws?token=" + viewer.token, **ws_args)
    try:
        assert ws.status == 101, ws.status
        out = []
        end = time.monotonic() + timeout
        while len(out) < count and time.monotonic() < end:
            opcode, payload = ws.receive()
            if opcode == 2:
                out.append(parse_frame_message(payload))
                if until and until(out[-1]):
                    break
        return out
    finally:
        ws.close()


CTRL_C = "Ctrl-C reaches no console handler of a program under wine"


def assert_stopped_cleanly(test, viewer):
    """Ctrl-C ends the viewer with status 0 (where a signal can reach it)."""
    code = viewer.stop()
    if not vc.WINDOWS:
        test.assertEqual(code, 0, viewer.stderr())


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


class ViewCommandLineTest(unittest.TestCase):
    def test_bad_arguments_fail_before_any_camera(self):
        # Nothing listens on TCP port 1: an argument error must come first.
        busy = socket.socket()
        busy.bind(("127.0.0.1", 0))
        busy.listen(1)
        with tempfile.NamedTemporaryFile() as a_file:
            cases = [
                (["view", "--port", "70000"], 2, "--port: Value 70000 not in range 0 to 65535"),
                # A bind address is a command-line error: status 2, as every other one.
                (["view", "--bind", "nonsense"], 2, "--bind: 'nonsense' is not an IP address"),
                (["view", "--bind", "999.1.1.1"], 2, "--bind: '999.1.1.1' is not an IP address"),
                (["view", "--bind", "localhost"], 2, "--bind: 'localhost' is not an IP address"),
                (["view", "--port", str(busy.getsockname()[1])], 1, "cannot listen on 127.0.0.1:%d" % busy.getsockname()[1]),
                (["view", "--out", a_file.name], 1, "--out: cannot create the directory"),
            ]
            for args, code, words in cases:
                p = subprocess.run([*VYO, "--tcp", "127.0.0.1:1", *args], capture_output=True, text=True, timeout=60)
                self.assertEqual(p.returncode, code, (args, p.stderr))
                self.assertEqual(len(p.stderr.strip().splitlines()), 1, (args, p.stderr))
                self.assertIn(words, p.stderr, args)
        busy.close()

    def test_another_address_than_loopback_warns_and_still_wants_the_token(self):
        out = tempfile.mkdtemp(prefix="vyo-view-")
        p = subprocess.Popen([*VYO, "view", "--bind", "0.0.0.0", "--port", "0", "--out", out],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            m = re.search(r"http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{32})", p.stdout.readline())
            self.assertTrue(m)
            port, token = int(m.group(1)), m.group(2)
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            for headers, code in (({"Host": "camera-pc.example:%d" % port}, 403),
                                  ({"Host": "camera-pc.example:%d" % port, "X-Vyo-Token": token}, 200)):
                conn.request("GET", "/api/stats", headers=headers)
                r = conn.getresponse()
                r.read()
                self.assertEqual(r.status, code, headers)
            conn.close()
        finally:
            if vc.WINDOWS:
                p.terminate()  # see CTRL_C
            else:
                p.send_signal(signal.SIGINT)
            _, err = p.communicate(timeout=30)
            p.stdout.close()
            os.rmdir(out)
        if not vc.WINDOWS:
            self.assertEqual(p.returncode, 0, err)
        self.assertIn("vyo: warning: --bind 0.0.0.0 lets other computers reach this viewer", err)


    def test_play_refuses_what_it_cannot_play(self):
        with tempfile.TemporaryDirectory() as d:
            text, empty = os.path.join(d, "notes.txt"), os.path.join(d, "empty.vyo")
            with open(text, "w") as f:
                f.write("not frames\n" * 10)
            open(empty, "w").close()
            cases = [
                (["view", "--play", os.path.join(d, "missing.vyo")], 2, "--play: File does not exist"),
                (["view", "--play", text], 1, "notes.txt: not a recording"),
                (["view", "--play", empty], 1, "empty.vyo is empty: no frames to play"),
                (["--sim", "net", "view", "--play", text], 2, "--sim is not used"),
            ]
            for args, code, words in cases:
                p = subprocess.run([*VYO, *args, "--port", "0", "--out", d], capture_output=True, text=True, timeout=60)
                self.assertEqual(p.returncode, code, (args, p.stderr))
                self.assertEqual(p.stdout, "", args)  # no URL: nothing was served
                self.assertIn(words, p.stderr, args)


def record(path, seconds):
    """A recording of the simulated Ethernet camera, and the counters of its frames in file order."""
    run("--sim", "net", "record", path, "--seconds", str(seconds))
    return [int(c) for c in re.findall(r"^frame \d+: counter (\d+),", run("play", path).stdout, re.M)]


class PlayViewerTest(unittest.TestCase):
    """vyo view --play: a recording in the page, paused, stepped and sought."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.dir.name, "walk.vyo")

    def tearDown(self):
        self.dir.cleanup()

    def test_pause_step_and_slider_show_the_frame_asked_for(self):
        counters = record(self.path, 3)
        self.assertGreaterEqual(len(counters), 10)
        last = len(counters) - 1
        viewer = Viewer(view_args=("--play", self.path))
        try:
            status, state = viewer.get("/api/playback")
            self.assertEqual((status, state["frames"], state["skipped"]), (200, len(counters), 0), state)
            # Paced by the camera's own stamps: the simulator's 25 frames/s.
            playing = viewer.get("/api/info")[1]["playback"]
            self.assertEqual(playing["pacedBy"], "time stamps", playing)
            self.assertAlmostEqual(playing["framesPerSecond"], 25, delta=0.5)
            # Read-only: no camera behind it.
            status, refused = viewer.post("/api/settings", {"frameRate": 5})
            self.assertEqual(status, 409, refused)
            self.assertIn("plays a recording", refused["error"])
            for body in ({"action": "seek", "frame": len(counters)}, {"action": "seek"}, {"action": "rewind"},
                         {"action": "step", "by": 0.5}, {"action": "pause", "frame": 1}):
                self.assertEqual(viewer.post("/api/playback", body)[0], 400, body)
            browser = vc.browser_or_skip(self)
            try:
                browser.call("Page.navigate", url=viewer.url)
                text = lambda i: browser.evaluate("(document.getElementById('%s') || {}).textContent" % i)
                wait_for(lambda: int(text("drawn-frames") or 0) >= 1 and text("play-position") not in (None, "–"),
                         60, "the page up with its controls")
                self.assertFalse(browser.evaluate("document.getElementById('playback').hidden"))
                self.assertTrue(browser.evaluate("document.getElementById('settings').classList.contains('hidden')"))
                click = lambda i: browser.evaluate("document.getElementById('%s').click()" % i)
                playback = lambda: viewer.get("/api/playback")[1]

                def shows(position):
                    """The server is at `position` and the page draws that frame of the file."""
                    wait_for(lambda: playback()["position"] == position, 30, "position %d" % position)
                    wait_for(lambda: browser.evaluate("document.body.dataset.counter") == str(counters[position]),
                             30, "the page drawing frame %d (counter %d)" % (position, counters[position]))

                click("step")  # a step pauses, wherever the playing had got to
                wait_for(lambda: not playback()["playing"], 30, "paused by a step")
                shows(playback()["position"])
                browser.evaluate("(() => { const s = document.getElementById('play-slider');"
                                 " s.value = '4'; s.dispatchEvent(new Event('change')); })()")
                shows(4)
                self.assertFalse(playback()["playing"])
                click("step")
                shows(5)
                click("step-back")
                click("step-back")
                shows(3)
                wait_for(lambda: text("play-position") == "4 of %d (frame 3 of the file)" % len(counters), 30,
                         "the position shown")
                self.assertEqual(browser.evaluate("document.getElementById('play-slider').value"), "3")
                # Play, pause before the end, then play on to the last frame, where it stops.
                click("play-pause")
                wait_for(lambda: playback()["position"] > 3, 30, "playing on")
                # The button offers a pause once the page has heard that it plays.
                wait_for(lambda: text("play-pause") == "pause", 30, "the page showing it playing")
                click("play-pause")
                paused = wait_for(lambda: (lambda p: not p["playing"] and p)(playback()), 30, "paused")
                wait_for(lambda: text("play-pause") == "play", 30, "the page showing it paused")
                self.assertLess(paused["position"], last)
                shows(paused["position"])
                click("play-pause")
                wait_for(lambda: (lambda p: p["position"] == last and not p["playing"])(playback()), 60,
                         "stopped at the last frame")
                shows(last)
                self.assertEqual(browser.evaluate("document.getElementById('message').textContent"), "")
            finally:
                browser.close()
            assert_stopped_cleanly(self, viewer)
        finally:
            viewer.close()

    def test_a_damaged_frame_is_named_and_left_out(self):
        counters = record(self.path, 1)
        self.assertGreaterEqual(len(counters), 3)
        with open(self.path, "r+b") as f:
            data = f.read()
            second = 12 + 8 + struct.unpack_from("<I", data, 12)[0]  # the second frame's record
            f.seek(second + 8 + 100)
            f.write(bytes([data[second + 8 + 100] ^ 0xFF]))
        viewer = Viewer(view_args=("--play", self.path))
        try:
            self.assertIn("walk.vyo: frame 1 at byte %d is damaged" % second, viewer.stderr())
            ws = WebSocket(viewer.host, viewer.port, "/ws?token=" + viewer.token)
            try:
                self.assertEqual(ws.status, 101)
                viewer.post("/api/playback", {"action": "pause"})
                state = viewer.post("/api/playback", {"action": "seek", "frame": 1})[1]
                self.assertEqual((state["frames"], state["skipped"], state["index"]), (len(counters) - 1, 1, 2), state)
                seen = []
                end = time.monotonic() + 30
                while counters[2] not in seen and time.monotonic() < end:
                    opcode, payload = ws.receive()
                    if opcode == 2:
                        seen.append(parse_frame_message(payload)["counter"])
            finally:
                ws.close()
            self.assertIn(counters[2], seen)
            self.assertNotIn(counters[1], seen)  # the damaged frame is never shown
            # A jump forward loses nothing: counter gaps are only those of frames played in order.
            state = viewer.post("/api/playback", {"action": "seek", "frame": len(counters) - 2})[1]
            wait_for(lambda: viewer.get("/api/stats")[1]["lastCounter"] == counters[-1], 30, "the last frame shown")
            playable = counters[:1] + counters[2:]  # the damaged frame is a gap where 0 and 2 are played in order
            gaps = sum(b - a - 1 for a, b in zip(playable, playable[1:]))
            self.assertLessEqual(viewer.get("/api/stats")[1]["missed"], gaps)
            assert_stopped_cleanly(self, viewer)
        finally:
            viewer.close()


class NetViewerTest(unittest.TestCase):
    """One viewer on the built-in Ethernet camera, shared by the cases."""

    @classmethod
    def setUpClass(cls):
        cls.viewer = Viewer()

    @classmethod
    def tearDownClass(cls):
        cls.viewer.stop()
        cls.viewer.close()

    def test_page_assets_and_read_endpoints(self):
        v = self.viewer
        for path, kind, words in (("/", "text/html", "viewer.js"), ("/viewer.js", "text/javascript", "WebSocket"),
                                  ("/viewer.css", "text/css", "canvas")):
            status, body = v.get(path, token=False)
            self.assertEqual(status, 200, path)
            self.assertIn(words, body, path)
        status, info = v.get("/api/info")
        self.assertEqual(status, 200)
        self.assertEqual(info["library"]["name"], "VyoNet.dll" if vc.WINDOWS else "libVyoNet.so.1")
        self.assertRegex(info["library"]["version"], r"^\d+\.\d+\.\d+$")
        self.assertEqual((info["camera"]["kind"], info["frameModes"], info["hasFilter"]), ("ethernet", [1, 3, 4, 5, 7], False))
        self.assertIn("serialNumber", info["camera"])
        stats = wait_for(lambda: (lambda s: s if s[1]["received"] > 3 else None)(v.get("/api/stats")), 30,
                         "frames counted")[1]
        for key in ("received", "missed", "framesPerSecond", "viewers", "framesSent", "framesDropped", "recording"):
            self.assertIn(key, stats)
        # The library's counters, read after the tool's: every frame the tool counted came through them.
        lib = stats["library"]
        for key in ("framesIncomplete", "framesQueueDropped", "datagramsCrcFailed", "datagramsTooLarge"):
            self.assertIn(key, lib)
        self.assertGreaterEqual(lib["framesDelivered"], stats["received"])
        self.assertGreater(lib["datagramsReceived"], lib["framesDelivered"])  # several datagrams a frame
        status, settings = v.get("/api/settings")
        self.assertEqual(status, 200)
        self.assertEqual(settings["frameMode"], 1)
        for path, method, code in (("/nope", "GET", 404), ("/api/nope", "GET", 404), ("/", "POST", 405),
                                   ("/api/stats", "POST", 405), ("/api/save", "GET", 405)):
            status, body = v.request(method, path, body="{}" if method == "POST" else None)
            self.assertEqual(status, code, (method, path))
            self.assertIn("error", body, (method, path))

    def test_token_host_and_origin_rules(self):
        v = self.viewer
        before = v.get("/api/settings")[1]
        other = "http://evil.example"
        cases = [  # (method, path, body, token, extra headers)
            ("POST", "/api/settings", {"integrationTime": 901}, False, {}),
            ("POST", "/api/settings", {"integrationTime": 902}, "0" * 32, {}),
            ("POST", "/api/settings", {"integrationTime": 903}, v.token[:-1], {}),
            ("POST", "/api/save", {}, False, {}),
            ("POST", "/api/record", {"action": "start"}, False, {}),
            ("GET", "/api/stats", None, False, {}),
            ("POST", "/api/settings", {"integrationTime": 904}, True, {"Origin": other}),
            ("POST", "/api/settings", {"integrationTime": 905}, True, {"Origin": "null"}),
            # A page of another site whose name now points at 127.0.0.1.
            ("POST", "/api/settings", {"integrationTime": 906}, True, {"Host": "evil.example:%d" % v.port}),
            ("GET", "/", None, False, {"Host": "evil.example"}),
        ]
        for method, path, body, token, headers in cases:
            status, answer = v.request(method, path, body=body, token=token, headers=headers)
            self.assertEqual(status, 403, (method, path, token, headers))
            self.assertIn("error", answer)
        self.assertEqual(v.get("/api/settings")[1], before)
        self.assertEqual(os.listdir(v.out_dir), [])
        # The same rules on the WebSocket handshake.
        for path, headers in (("/ws", {}), ("/ws?token=" + "1" * 32, {}),
                              ("/ws?token=" + v.token, {"Origin": other})):
            ws = WebSocket(v.host, v.port, path, headers=headers)
            self.assertEqual(ws.status, 403, (path, headers))
            ws.close()
        # The page's own origin and the names of this machine are let in.
        for host in ("127.0.0.1:%d" % v.port, "localhost:%d" % v.port, "localhost:9000"):
            status, _ = v.request("GET", "/api/stats", headers={"Host": host, "Origin": "http://" + host})
            self.assertEqual(status, 200, host)

    def test_bad_requests_are_refused_with_a_message_and_change_nothing(self):
        v = self.viewer
        before = v.get("/api/settings")[1]
        cases = [
            ("/api/settings", "{", "malformed JSON"),
            ("/api/settings", '{"integrationTime": 800,}', "malformed JSON"),
            ("/api/settings", "[1]", "JSON object"),
            ("/api/settings", "{}", "no setting"),
            ("/api/settings", {"shutter": 5}, "unknown member 'shutter'"),
            # What the camera holds the library says.
            ("/api/settings", {"integrationTime": 0}, "VYOsetIntegrationTime failed: VYO_StatusInvalidParameter "
                                                     "(0 is outside 1 to 65535)"),
            ("/api/settings", {"integrationTime": 65536}, "65536 is outside 1 to 65535"),
            ("/api/settings", {"integrationTime": -1}, "integrationTime must be a whole number from 0"),
            ("/api/settings", {"integrationTime": 800.5}, "integrationTime"),
            ("/api/settings", {"integrationTime": "800"}, "integrationTime must be a number"),
            # A bad value with a good one: the good one is not applied either.
            ("/api/settings", {"integrationTime": 811, "frameMode": 2}, "frame mode 2 is not one of"),
            ("/api/settings", {"frameRate": 0}, "0 frames/s is outside 1 to 65535"),
            ("/api/settings", {"frameRate": 0.5, "integrationTime": 812}, "0.5 frames/s is outside 1 to 65535"),
            # Refused after others were applied: those are set back.
            ("/api/settings", {"frameRate": 17, "frameMode": 3, "integrationTime": 0}, "0 is outside 1 to 65535"),
            ("/api/settings", {"frameRate": 18, "frameMode": 6}, "frame mode 6 is not one of"),
            ("/api/settings", {"frameRate": 1e400}, "malformed JSON"),
            ("/api/settings", {"filter": True}, "USB camera"),
            ("/api/settings", '{"integrationTime": 800, "integrationTime": 801}', "named twice"),
            ("/api/save", {"name": "../escape"}, "a name is"),
            ("/api/save", {"name": "/etc/passwd"}, "a name is"),
            ("/api/save", {"name": "a/b"}, "a name is"),
            ("/api/save", {"name": "a\\b"}, "a name is"),
            ("/api/save", {"name": ".hidden"}, "a name is"),
            ("/api/save", {"name": "x" * 65}, "a name is"),
            ("/api/save", {"name": "nul.png"}, "device name"),
            ("/api/save", {"name": 5}, "name must be a string"),
            ("/api/record", {"action": "begin"}, 'action must be "start" or "stop"'),
            ("/api/record", {"action": "start", "name": "../../tmp/x"}, "a name is"),
            ("/api/record", {"action": "stop"}, "no recording is running"),
            ("/api/settings", "x" * 70000, "too large"),
        ]
        for path, body, words in cases:
            status, answer = v.post(path, body)
            self.assertIn(status, (400, 409, 413), (path, body))
            self.assertIn(words, answer["error"], (path, body))
        self.assertEqual(v.get("/api/settings")[1], before)
        self.assertEqual(os.listdir(v.out_dir), [])

    def test_malformed_http_is_answered_and_closed(self):
        cases = [(b"GARBAGE\r\n\r\n", b"400"),
                 (b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: abc\r\n\r\n", b"400"),
                 (b"GET /" + b"a" * 20000 + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", b"413"),
                 (b"GET / HTTP/1.1\r\n\r\n", b"400")]  # no Host
        for request, code in cases:
            with socket.create_connection((self.viewer.host, self.viewer.port), timeout=30) as s:
                s.sendall(request)
                self.assertEqual(s.recv(200).split(b"\r\n")[0].split(b" ")[1], code, request[:40])
        self.assertEqual(self.viewer.get("/api/stats")[0], 200)  # and serves on

    def test_frames_arrive_as_binary_messages(self):
        got = frames(self.viewer, 5)
        self.assertEqual(len(got), 5)
        counters = [f["counter"] for f in got]
        self.assertEqual(counters, sorted(counters))
        self.assertEqual(len(set(f["sequence"] for f in got)), 5)
        f = got[-1]
        self.assertEqual((f["version"], f["flags"], f["width"], f["height"]), (1, 1, 160, 120))
        by_id = {c["id"]: c for c in f["channels"]}
        distance = by_id[1]
        self.assertEqual((distance["format"], distance["unit"], distance["width"], distance["height"]),
                         (0x12, 3, 160, 120))
        self.assertEqual(len(distance["data"]), 160 * 120 * 2)
        mm = struct.unpack("<%dH" % (160 * 120), distance["data"])
        self.assertTrue(500 < sorted(mm)[len(mm) // 2] < 10000, "a scene metres away")
        self.assertIn(2, by_id)  # amplitudes

    def test_two_clients_receive_the_same_stream(self):
        v = self.viewer
        a = WebSocket(v.host, v.port, "/ws?token=" + v.token)
        b = WebSocket(v.host, v.port, "/ws?token=" + v.token)
        try:
            wait_for(lambda: v.get("/api/stats")[1]["viewers"] == 2, 30, "two viewers")
            seen = []
            for ws in (a, b):
                counters = []
                while len(counters) < 4:
                    opcode, payload = ws.receive()
                    if opcode == 2:
                        counters.append(parse_frame_message(payload)["counter"])
                seen.append(counters)
            self.assertTrue(all(c == sorted(c) and len(set(c)) == 4 for c in seen), seen)
        finally:
            a.close()
            b.close()
        wait_for(lambda: v.get("/api/stats")[1]["viewers"] == 0, 30, "viewers gone")

    def test_save_writes_pictures_into_out_only(self):
        v = self.viewer
        status, first = v.post("/api/save", {})
        self.assertEqual(status, 200, first)
        self.assertEqual(first["files"], ["frame-%d-distance.png" % first["frameCounter"],
                                          "frame-%d-amplitude.png" % first["frameCounter"]])  # mode 1 has no X/Y/Z
        status, named = v.post("/api/save", {"name": "desk_1"})
        self.assertEqual((status, named["files"]), (200, ["desk_1-distance.png", "desk_1-amplitude.png"]))
        status, again = v.post("/api/save", {"name": "desk_1"})
        self.assertEqual(status, 409)
        self.assertIn("exist", again["error"])
        if not vc.WINDOWS:  # a program under wine sees this host's links as the files they name
            self.check_links_are_not_written_through()
        for name in first["files"] + named["files"]:
            with open(os.path.join(v.out_dir, name), "rb") as f:
                self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n", name)
        for name in first["files"] + named["files"]:
            os.remove(os.path.join(v.out_dir, name))

    def check_links_are_not_written_through(self):
        # A link in --out, even one to nowhere, is never written through.
        v = self.viewer
        outside = os.path.join(tempfile.mkdtemp(prefix="vyo-outside-"), "written.png")
        os.symlink(outside, os.path.join(v.out_dir, "link-distance.png"))
        self.assertEqual(v.post("/api/save", {"name": "link"})[0], 409)
        self.assertFalse(os.path.exists(outside))
        os.remove(os.path.join(v.out_dir, "link-distance.png"))
        os.rmdir(os.path.dirname(outside))


class NetCameraViewerTest(unittest.TestCase):
    """The viewer of a camera in another process (`vyo sim net`), whose
    registers outlive the viewer."""

    def setUp(self):
        # Memory is measured here; under AddressSanitizer freed blocks wait
        # in a quarantine that would count as growth.
        env = dict(os.environ)
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0"
        self.data_port = free_udp_port()
        self.sim = subprocess.Popen([*VYO, "sim", "net", "--data", "127.0.0.1:%d" % self.data_port],
                                    stdout=subprocess.PIPE, text=True)
        m = re.search(r"TCP control port (\d+)", self.sim.stdout.readline())
        assert m
        self.conn = ["--tcp", "127.0.0.1:%s" % m.group(1)]
        self.viewer = Viewer(*self.conn, "--data", "127.0.0.1:%d" % self.data_port, env=env)

    def tearDown(self):
        self.viewer.close()
        self.sim.terminate()
        self.sim.wait(10)
        self.sim.stdout.close()

    def reg(self, address):
        out = run(*self.conn, "reg", "read", address).stdout
        return int(re.match(r"0x[0-9A-F]+ = (\d+)", out).group(1))

    def test_settings_from_the_page_reach_the_camera(self):
        v = self.viewer
        status, s = v.post("/api/settings", {"integrationTime": 1234, "frameRate": 15, "frameMode": 3})
        self.assertEqual(status, 200, s)
        self.assertEqual((s["integrationTime"], s["frameRate"], s["frameMode"]), (1234, 15, 3))
        # Frames already on their way may still be of mode 1.
        got = frames(v, 50, until=lambda f: {4, 8, 16} <= {c["id"] for c in f["channels"]})
        self.assertTrue({4, 8, 16} <= {c["id"] for c in got[-1]["channels"]}, "mode 3 brings X, Y, Z")
        assert_stopped_cleanly(self, v)
        self.assertEqual(self.reg("0x0005"), 1234)
        self.assertEqual(self.reg("0x000A"), 15)
        self.assertEqual(self.reg("0x0004") & 0x07F8, 0x018)

    def test_recording_plays_back_like_vyo_record(self):
        v = self.viewer
        status, started = v.post("/api/record", {"action": "start", "name": "walk"})
        self.assertEqual(status, 200, started)
        self.assertEqual(started["recording"]["file"], "walk.vyo")
        self.assertEqual(v.post("/api/record", {"action": "start"})[0], 409)  # one at a time
        wait_for(lambda: (v.get("/api/stats")[1]["recording"] or {}).get("frames", 0) >= 5, 30, "frames recorded")
        status, stopped = v.post("/api/record", {"action": "stop"})
        self.assertEqual(status, 200, stopped)
        n = stopped["stopped"]["frames"]
        self.assertGreaterEqual(n, 5)
        self.assertEqual(stopped["stopped"]["dropped"], 0)
        path = os.path.join(v.out_dir, "walk.vyo")
        self.assertEqual(os.path.getsize(path), stopped["stopped"]["bytes"])
        played = run("play", path)
        self.assertEqual(len(re.findall(r"^frame \d+: counter", played.stdout, re.M)), n)
        self.assertEqual(v.post("/api/record", {"action": "start", "name": "walk.vyo"})[0], 409)  # never overwritten

    def test_a_stalled_client_costs_the_stream_nothing(self):
        v = self.viewer
        # Under wine every socket call costs far more: a slower stream there.
        rate, more = (25, 100) if vc.WINDOWS else (100, 200)
        self.assertEqual(v.post("/api/settings", {"frameRate": rate})[0], 200)
        # A client that completes the handshake and then never reads.
        stalled = WebSocket(v.host, v.port, "/ws?token=" + v.token)
        stalled.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        try:
            self.assertEqual(stalled.status, 101)
            wait_for(lambda: v.get("/api/stats")[1]["framesDropped"] > 50, 60, "frames dropped for the stalled client")
            s1, rss1, t1 = v.get("/api/stats")[1], rss_kib(v.process.pid), time.monotonic()
            live = frames(v, 20)
            self.assertEqual(len(live), 20, "another client is served meanwhile")
            wait_for(lambda: v.get("/api/stats")[1]["received"] >= s1["received"] + more, 60, "more frames")
            s2, rss2, t2 = v.get("/api/stats")[1], rss_kib(v.process.pid), time.monotonic()
        finally:
            stalled.sock.close()
        rate = (s2["received"] - s1["received"]) / (t2 - t1)
        print("stalled client: %.0f frames/s received, %d dropped, RSS %d -> %d KiB"
              % (rate, s2["framesDropped"], rss1, rss2))
        self.assertGreater(s2["framesDropped"], s1["framesDropped"])
        # Frames lost on the way (a loaded host can drop datagrams) stay rare:
        # the stalled client holds nothing up. (Under wine `vyo stream` alone
        # loses a third of this stream, so there the loss says nothing.)
        if not vc.WINDOWS:
            self.assertLess(s2["missed"] - s1["missed"], (s2["received"] - s1["received"]) // 20)
        # Every frame is ~77 KB: keeping 100 of them would be over 7 MB.
        self.assertLess(rss2 - rss1, 6 * 1024)

    @unittest.skipIf(vc.WINDOWS, CTRL_C)
    def test_ctrl_c_stops_cleanly_and_completes_a_recording(self):
        v = self.viewer
        ws = WebSocket(v.host, v.port, "/ws?token=" + v.token)
        self.assertEqual(v.post("/api/record", {"action": "start"})[0], 200)
        wait_for(lambda: (v.get("/api/stats")[1]["recording"] or {}).get("frames", 0) >= 3, 30, "frames recorded")
        start = time.monotonic()
        self.assertEqual(v.stop(), 0)
        self.assertLess(time.monotonic() - start, 15)
        ws.close()
        self.assertIn("recording stopped", v.stderr())
        self.assertIn("viewer stopped", v.stderr())
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection((v.host, v.port), timeout=5).close()
        played = run("play", os.path.join(v.out_dir, "recording-1.vyo"))
        self.assertGreaterEqual(len(re.findall(r"^frame \d+:", played.stdout, re.M)), 3)


class UsbViewerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.viewer = Viewer("--sim", "usb", "--frame-mode", "6")

    @classmethod
    def tearDownClass(cls):
        cls.viewer.stop()
        cls.viewer.close()

    def test_frames_settings_and_filter(self):
        v = self.viewer
        status, info = v.get("/api/info")
        self.assertEqual((status, info["camera"]["kind"], info["hasFilter"]), (200, "usb", True))
        f = frames(v, 3)[-1]
        self.assertEqual(f["flags"], 0)
        stats = v.get("/api/stats")[1]
        self.assertGreaterEqual(stats["library"]["framesDelivered"], stats["received"])
        self.assertEqual(stats["library"]["datagramsReceived"], 0)  # no datagrams over USB
        ids = {c["id"]: c for c in f["channels"]}
        self.assertTrue({4, 8, 16} <= set(ids), ids.keys())
        self.assertEqual((ids[16]["format"], ids[16]["unit"]), (0x34, 1))  # Float32 metres
        status, s = v.post("/api/settings", {"filter": True, "filterWindow": 5, "integrationTime": 900})
        self.assertEqual(status, 200, s)
        self.assertEqual((s["filter"], s["filterWindow"], s["integrationTime"], s["frameMode"]), (True, 5, 900, 6))
        for body, words in (({"filterWindow": 4}, "3, 5 or 7"), ({"filterWindow": 9}, "from 3 to 7"),
                            ({"filter": 1}, "true or false"), ({"frameMode": 5}, "not one of")):
            status, answer = v.post("/api/settings", body)
            self.assertEqual(status, 400, body)
            self.assertIn(words, answer["error"], body)
        self.assertEqual(v.get("/api/settings")[1], s)
        status, saved = v.post("/api/save", {"name": "usb"})
        self.assertEqual((status, saved["files"]), (200, ["usb-distance.png", "usb-amplitude.png", "usb-points.ply"]))
        # The point cloud as `grab --ply` writes it: with each point's amplitude.
        with open(os.path.join(v.out_dir, "usb-points.ply"), "rb") as f:
            header = f.read(400).split(b"end_header\n")[0].decode()
        self.assertIn("property float x\nproperty float y\nproperty float z\nproperty float amplitude\n", header)

    def test_a_usb_recording_plays_back(self):
        # Recorded with VyoNet's serialization, loaded beside VyoUsb.
        v = self.viewer
        self.assertEqual(v.post("/api/record", {"action": "start", "name": "usb-take"})[0], 200)
        wait_for(lambda: (v.get("/api/stats")[1]["recording"] or {}).get("frames", 0) >= 3, 30, "frames recorded")
        status, stopped = v.post("/api/record", {"action": "stop"})
        self.assertEqual(status, 200, stopped)
        played = run("play", os.path.join(v.out_dir, "usb-take.vyo"))
        self.assertEqual(len(re.findall(r"^frame \d+: counter", played.stdout, re.M)), stopped["stopped"]["frames"])


@unittest.skipUnless(vc.find_browser(), "no Chromium installed (Debian package chromium)")
class BrowserTest(unittest.TestCase):
    """The page in headless Chromium draws live frames on both simulators."""

    def check_page(self, name, *args):
        viewer = Viewer(*args)
        try:
            browser = vc.browser_or_skip(self)
            try:
                browser.call("Page.navigate", url=viewer.url)
                # Until the page has loaded, the counter is not there yet.
                drawn = lambda: int(browser.evaluate(
                    "(document.getElementById('drawn-frames') || {}).textContent") or 0)
                first = wait_for(lambda: drawn() >= 5 and drawn(), 60, "frames drawn by the page")
                wait_for(lambda: drawn() >= first + 5, 60, "the drawn-frame counter advancing")
                points = int(browser.evaluate("document.body.dataset.points"))
                self.assertGreater(points, 1000, "the point cloud has points")
                # At the first view the cloud fits its canvas: the points the page placed it by all project inside.
                inside = browser.evaluate(
                    "(() => { const c = document.getElementById('cloud');"
                    " const m = cloudMatrix(c.clientWidth / c.clientHeight); let n = 0;"
                    " for (const [x, y, z] of cloud.sample) {"
                    "   const v = [0, 1, 2, 3].map((r) => m[r] * x + m[4 + r] * y + m[8 + r] * z + m[12 + r]);"
                    "   if (v[3] > 0 && Math.abs(v[0]) <= v[3] && Math.abs(v[1]) <= v[3]) n++; }"
                    " return n / cloud.sample.length; })()")
                self.assertGreaterEqual(inside, 0.98)
                # The panel lists the counters the camera's library keeps, and only those.
                shown = browser.evaluate("[...document.querySelectorAll('table.stats tr')]"
                                         ".filter((r) => !r.hidden).map((r) => r.cells[0].textContent)")
                usb = "usb" in args
                for label, library in (("failed decoding", None), ("failed transfers", "usb"),
                                       ("incomplete (lost datagrams)", "ethernet"), ("dropped by the queue", "ethernet"),
                                       ("datagrams", "ethernet")):
                    self.assertEqual(label in shown, library in (None, "usb" if usb else "ethernet"), (label, shown))
                # Amplitudes in the grey of the tool's pictures of the same scene. Both scenes move (the USB
                # ball comes round every 80 frames, its median grey drifting by about half a level a frame),
                # so the page's frame is one of the positions that 80 frames of the tool's show: its median
                # lies within a few levels of theirs (the old, different mapping was 50 levels off).
                page_grey = browser.evaluate(
                    "(() => { const c = document.getElementById('amplitude');"
                    " const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data; const g = [];"
                    " for (let i = 0; i < d.length; i += 4) g.push(d[i]); g.sort((a, b) => a - b);"
                    " return g[g.length >> 1]; })()")
                medians = []
                with tempfile.TemporaryDirectory() as d:
                    run(*args, "grab", "-n", "80", "--png", "--out", d)
                    pictures = sorted(f for f in os.listdir(d) if f.startswith("amplitude-"))
                    for name in pictures[::2]:
                        with open(os.path.join(d, name), "rb") as f:
                            _, _, rows = vc.read_png_pixels(f.read())
                        grey = sorted(p[0] for row in rows for p in row)
                        medians.append(grey[len(grey) // 2])
                self.assertEqual(len(pictures), 80)
                self.assertTrue(min(medians) - 4 <= page_grey <= max(medians) + 4,
                                (page_grey, min(medians), max(medians)))
                self.assertEqual(browser.evaluate("document.getElementById('message').textContent"), "")
                # The statistics panel shows the library's counters once stats were polled.
                delivered = wait_for(lambda: re.match(r"^\d+$", browser.evaluate(
                    "document.getElementById('lib-delivered').textContent")), 30, "the library's counters shown")
                self.assertGreater(int(delivered.group(0)), 0)
                readback = browser.evaluate("document.getElementById('rb-integrationTime').textContent")
                self.assertRegex(readback, r"^camera: \d+$")
                labels = [browser.evaluate("document.getElementById('%s').textContent" % i)
                          for i in ("scale-low", "scale-high")]
                self.assertTrue(all(re.match(r"^\d+\.\d+ m$", l) for l in labels), labels)
                # Pointing at the middle of the distance picture reads that pixel out.
                box = browser.evaluate("(() => { const r = document.getElementById('depth')"
                                       ".getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]; })()")
                browser.call("Input.dispatchMouseEvent", type="mouseMoved", x=box[0], y=box[1])
                hover = wait_for(lambda: browser.evaluate("document.getElementById('hover').textContent")
                                 .startswith("pixel") and browser.evaluate("document.getElementById('hover').textContent"),
                                 30, "the hover readout")
                self.assertRegex(hover, r"^pixel (79|80), (59|60) · distance \d+\.\d{3} m · amplitude \d+")
                # A control of the page goes through the library and shows the value read back.
                browser.evaluate("(() => { const i = document.getElementById('set-integrationTime');"
                                 " i.value = '1500'; i.dispatchEvent(new Event('change')); })()")
                wait_for(lambda: browser.evaluate("document.getElementById('rb-integrationTime').textContent")
                         == "camera: 1500", 30, "the integration time read back")
                self.assertEqual(viewer.get("/api/settings")[1]["integrationTime"], 1500)
                browser.evaluate("document.getElementById('save').click()")
                saved = wait_for(lambda: browser.evaluate("document.getElementById('message').textContent")
                                 .startswith("saved frame") and os.listdir(viewer.out_dir), 30, "a frame saved")
                self.assertTrue(any(n.endswith("-points.ply") for n in saved), saved)
                # Blank is one or two colours. The Ethernet scene's amplitudes come out in 20 or 21 grey levels,
                # in the tool's picture as on the page: the dark patch sets the low end, the box the high end.
                for selector, least in (("#depth", 50), ("#amplitude", 8), ("#cloud", 20)):
                    shot = browser.screenshot(selector)
                    width, height, rows = vc.read_png_pixels(shot)
                    colours = {p for row in rows for p in row}
                    self.assertGreater(len(colours), least, "%s is not blank" % selector)
                out = os.environ.get("VYO_VIEW_SCREENSHOTS")
                if out:
                    os.makedirs(out, exist_ok=True)
                    import base64
                    page = browser.call("Page.captureScreenshot", format="png")
                    with open(os.path.join(out, "view-%s.png" % name), "wb") as f:
                        f.write(base64.b64decode(page["data"]))
            finally:
                browser.close()
            assert_stopped_cleanly(self, viewer)
        finally:
            viewer.close()

    def test_usb_phase_and_raw_modes_show_as_images(self):
        for mode, shows in (("7", "phase image 0"), ("8", "raw image")):
            viewer = Viewer("--sim", "usb", "--frame-mode", mode)
            try:
                browser = vc.browser_or_skip(self)
                try:
                    browser.call("Page.navigate", url=viewer.url)
                    wait_for(lambda: int(browser.evaluate(
                        "(document.getElementById('drawn-frames') || {}).textContent") or 0) >= 3, 60,
                        "frames drawn by the page")
                    self.assertEqual(browser.evaluate("document.body.dataset.depthShows"), shows, mode)
                    self.assertIn(shows, browser.evaluate("document.getElementById('depth-note').textContent"))
                    width, height, rows = vc.read_png_pixels(browser.screenshot("#depth"))
                    self.assertGreater(len({p for row in rows for p in row}), 20, "the %s is drawn" % shows)
                finally:
                    browser.close()
                assert_stopped_cleanly(self, viewer)
            finally:
                viewer.close()

    def test_ethernet_simulator(self):
        self.check_page("net", "--frame-mode", "3")

    def test_usb_simulator(self):
        self.check_page("usb", "--sim", "usb", "--frame-mode", "6", "--filter")


if __name__ == "__main__":
    unittest.main()
