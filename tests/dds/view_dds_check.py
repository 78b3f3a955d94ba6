"""Run inside the viewer's network namespace: asks `vyo view --dds` at URL
(with its token) until frames have come, then checks that it is read-only and
saves what it shows. Prints one line; exit status 0 when every check held."""
import http.client
import json
import re
import sys
import time

url = sys.argv[1]
m = re.match(r"http://([\d.]+):(\d+)/\?token=([0-9a-f]+)", url)
host, port, token = m.group(1), int(m.group(2)), m.group(3)


def request(method, path, body=None):
    conn = http.client.HTTPConnection(host, port, timeout=30)
    conn.request(method, path, body=json.dumps(body) if body is not None else None, headers={"X-Vyo-Token": token})
    r = conn.getresponse()
    data = json.loads(r.read().decode())
    conn.close()
    return r.status, data


problems = []
end = time.monotonic() + 90
stats = {}
while time.monotonic() < end:
    stats = request("GET", "/api/stats")[1]
    if stats.get("received", 0) >= 10:
        break
    time.sleep(0.2)
if stats.get("received", 0) < 10:
    problems.append("frames received: %s" % stats)
status, info = request("GET", "/api/info")
if not (status == 200 and info.get("readOnly") is True and info["camera"]["kind"] == "dds"):
    problems.append("info: %s" % info)
status, answer = request("POST", "/api/settings", {"frameRate": 5})
if status != 409:
    problems.append("a setting was not refused: %d %s" % (status, answer))
status, saved = request("POST", "/api/save", {"name": "dds"})
if status != 200 or sorted(saved.get("files", [])) != ["dds-amplitude.png", "dds-distance.png", "dds-points.ply"]:
    problems.append("save: %d %s" % (status, saved))
print("view check: " + ("; ".join(problems) if problems else "ok, %d frames" % stats.get("received", 0)))
sys.exit(1 if problems else 0)
