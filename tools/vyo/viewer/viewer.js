// vyo view: frames arrive as binary WebSocket messages (see view_frames.h in
// the tool's source for the layout); settings, statistics, save and record go
// through the JSON API, each request carrying the token of the page's URL.
'use strict';

const token = new URLSearchParams(location.search).get('token') || '';
const $ = (id) => document.getElementById(id);

const CHANNEL = { distance: 1, amplitude: 2, x: 4, y: 8, z: 16 };
const FORMAT = { 0x12: Uint16Array, 0x14: Uint32Array, 0x22: Int16Array, 0x34: Float32Array, 0x42: Uint16Array };
const UNIT_MILLIMETRE = 3, UNIT_METRE = 1;

// ---- the API -----------------------------------------------------------

async function api(path, body) {
  const init = { headers: { 'X-Vyo-Token': token }, cache: 'no-store' };
  if (body !== undefined) {
    init.method = 'POST';
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const response = await fetch(path, init);
  let answer;
  try { answer = await response.json(); } catch (e) { answer = { error: 'HTTP ' + response.status }; }
  if (!response.ok) {
    const err = new Error(answer.error || ('HTTP ' + response.status));
    err.answer = answer;
    throw err;
  }
  return answer;
}

function say(text, isError) {
  const m = $('message');
  m.textContent = text;
  m.className = 'message' + (isError ? ' error' : '');
}

// ---- frames --------------------------------------------------------------

function parseFrame(buffer) {
  const dv = new DataView(buffer);
  if (buffer.byteLength < 32 || dv.getUint32(0, false) !== 0x56594f46) throw new Error('not a frame message');
  const frame = {
    counter: dv.getUint32(8, true), timeStamp: dv.getUint32(12, true),
    width: dv.getUint16(16, true), height: dv.getUint16(18, true),
    sequence: dv.getUint32(24, true), channels: [],
  };
  const count = dv.getUint16(20, true);
  for (let i = 0; i < count; i++) {
    const at = 32 + 24 * i;
    const c = {
      id: dv.getUint32(at, true), format: dv.getUint32(at + 4, true), unit: dv.getUint32(at + 8, true),
      width: dv.getUint16(at + 12, true), height: dv.getUint16(at + 14, true),
    };
    const offset = dv.getUint32(at + 16, true), length = dv.getUint32(at + 20, true);
    const Type = FORMAT[c.format];
    if (Type && length > 0) c.values = new Type(buffer, offset, length / Type.BYTES_PER_ELEMENT);
    frame.channels.push(c);
  }
  return frame;
}

function channel(frame, id) { return frame.channels.find((c) => c.id === id && c.values); }
function metres(c) { return c.unit === UNIT_MILLIMETRE ? 0.001 : 1; }

// Distances in metres per pixel: the distance channel, or the length of
// (X, Y, Z) for frames of coordinates only. Invalid pixels are NaN.
function distances(frame) {
  const d = channel(frame, CHANNEL.distance);
  const n = (c) => c.width * c.height;
  if (d) {
    const out = new Float32Array(n(d)), s = metres(d);
    for (let i = 0; i < out.length; i++) { const v = d.values[i] * s; out[i] = v > 0 && isFinite(v) ? v : NaN; }
    return { values: out, width: d.width, height: d.height, fromXyz: false };
  }
  const xyz = coordinates(frame);
  if (!xyz) return null;
  const out = new Float32Array(xyz.count);
  for (let i = 0; i < xyz.count; i++) {
    const x = xyz.x[i], y = xyz.y[i], z = xyz.z[i];
    const v = Math.sqrt(x * x + y * y + z * z);
    out[i] = v > 0 && isFinite(v) ? v : NaN;
  }
  return { values: out, width: xyz.width, height: xyz.height, fromXyz: true };
}

function coordinates(frame) {
  const x = channel(frame, CHANNEL.x), y = channel(frame, CHANNEL.y), z = channel(frame, CHANNEL.z);
  if (!x || !y || !z || x.width !== z.width || x.height !== z.height) return null;
  const s = metres(x), count = x.width * x.height;
  const scaled = (c) => { const o = new Float32Array(count); for (let i = 0; i < count; i++) o[i] = c.values[i] * s; return o; };
  return { x: scaled(x), y: scaled(y), z: scaled(z), count, width: x.width, height: x.height };
}

// Low and high percentiles of the finite values, from at most ~20000 samples.
function range(values, lowShare, highShare) {
  const step = Math.max(1, Math.floor(values.length / 20000));
  const sample = [];
  for (let i = 0; i < values.length; i += step) if (isFinite(values[i])) sample.push(values[i]);
  if (sample.length === 0) return null;
  sample.sort((a, b) => a - b);
  const at = (p) => sample[Math.min(sample.length - 1, Math.floor(p * (sample.length - 1)))];
  let lo = at(lowShare), hi = at(highShare);
  if (!(hi > lo)) hi = lo + 1e-3;
  return { lo, hi };
}

// Near to far: deep blue, cyan, green, yellow, red (the tool's PNG colours).
const STOPS = [[0.19, 0.07, 0.47], [0.10, 0.40, 0.90], [0.10, 0.80, 0.80], [0.35, 0.85, 0.25], [0.98, 0.80, 0.15], [0.80, 0.10, 0.10]];
function depthColour(t, out, at) {
  t = Math.min(1, Math.max(0, t)) * (STOPS.length - 1);
  const i = Math.min(Math.floor(t), STOPS.length - 2), f = t - i;
  for (let k = 0; k < 3; k++) out[at + k] = 255 * (STOPS[i][k] * (1 - f) + STOPS[i + 1][k] * f);
}

function fitCanvas(canvas, width, height) {
  if (canvas.width !== width || canvas.height !== height) { canvas.width = width; canvas.height = height; }
}

// An image into its canvas: each pixel painted by paint(t, px, at), t its
// place between the lowShare and highShare points of the image's values.
// Pixels without a finite value, and every pixel of an image without one,
// stay black. Returns the range, or null.
function drawImage(canvasId, image, lowShare, highShare, paint) {
  const canvas = $(canvasId);
  fitCanvas(canvas, image.width, image.height);
  const ctx = canvas.getContext('2d');
  const out = ctx.createImageData(image.width, image.height);
  const r = range(image.values, lowShare, highShare);
  const px = out.data;
  for (let i = 0; i < image.width * image.height; i++) {
    const v = image.values[i];
    if (r && isFinite(v)) paint((v - r.lo) / (r.hi - r.lo), px, 4 * i);
    px[4 * i + 3] = 255;
  }
  ctx.putImageData(out, 0, 0);
  return r;
}

function greyLevel(t, out, at) {
  out[at] = out[at + 1] = out[at + 2] = 255 * Math.min(1, Math.max(0, t));
}

function drawDepth(d) {
  const r = drawImage('depth', d, 0.02, 0.98, depthColour);
  const fmt = (v) => v.toFixed(v < 10 ? 2 : 1) + ' m';
  $('scale-low').textContent = r ? fmt(r.lo) : '–';
  $('scale-mid').textContent = r ? fmt((r.lo + r.hi) / 2) : '–';
  $('scale-high').textContent = r ? fmt(r.hi) : '–';
  $('depth-note').textContent = d.fromXyz ? '(length of X, Y, Z)' : '';
  return r;
}

// Amplitudes as the tool's PNG shows them: grey from the 1st to the 99th
// percentile on a square-root curve, which shows dim surfaces too.
const AMPLITUDE_LOW = 0.01, AMPLITUDE_HIGH = 0.99;
function amplitudeLevel(t) { return Math.sqrt(Math.min(1, Math.max(0, t))); }
function amplitudeGrey(t, out, at) { greyLevel(amplitudeLevel(t), out, at); }
function drawAmplitude(a) { return drawImage('amplitude', a, AMPLITUDE_LOW, AMPLITUDE_HIGH, amplitudeGrey); }

// Frame modes without distances (the USB camera's phase and raw modes) still
// hold 16-bit images worth seeing: the first of them takes the distance panel.
const IMAGE_CHANNELS = [[0x80, 'phase image 0'], [0x4000, 'raw phase image'], [0x8000, 'raw image']];

function firstImage(frame) {
  for (const [id, name] of IMAGE_CHANNELS) {
    const c = channel(frame, id);
    if (c) return { image: { values: c.values, width: c.width, height: c.height }, name };
  }
  return null;
}

function drawInsteadOfDepth(frame) {
  const shown = firstImage(frame);
  if (!shown) {
    blank('depth', 'depth-note', '(this frame mode has no distances)');
    return '';
  }
  drawImage('depth', shown.image, 0, 0.98, greyLevel);
  for (const id of ['scale-low', 'scale-mid', 'scale-high']) $(id).textContent = '–';
  $('depth-note').textContent = '(no distances in this frame mode: ' + shown.name + ', grey)';
  return shown.name;
}

function blank(canvasId, noteId, text) {
  const canvas = $(canvasId);
  canvas.getContext('2d').clearRect(0, 0, canvas.width, canvas.height);
  $(noteId).textContent = text;
}

// ---- point cloud (WebGL) ---------------------------------------------------

const cloud = {
  gl: null, program: null, positions: null, colours: null, count: 0,
  yaw: 0, pitch: 0, distance: 3, target: [0, 0, 1.5], pan: [0, 0], placed: false,
};

function initCloud() {
  const canvas = $('cloud');
  const gl = canvas.getContext('webgl', { preserveDrawingBuffer: true, antialias: false });
  if (!gl) { $('cloud-note').textContent = 'this browser has no WebGL: no point cloud'; return; }
  const vs = `attribute vec3 position; attribute vec3 colour; uniform mat4 mvp; uniform float size; varying vec3 c;
    void main() { gl_Position = mvp * vec4(position, 1.0); gl_PointSize = size; c = colour; }`;
  const fs = `precision mediump float; varying vec3 c; void main() { gl_FragColor = vec4(c, 1.0); }`;
  const compile = (type, text) => {
    const s = gl.createShader(type);
    gl.shaderSource(s, text);
    gl.compileShader(s);
    if (!gl.getShaderParameter(s, gl.COMPILE_STATUS)) throw new Error(gl.getShaderInfoLog(s));
    return s;
  };
  const p = gl.createProgram();
  gl.attachShader(p, compile(gl.VERTEX_SHADER, vs));
  gl.attachShader(p, compile(gl.FRAGMENT_SHADER, fs));
  gl.linkProgram(p);
  cloud.gl = gl;
  cloud.program = p;
  cloud.positions = gl.createBuffer();
  cloud.colours = gl.createBuffer();
  gl.enable(gl.DEPTH_TEST);

  let drag = null;
  canvas.addEventListener('contextmenu', (e) => e.preventDefault());
  canvas.addEventListener('mousedown', (e) => { drag = { x: e.clientX, y: e.clientY, pan: e.shiftKey || e.button === 2 }; });
  window.addEventListener('mouseup', () => { drag = null; });
  window.addEventListener('mousemove', (e) => {
    if (!drag) return;
    const dx = e.clientX - drag.x, dy = e.clientY - drag.y;
    drag.x = e.clientX; drag.y = e.clientY;
    if (drag.pan) {
      const s = cloud.distance / 500;
      cloud.pan[0] += dx * s; cloud.pan[1] -= dy * s;
    } else {
      cloud.yaw += dx * 0.01;
      cloud.pitch = Math.max(-1.5, Math.min(1.5, cloud.pitch + dy * 0.01));
    }
    renderCloud();
  });
  canvas.addEventListener('wheel', (e) => {
    e.preventDefault();
    cloud.distance = Math.max(0.05, Math.min(100, cloud.distance * Math.exp(e.deltaY * 0.001)));
    renderCloud();
  }, { passive: false });
  $('cloud-reset').addEventListener('click', () => { cloud.placed = false; redrawLast(); });
  $('cloud-colour').addEventListener('change', redrawLast);
}

function multiply(a, b) {
  const o = new Float32Array(16);
  for (let c = 0; c < 4; c++) for (let r = 0; r < 4; r++) {
    let s = 0;
    for (let k = 0; k < 4; k++) s += a[k * 4 + r] * b[c * 4 + k];
    o[c * 4 + r] = s;
  }
  return o;
}

const CLOUD_FOV = 50 * Math.PI / 180; // vertical

function cloudMatrix(aspect) {
  const f = 1 / Math.tan(CLOUD_FOV / 2), near = 0.01, far = 200;
  const projection = new Float32Array([f / aspect, 0, 0, 0, 0, f, 0, 0, 0, 0, (far + near) / (near - far), -1, 0, 0, 2 * far * near / (near - far), 0]);
  const cy = Math.cos(cloud.yaw), sy = Math.sin(cloud.yaw), cp = Math.cos(cloud.pitch), sp = Math.sin(cloud.pitch);
  // Camera coordinates have Y down and Z away from the camera; the view has
  // Y up and looks down -Z, so both flip.
  const flip = new Float32Array([1, 0, 0, 0, 0, -1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1]);
  const t = cloud.target;
  const toTarget = new Float32Array([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, -t[0], -t[1], -t[2], 1]);
  const yaw = new Float32Array([cy, 0, -sy, 0, 0, 1, 0, 0, sy, 0, cy, 0, 0, 0, 0, 1]);
  const pitch = new Float32Array([1, 0, 0, 0, 0, cp, sp, 0, 0, -sp, cp, 0, 0, 0, 0, 1]);
  const back = new Float32Array([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, cloud.pan[0], cloud.pan[1], -cloud.distance, 1]);
  return multiply(projection, multiply(back, multiply(pitch, multiply(yaw, multiply(flip, toTarget)))));
}

function updateCloud(frame, dist) {
  if (!cloud.gl) return 0;
  const xyz = coordinates(frame);
  if (!xyz) {
    cloud.count = 0;
    // A recording's frame mode was chosen when it was made.
    $('cloud-note').textContent = info && info.playback
      ? 'the frames of this recording carry no X/Y/Z coordinates: record in a coordinate mode for the point cloud'
      : 'this frame mode carries no X/Y/Z coordinates: choose a coordinate mode ' +
        (info && info.camera.kind === 'usb' ? '(3, 4 or 6)' : '(3 or 4)') + ' for the point cloud';
    renderCloud();
    return 0;
  }
  $('cloud-note').textContent = '';
  const byAmplitude = $('cloud-colour').value === 'amplitude';
  const amp = channel(frame, CHANNEL.amplitude);
  const colourValues = byAmplitude && amp ? amp.values : (dist ? dist.values : null);
  const r = colourValues ? (byAmplitude && amp ? range(colourValues, AMPLITUDE_LOW, AMPLITUDE_HIGH)
    : range(colourValues, 0.02, 0.98)) : null;
  const pos = new Float32Array(xyz.count * 3), col = new Float32Array(xyz.count * 3), rgb = [0, 0, 0];
  let n = 0;
  const sample = [];
  for (let i = 0; i < xyz.count; i++) {
    const x = xyz.x[i], y = xyz.y[i], z = xyz.z[i];
    if (!isFinite(x) || !isFinite(y) || !isFinite(z) || (x === 0 && y === 0 && z === 0)) continue;
    pos[3 * n] = x; pos[3 * n + 1] = y; pos[3 * n + 2] = z;
    const v = colourValues ? colourValues[i] : NaN;
    const t = r && isFinite(v) ? (v - r.lo) / (r.hi - r.lo) : 0.5;
    if (byAmplitude && amp) { col[3 * n] = col[3 * n + 1] = col[3 * n + 2] = Math.max(0.05, amplitudeLevel(t)); }
    else { depthColour(t, rgb, 0); col[3 * n] = rgb[0] / 255; col[3 * n + 1] = rgb[1] / 255; col[3 * n + 2] = rgb[2] / 255; }
    if (n % 16 === 0) sample.push([x, y, z]);
    n++;
  }
  cloud.sample = sample;
  if (!cloud.placed && n > 0) {
    // Orbit the middle of the scene, from far enough that a sphere round
    // nearly all of its points fits the narrower angle of the view in any turn.
    const median = (k) => sample.map((p) => p[k]).sort((a, b) => a - b)[Math.floor(sample.length / 2)];
    cloud.target = [median(0), median(1), median(2)];
    const reach = sample.map((p) => Math.hypot(p[0] - cloud.target[0], p[1] - cloud.target[1], p[2] - cloud.target[2]))
      .sort((a, b) => a - b)[Math.floor(0.99 * (sample.length - 1))];
    const canvas = $('cloud'), aspect = (canvas.clientWidth || 4) / (canvas.clientHeight || 3);
    const half = Math.atan(Math.tan(CLOUD_FOV / 2) * Math.min(1, aspect));
    cloud.distance = Math.max(0.05, 1.05 * reach / Math.sin(half));
    cloud.yaw = 0.6; cloud.pitch = 0.35; cloud.pan = [0, 0]; // turned a little, so depth shows
    cloud.placed = true;
  }
  const gl = cloud.gl;
  gl.bindBuffer(gl.ARRAY_BUFFER, cloud.positions);
  gl.bufferData(gl.ARRAY_BUFFER, pos.subarray(0, 3 * n), gl.DYNAMIC_DRAW);
  gl.bindBuffer(gl.ARRAY_BUFFER, cloud.colours);
  gl.bufferData(gl.ARRAY_BUFFER, col.subarray(0, 3 * n), gl.DYNAMIC_DRAW);
  cloud.count = n;
  renderCloud();
  return n;
}

function renderCloud() {
  const gl = cloud.gl;
  if (!gl) return;
  const canvas = $('cloud');
  const w = Math.max(1, Math.round(canvas.clientWidth * (window.devicePixelRatio || 1)));
  const h = Math.max(1, Math.round(canvas.clientHeight * (window.devicePixelRatio || 1)));
  fitCanvas(canvas, w, h);
  gl.viewport(0, 0, w, h);
  gl.clearColor(0, 0, 0, 1);
  gl.clear(gl.COLOR_BUFFER_BIT | gl.DEPTH_BUFFER_BIT);
  if (cloud.count === 0) return;
  gl.useProgram(cloud.program);
  gl.uniformMatrix4fv(gl.getUniformLocation(cloud.program, 'mvp'), false, cloudMatrix(w / h));
  gl.uniform1f(gl.getUniformLocation(cloud.program, 'size'), Math.max(1.5, 2 * (window.devicePixelRatio || 1)));
  const attribute = (name, buffer) => {
    const at = gl.getAttribLocation(cloud.program, name);
    gl.bindBuffer(gl.ARRAY_BUFFER, buffer);
    gl.enableVertexAttribArray(at);
    gl.vertexAttribPointer(at, 3, gl.FLOAT, false, 0, 0);
  };
  attribute('position', cloud.positions);
  attribute('colour', cloud.colours);
  gl.drawArrays(gl.POINTS, 0, cloud.count);
}

// ---- drawing loop ----------------------------------------------------------

let info = null;
let pending = null;   // the newest frame not yet drawn
let last = null;      // the frame on screen: { frame, dist, amp }
let drawn = 0;
let drawScheduled = false;

function draw() {
  drawScheduled = false;
  const frame = pending;
  pending = null;
  if (!frame) return;
  const dist = distances(frame);
  const ampChannel = channel(frame, CHANNEL.amplitude);
  const amp = ampChannel ? { values: ampChannel.values, width: ampChannel.width, height: ampChannel.height } : null;
  let depthShows = 'distance';
  if (dist) drawDepth(dist); else depthShows = drawInsteadOfDepth(frame);
  document.body.dataset.depthShows = depthShows;
  if (amp) { drawAmplitude(amp); $('amplitude-note').textContent = ''; }
  else blank('amplitude', 'amplitude-note', '(this frame mode has no amplitudes)');
  const points = updateCloud(frame, dist);
  last = { frame, dist, amp };
  drawn++;
  $('drawn-frames').textContent = String(drawn);
  document.body.dataset.drawn = String(drawn);
  document.body.dataset.points = String(points);
  document.body.dataset.counter = String(frame.counter);
  if (info && info.playback) $('play-counter').textContent = 'counter ' + frame.counter + ', time ' + frame.timeStamp;
  $('frame-shape').textContent = frame.width + ' × ' + frame.height + ', ' + frame.channels.length + ' channels';
}

function redrawLast() {
  if (last && !pending) pending = last.frame;
  schedule();
}

function schedule() {
  if (drawScheduled) return;
  drawScheduled = true;
  requestAnimationFrame(draw);
}

function hover(event) {
  if (!last) return;
  const canvas = event.target;
  const rect = canvas.getBoundingClientRect();
  const x = Math.floor((event.clientX - rect.left) / rect.width * canvas.width);
  const y = Math.floor((event.clientY - rect.top) / rect.height * canvas.height);
  if (x < 0 || y < 0 || x >= canvas.width || y >= canvas.height) return;
  const parts = ['pixel ' + x + ', ' + y];
  const d = last.dist, a = last.amp;
  if (d && x < d.width && y < d.height) {
    const v = d.values[y * d.width + x];
    parts.push('distance ' + (isFinite(v) ? v.toFixed(3) + ' m' : 'none'));
  }
  if (a && x < a.width && y < a.height) parts.push('amplitude ' + a.values[y * a.width + x]);
  $('hover').textContent = parts.join(' · ');
}

// ---- stream ---------------------------------------------------------------------

function connect() {
  const ws = new WebSocket((location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/ws?token=' + encodeURIComponent(token));
  ws.binaryType = 'arraybuffer';
  ws.onmessage = (e) => {
    if (typeof e.data === 'string') return;
    try { pending = parseFrame(e.data); } catch (err) { say('bad frame message: ' + err.message, true); return; }
    lastFrameAt = Date.now();
    $('connection').textContent = 'live';
    $('connection').className = 'state live';
    schedule();
  };
  ws.onclose = () => {
    $('connection').textContent = 'disconnected, retrying…';
    $('connection').className = 'state';
    setTimeout(connect, 1000);
  };
}

// The library's datagram counters: those received, then each fault that is
// not zero (the README's troubleshooting names what each points to).
const DATAGRAM_FAULTS = [
  ['datagramsCrcFailed', 'crc failed'], ['datagramsLengthMismatch', 'length mismatch'],
  ['datagramsTooLarge', 'too large'], ['datagramsForeign', 'foreign'],
  ['datagramsRepeated', 'repeated'], ['datagramsOutOfRange', 'out of range'],
];

function showLibraryCounters(lib) {
  const text = (v) => (lib ? String(v) : '–');
  $('lib-delivered').textContent = text(lib && lib.framesDelivered);
  $('lib-decode-failed').textContent = text(lib && lib.framesDecodeFailed);
  $('lib-incomplete').textContent = text(lib && lib.framesIncomplete);
  $('lib-queue-dropped').textContent = text(lib && lib.framesQueueDropped);
  $('lib-transfer-failures').textContent = text(lib && lib.transferFailures);
  if (!lib) return;
  const faults = DATAGRAM_FAULTS.filter(([key]) => lib[key] > 0).map(([key, label]) => label + ' ' + lib[key]);
  $('lib-datagrams').textContent = [String(lib.datagramsReceived), ...faults].join(', ');
}

// Only the counters the camera's library keeps (the others stay 0 there).
function showCountersOf(kind) {
  for (const row of document.querySelectorAll('tr[data-library]')) row.hidden = row.dataset.library !== kind;
}

let lastFrameAt = 0;
async function pollStats() {
  if (lastFrameAt && Date.now() - lastFrameAt > 2000) {
    $('connection').textContent = 'no frame for ' + Math.round((Date.now() - lastFrameAt) / 1000) + ' s';
    $('connection').className = 'state';
  }
  try {
    const controlsBefore = playbackControls;
    const s = await api('/api/stats');
    $('fps').textContent = s.framesPerSecond.toFixed(1);
    $('received').textContent = s.received;
    $('missed').textContent = s.missed;
    $('counter').textContent = s.lastCounter;
    // A poll that crossed a play, pause or seek brings the state before it.
    if (s.playback && controlsBefore === playbackControls) showPlayback(s.playback);
    $('dropped').textContent = s.framesDropped;
    $('viewers').textContent = s.viewers;
    showLibraryCounters(s.library);
    showRecording(s.recording);
    if (s.error) say(s.error, true);
  } catch (err) {
    $('fps').textContent = '–';
  }
  setTimeout(pollStats, 500);
}

// ---- settings -------------------------------------------------------------------

const SETTINGS = ['integrationTime', 'frameRate', 'frameMode', 'filter', 'filterWindow'];

function showSettings(s, changedKey) {
  for (const key of SETTINGS) {
    if (!(key in s)) continue;
    const rb = $('rb-' + key), input = $('set-' + key);
    const v = s[key];
    let text = v === null ? '(unreadable)' : key === 'filter' ? (v ? 'on' : 'off') :
      key === 'frameRate' ? (+v).toFixed(v % 1 ? 2 : 0) : String(v);
    rb.textContent = 'camera: ' + text;
    rb.className = 'readback' + (key === changedKey ? ' changed' : '') + (rb.classList.contains('usb-only') ? ' usb-only' : '');
    if (v !== null && document.activeElement !== input) {
      if (input.type === 'checkbox') input.checked = !!v; else input.value = String(v);
    }
  }
}

async function change(key) {
  const input = $('set-' + key);
  let value;
  if (input.type === 'checkbox') value = input.checked;
  else if (input.value.trim() === '' || !isFinite(Number(input.value))) { say(key + ': not a number', true); return; }
  else value = Number(input.value);
  try {
    const s = await api('/api/settings', { [key]: value });
    showSettings(s, key);
    say(key + ' set; the camera reports ' + ($('rb-' + key).textContent.replace('camera: ', '')));
  } catch (err) {
    say(err.message, true);
    if (err.answer && err.answer.integrationTime !== undefined) showSettings(err.answer);
    else api('/api/settings').then((s) => showSettings(s)).catch(() => {});
  }
}

// ---- save and record ------------------------------------------------------------

let recording = false;
function showRecording(r) {
  recording = !!r;
  const b = $('record');
  b.textContent = recording ? 'stop recording' : 'start recording';
  b.className = recording ? 'on' : '';
  $('record-state').textContent = r ? 'recording ' + r.file + ': ' + r.frames + ' frames, ' +
    (r.bytes / 1048576).toFixed(1) + ' MiB' + (r.dropped ? ', ' + r.dropped + ' dropped' : '') : '';
}

function nameOrNothing() {
  const name = $('save-name').value.trim();
  return name ? { name } : {};
}

async function save() {
  try {
    const r = await api('/api/save', nameOrNothing());
    say('saved frame ' + r.frameCounter + ': ' + r.files.join(', ') + ' in ' + r.directory);
  } catch (err) { say(err.message, true); }
}

async function record() {
  try {
    if (recording) {
      const r = await api('/api/record', { action: 'stop' });
      showRecording(null);
      say('recorded ' + r.stopped.frames + ' frames into ' + r.stopped.file);
    } else {
      const r = await api('/api/record', Object.assign({ action: 'start' }, nameOrNothing()));
      showRecording(r.recording);
      say('recording into ' + r.recording.file + ' in ' + r.directory);
    }
  } catch (err) { say(err.message, true); }
}

// ---- playing a recording (vyo view --play) ------------------------------------

let playback = null;  // the recording's state as the server last told it
let sliding = false;  // the slider is held: the polled position does not move it
let playbackControls = 0;  // counts the page's requests to the playback, sent and answered

function showPlayback(p) {
  playback = p;
  $('play-pause').textContent = p.playing ? 'pause' : 'play';
  const slider = $('play-slider');
  slider.max = String(p.frames - 1);
  if (!sliding) slider.value = String(p.position);
  $('play-position').textContent = (p.position + 1) + ' of ' + p.frames + ' (frame ' + p.index + ' of the file)';
}

async function playControl(body) {
  ++playbackControls;
  try {
    showPlayback(await api('/api/playback', body));
  } catch (err) {
    say(err.message, true);
  } finally {
    ++playbackControls;
  }
}

function initPlayback() {
  $('playback').hidden = false;
  $('settings-note').textContent = 'read-only: the frames come from a recording, there is no camera to set';
  $('play-pause').addEventListener('click', () => playControl({ action: playback && playback.playing ? 'pause' : 'play' }));
  $('step').addEventListener('click', () => playControl({ action: 'step' }));
  $('step-back').addEventListener('click', () => playControl({ action: 'step', by: -1 }));
  const slider = $('play-slider');
  slider.addEventListener('input', () => { sliding = true; });
  slider.addEventListener('change', () => { sliding = false; playControl({ action: 'seek', frame: Number(slider.value) }); });
}

// ---- start ------------------------------------------------------------------------

async function start() {
  if (!token) say('this page needs the URL that vyo view printed (it carries the token)', true);
  initCloud();
  $('depth').addEventListener('mousemove', hover);
  $('amplitude').addEventListener('mousemove', hover);
  $('save').addEventListener('click', save);
  $('record').addEventListener('click', record);
  $('settings').addEventListener('submit', (e) => e.preventDefault());
  for (const key of SETTINGS) $('set-' + key).addEventListener('change', () => change(key));
  connect();
  try {
    info = await api('/api/info');
    const c = info.camera;
    showCountersOf(c.kind);
    $('camera-line').textContent = c.description + ' · ' + info.library.name + ' ' + (info.library.version || '');
    const mode = $('set-frameMode');
    for (const m of info.frameModes) { const o = document.createElement('option'); o.value = o.textContent = m; mode.appendChild(o); }
    for (const el of document.querySelectorAll('.usb-only')) el.classList.toggle('hidden', !info.hasFilter);
    // Frames from DDS: the camera's settings belong to its own host.
    $('settings').classList.toggle('hidden', !!info.readOnly);
    $('settings-note').classList.toggle('hidden', !info.readOnly);
    if (info.playback) {
      initPlayback();
      showPlayback(await api('/api/playback'));
    }
    const rows = [['library', info.library.name + ' ' + (info.library.version || '')], ['built', info.library.built],
      ['camera', c.kind], ['device type', c.deviceType], ['order number', c.productOrderNumber],
      ['serial number', c.serialNumber], ['firmware', c.firmware]];
    const table = $('device');
    for (const [k, v] of rows) {
      if (v === undefined || v === '') continue;
      const tr = table.insertRow(), th = document.createElement('th');
      th.textContent = k;
      tr.appendChild(th);
      tr.insertCell().textContent = String(v);
    }
    showSettings(await api('/api/settings'));
  } catch (err) {
    say(err.message, true);
  }
  pollStats();
}

start();
