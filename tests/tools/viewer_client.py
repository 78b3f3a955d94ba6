"""Clients for testing `vyo view`: the running viewer, a small WebSocket
client (frames, and the browser's DevTools protocol), and a PNG reader for
screenshots. Standard library only."""
import base64
import http.client
import json
import os
import re
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time
import zlib

# VYO_RUNNER runs a program of another platform (wine for the Windows build).
VYO = shlex.split(os.environ.get("VYO_RUNNER", "")) + [os.environ.get("VYO_TOOL", "vyo")]
WINDOWS = VYO[-1].endswith(".exe")


def wait_for(condition, timeout, what, interval=0.05):
    """Polls condition() until it returns a true value; fails naming `what`."""
    end = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError("timed out after %g s waiting for %s" % (timeout, what))
        time.sleep(interval)


class Viewer:
    """`vyo view --port 0` running in the background; the URL it printed."""

    def __init__(self, *args, out_dir=None, env=None, view_args=()):
        self.out_dir = out_dir or tempfile.mkdtemp(prefix="vyo-view-")
        self.stderr_file = tempfile.TemporaryFile(mode="w+")
        self.process = subprocess.Popen([*VYO, *args, "view", "--port", "0", "--out", self.out_dir, *view_args],
                                        stdout=subprocess.PIPE, stderr=self.stderr_file, text=True,
                                        env=env)
        line = self.process.stdout.readline()  # the first line is the URL
        match = re.search(r"(http://([\d.]+):(\d+)/\?token=([0-9a-f]+))", line)
        if not match:
            self.process.kill()
            self.process.wait()
            raise AssertionError("vyo view printed no URL: %r %s" % (line, self.stderr()))
        self.url, self.host, self.port, self.token = match.group(1), match.group(2), int(match.group(3)), match.group(4)

    def stderr(self):
        self.stderr_file.seek(0)
        return self.stderr_file.read()

    def request(self, method, path, body=None, token=True, headers=None):
        """(status, parsed JSON or text) of one HTTP request."""
        conn = http.client.HTTPConnection(self.host, self.port, timeout=30)
        h = dict(headers or {})
        if token:
            h["X-Vyo-Token"] = self.token if token is True else token
        if body is not None and not isinstance(body, (bytes, str)):
            body = json.dumps(body)
        conn.request(method, path, body=body, headers=h)
        r = conn.getresponse()
        data = r.read().decode("utf-8", "replace")
        conn.close()
        if r.getheader("Content-Type", "").startswith("application/json"):
            return r.status, json.loads(data)
        return r.status, data

    def get(self, path, **kw):
        return self.request("GET", path, **kw)

    def post(self, path, body, **kw):
        return self.request("POST", path, body=body, **kw)

    def stop(self, timeout=30):
        """Ctrl-C, as a user stops it; returns the exit status. Under wine a
        signal reaches no console handler, so the program is ended instead
        (and None returned)."""
        if WINDOWS:
            self.process.terminate()
            self.process.wait(timeout=timeout)
            self.process.stdout.close()
            return None
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
        try:
            return self.process.wait(timeout=timeout)
        finally:
            self.process.stdout.close()

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        if not self.process.stdout.closed:
            self.process.stdout.close()
        self.stderr_file.close()
        shutil.rmtree(self.out_dir, ignore_errors=True)


class WebSocket:
    """A minimal client side of RFC 6455: handshake, masked sends, frames."""

    def __init__(self, host, port, path, headers=None, timeout=30):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        lines = ["GET %s HTTP/1.1" % path, "Host: %s:%d" % (host, port), "Upgrade: websocket",
                 "Connection: Upgrade", "Sec-WebSocket-Key: " + key, "Sec-WebSocket-Version: 13"]
        lines += ["%s: %s" % kv for kv in (headers or {}).items()]
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(4096)
            if not chunk:
                break
            head += chunk
        header, _, self.buffer = head.partition(b"\r\n\r\n")
        self.status = int(header.split(b" ")[1]) if header.startswith(b"HTTP/") else 0

    def _read(self, n):
        while len(self.buffer) < n:
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise ConnectionError("closed")
            self.buffer += chunk
        data, self.buffer = self.buffer[:n], self.buffer[n:]
        return data

    def receive(self):
        """(opcode, payload) of the next whole message; answers pings."""
        message, opcode = b"", None
        while True:
            b0, b1 = self._read(2)
            length = b1 & 0x7F
            if length == 126:
                length = struct.unpack(">H", self._read(2))[0]
            elif length == 127:
                length = struct.unpack(">Q", self._read(8))[0]
            payload = self._read(length)
            op = b0 & 0x0F
            if op == 9:
                self.send(payload, opcode=10)
                continue
            if op in (1, 2, 8):
                opcode = op
            message += payload
            if b0 & 0x80:
                return opcode, message

    def send(self, payload, opcode=1):
        if isinstance(payload, str):
            payload = payload.encode()
        mask = os.urandom(4)
        n = len(payload)
        head = bytes([0x80 | opcode])
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 65536:
            head += bytes([0x80 | 126]) + struct.pack(">H", n)
        else:
            head += bytes([0x80 | 127]) + struct.pack(">Q", n)
        self.sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def close(self):
        try:
            self.send(b"\x03\xe8", opcode=8)
        except OSError:
            pass
        self.sock.close()


def parse_frame_message(data):
    """The header and channels of one frame message of the viewer."""
    assert data[:4] == b"VYOF", data[:4]
    version, header_size, counter, stamp, width, height, count, flags, sequence = struct.unpack_from(
        "<HHIIHHHHI", data, 4)
    channels = []
    for i in range(count):
        cid, fmt, unit, w, h, offset, length = struct.unpack_from("<IIIHHII", data, header_size + 24 * i)
        channels.append({"id": cid, "format": fmt, "unit": unit, "width": w, "height": h,
                         "data": data[offset:offset + length]})
    return {"version": version, "counter": counter, "timeStamp": stamp, "width": width, "height": height,
            "flags": flags, "sequence": sequence, "channels": channels}


def read_png_pixels(data):
    """(width, height, rows of RGB tuples) of an 8-bit grey, RGB or RGBA PNG."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat = 8, b""
    width = height = colour = None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            assert depth == 8 and colour in (0, 2, 6), (depth, colour)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    bpp = {0: 1, 2: 3, 6: 4}[colour]
    stride = width * bpp
    rows, prev, i = [], bytearray(stride), 0
    for _ in range(height):
        filt, line = raw[i], bytearray(raw[i + 1:i + 1 + stride])
        i += 1 + stride
        for x in range(stride):
            a = line[x - bpp] if x >= bpp else 0
            b = prev[x]
            c = prev[x - bpp] if x >= bpp else 0
            if filt == 1:
                line[x] = (line[x] + a) & 0xFF
            elif filt == 2:
                line[x] = (line[x] + b) & 0xFF
            elif filt == 3:
                line[x] = (line[x] + (a + b) // 2) & 0xFF
            elif filt == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        rows.append([tuple(line[x:x + 3]) if bpp > 1 else (line[x],) * 3 for x in range(0, stride, bpp)])
        prev = line
    return width, height, rows


def find_browser():
    for name in ("chromium", "chromium-browser", "google-chrome"):
        path = shutil.which(name)
        if path:
            return path
    return None


def browser_or_skip(test):
    """A started Browser, or the test skipped with the reason it cannot start here."""
    try:
        return Browser(find_browser())
    except (AssertionError, OSError) as e:
        test.skipTest("the browser cannot start here: %s" % e)


class Browser:
    """Headless Chromium with a fresh profile, driven over the DevTools protocol."""

    def __init__(self, executable):
        self.profile = tempfile.mkdtemp(prefix="vyo-chromium-")
        args = [executable, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--use-angle=swiftshader", "--enable-unsafe-swiftshader", "--window-size=1280,1000",
                "--user-data-dir=" + self.profile, "--remote-debugging-port=0", "about:blank"]
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            args.insert(1, "--no-sandbox")  # the sandbox refuses to run as root
        # The browser's own temporary files go into the profile, which close() removes.
        env = dict(os.environ, TMPDIR=self.profile)
        # A session of its own: the browser's helper processes outlive it and
        # may still write into the profile, so close() ends them all first.
        self.process = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env,
                                        start_new_session=hasattr(os, "killpg"))
        port_file = os.path.join(self.profile, "DevToolsActivePort")
        def port_line():
            if not os.path.exists(port_file):
                return None
            with open(port_file) as f:
                first = f.read().split("\n")
            return first[0] if len(first) > 1 and first[0] else None

        try:
            self.port = int(wait_for(port_line, 60, "the browser's DevTools port"))
        except AssertionError:
            self.close_process()
            raise
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        conn.request("GET", "/json/list")
        targets = json.loads(conn.getresponse().read())
        conn.close()
        page = next(t for t in targets if t["type"] == "page")
        path = page["webSocketDebuggerUrl"].split(str(self.port), 1)[1]
        self.ws = WebSocket("127.0.0.1", self.port, path)
        assert self.ws.status == 101, self.ws.status
        self.next_id = 0

    def call(self, method, **params):
        self.next_id += 1
        self.ws.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        while True:
            _, payload = self.ws.receive()
            message = json.loads(payload)
            if message.get("id") == self.next_id:
                if "error" in message:
                    raise AssertionError("%s: %s" % (method, message["error"]))
                return message["result"]

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True)
        if "exceptionDetails" in result:
            raise AssertionError("%s: %s" % (expression, result["exceptionDetails"]))
        return result["result"].get("value")

    def screenshot(self, selector):
        """PNG bytes of the element's box."""
        box = self.evaluate("(() => { const r = document.querySelector(%s).getBoundingClientRect();"
                            " return [r.x, r.y, r.width, r.height]; })()" % json.dumps(selector))
        shot = self.call("Page.captureScreenshot", format="png",
                         clip={"x": box[0], "y": box[1], "width": box[2], "height": box[3], "scale": 1})
        return base64.b64decode(shot["data"])

    def close(self):
        try:
            self.ws.close()
        except OSError:
            pass
        self.close_process()

    def close_process(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        if hasattr(os, "killpg"):
            def group_gone():
                try:
                    os.killpg(self.process.pid, signal.SIGTERM)
                    return False
                except ProcessLookupError:
                    return True
            try:
                wait_for(group_gone, 30, "the browser's helper processes to end")
            except AssertionError:
                os.killpg(self.process.pid, signal.SIGKILL)
        shutil.rmtree(self.profile, ignore_errors=True)
