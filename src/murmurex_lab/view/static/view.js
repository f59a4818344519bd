// The murmurex live view: reads binary frames from the server, draws each one on the next
// animation frame, and sends the controls' values as text, for the server to parse exactly as the
// command line does. A frame is acknowledged when the page has room for it: at most one frame
// waits to be drawn and one more is on its way, so the server never runs ahead of this page.
"use strict";

(() => {
  const FRAME_MAGIC = "MXVF";
  const FRAME_VERSION = 1;
  const HEADER = 20;
  // Up to this many birds each gets a heading mark; above it, a dot per bird drawn pixel by pixel.
  const MARKS_UP_TO = 3000;
  const HISTORY = 600;
  const RESET_FIELDS = ["kN_BIRDS", "kDELAY", "kTIMESTEP", "kBUFFER_CYCLES"];
  const COLOURS = { background: "#0f1419", follower: "#7fb2e5", leader: "#ff8c42", axis: "#2a333d" };
  // Canvas pixels are RGBA bytes, read as little-endian 32-bit words: 0xAABBGGRR.
  const word = (hex) => {
    const v = parseInt(hex.slice(1), 16);
    return (0xff000000 | ((v & 0xff) << 16) | (v & 0xff00) | ((v >> 16) & 0xff)) >>> 0;
  };
  const WORDS = { background: word(COLOURS.background), follower: word(COLOURS.follower), leader: word(COLOURS.leader) };
  // Slider ranges; the text box beside each slider takes any value the engine accepts.
  const SLIDERS = {
    kPROBABILITY: [0, 0.05, 0.0001], kM: [1, 40, 1], kREP: [0, 10, 0.1], kALI: [0, 10, 0.1],
    kATT: [0, 0.2, 0.001], kPT: [0, 3000, 10], kPD: [0, 2000, 10], kRT: [0, 3000, 10],
  };

  const $ = (id) => document.getElementById(id);
  const canvas = $("flock");
  const ctx = canvas.getContext("2d", { alpha: false });
  const view = { cx: 0, cy: 0, scale: 1, follow: true, fitted: false };
  const history = { step: [], polarization: [], leader_fraction: [], groups: [] };
  const stats = { frames: 0, frameTimes: [], lastStats: null, drawMs: 0 };
  let socket = null;
  let pending = null;   // received, waiting for the next animation frame (acknowledged)
  let queued = null;    // arrived while one was pending; acknowledged when it moves up
  let drawn = null;
  let scheduled = false;
  let state = null;
  let requestId = 0;
  let image = null;

  // --- connection -----------------------------------------------------------------------------

  function connect() {
    socket = new WebSocket(`ws://${location.host}/ws`);
    socket.binaryType = "arraybuffer";
    socket.onopen = () => { $("connection").textContent = "live"; };
    socket.onclose = (event) => {
      $("connection").textContent = "disconnected";
      // The server says why it turned the page away (too many pages open, say).
      if (event.reason) {
        $("message").textContent = event.reason;
        $("message").classList.add("error");
      }
    };
    socket.onmessage = (event) => {
      if (typeof event.data === "string") {
        onMessage(JSON.parse(event.data));
      } else {
        const received = { frame: readFrame(event.data), stats: stats.lastStats };
        if (pending) {
          queued = received;
        } else {
          pending = received;
          send({ type: "ack" });
          schedule();
        }
      }
    };
  }

  function send(message) {
    if (socket && socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(message));
  }

  function command(message) {
    message.id = ++requestId;
    send(message);
  }

  function readFrame(buffer) {
    const bytes = new Uint8Array(buffer, 0, 4);
    const data = new DataView(buffer);
    const magic = String.fromCharCode(...bytes);
    const version = data.getUint16(4, true);
    if (magic !== FRAME_MAGIC || version !== FRAME_VERSION) {
      throw new Error(`unexpected frame: magic ${magic}, version ${version}`);
    }
    const step = Number(data.getBigUint64(8, true));
    const n = data.getUint32(16, true);
    const column = (k) => new Float32Array(buffer, HEADER + 4 * k * n, n);
    return { step, n, x: column(0), y: column(1), vx: column(2), vy: column(3),
             role: new Uint8Array(buffer, HEADER + 16 * n, n) };
  }

  function onMessage(message) {
    if (message.state) applyState(message.state);
    if (message.type === "hello") {
      buildControls(message);
    } else if (message.type === "stats") {
      stats.lastStats = message;
    } else if (message.type === "result") {
      // A refused value leaves the engine as it was: show its values again, not the typed one.
      if (!message.ok && message.state) applyState(message.state, true, true);
      const box = $("message");
      box.textContent = message.ok ? message.message : message.error;
      box.classList.toggle("error", !message.ok);
    }
  }

  // --- drawing --------------------------------------------------------------------------------

  function schedule() {
    if (!scheduled) {
      scheduled = true;
      requestAnimationFrame(render);
    }
  }

  function render() {
    scheduled = false;
    const current = pending;
    pending = queued;
    queued = null;
    if (pending) {
      send({ type: "ack" });
      schedule();
    }
    if (!current) return;
    const started = performance.now();
    drawn = current.frame;
    drawFlock(drawn);
    if (current.stats) showStats(current.stats, drawn);
    const now = performance.now();
    stats.drawMs += 0.1 * (now - started - stats.drawMs);
    stats.frames += 1;
    stats.frameTimes.push(now);
    while (stats.frameTimes.length > 1 && now - stats.frameTimes[0] > 2000) stats.frameTimes.shift();
  }

  function resizeCanvas() {
    const ratio = window.devicePixelRatio || 1;
    const width = Math.max(1, Math.round(canvas.clientWidth * ratio));
    const height = Math.max(1, Math.round(canvas.clientHeight * ratio));
    if (canvas.width !== width || canvas.height !== height) {
      canvas.width = width;
      canvas.height = height;
      image = null;
    }
  }

  // Birds with a non-finite position (a flock that has blown up) are left out of the view.
  function centre(frame) {
    let sx = 0, sy = 0, count = 0;
    for (let i = 0; i < frame.n; i++) {
      if (Number.isFinite(frame.x[i]) && Number.isFinite(frame.y[i])) { sx += frame.x[i]; sy += frame.y[i]; count++; }
    }
    return count ? [sx / count, sy / count] : [view.cx, view.cy];
  }

  function fit(frame) {
    const [cx, cy] = centre(frame);
    let reach = 1e-9;
    for (let i = 0; i < frame.n; i++) {
      const r = Math.max(Math.abs(frame.x[i] - cx), Math.abs(frame.y[i] - cy));
      if (Number.isFinite(r)) reach = Math.max(reach, r);
    }
    view.cx = cx;
    view.cy = cy;
    view.scale = (0.45 * Math.min(canvas.width, canvas.height)) / reach;
    view.fitted = true;
  }

  function drawFlock(frame) {
    resizeCanvas();
    if (!view.fitted) fit(frame);
    if (view.follow) [view.cx, view.cy] = centre(frame);
    const w = canvas.width, h = canvas.height, s = view.scale;
    const ox = w / 2 - view.cx * s, oy = h / 2 + view.cy * s;
    if (frame.n <= MARKS_UP_TO) {
      ctx.fillStyle = COLOURS.background;
      ctx.fillRect(0, 0, w, h);
      const ratio = window.devicePixelRatio || 1;
      ctx.lineCap = "round";
      // Followers first, so leaders stay visible on top; leaders a little bolder, being few.
      for (const role of [0, 1]) {
        const length = (role ? 9 : 7) * ratio;
        ctx.lineWidth = (role ? 3 : 2) * ratio;
        ctx.strokeStyle = role ? COLOURS.leader : COLOURS.follower;
        ctx.beginPath();
        for (let i = 0; i < frame.n; i++) {
          if (frame.role[i] !== role) continue;
          const px = ox + frame.x[i] * s, py = oy - frame.y[i] * s;
          const speed = Math.hypot(frame.vx[i], frame.vy[i]) || 1;
          ctx.moveTo(px - (frame.vx[i] / speed) * length, py + (frame.vy[i] / speed) * length);
          ctx.lineTo(px, py);
        }
        ctx.stroke();
      }
      return;
    }
    if (!image) image = ctx.createImageData(w, h);
    const pixels = new Uint32Array(image.data.buffer);
    pixels.fill(WORDS.background);
    for (const role of [0, 1]) {
      const colour = role ? WORDS.leader : WORDS.follower;
      for (let i = 0; i < frame.n; i++) {
        if (frame.role[i] !== role) continue;
        const fx = ox + frame.x[i] * s, fy = oy - frame.y[i] * s;
        if (!(fx >= 0 && fy >= 0 && fx < w - 1 && fy < h - 1)) continue;  // also drops NaN
        const px = fx | 0, py = fy | 0;
        const at = py * w + px;
        pixels[at] = colour; pixels[at + 1] = colour; pixels[at + w] = colour; pixels[at + w + 1] = colour;
      }
    }
    ctx.putImageData(image, 0, 0);
  }

  function showStats(s, frame) {
    $("step").textContent = frame.step;
    $("birds").textContent = frame.n;
    $("sps").textContent = s.steps_per_second.toFixed(s.steps_per_second < 10 ? 1 : 0);
    const times = stats.frameTimes;
    const fps = times.length > 1 ? (1000 * (times.length - 1)) / (times[times.length - 1] - times[0]) : 0;
    $("fps").textContent = fps.toFixed(0);
    const steps = history.step;
    if (steps.length && frame.step < steps[steps.length - 1]) {
      for (const key in history) history[key].length = 0;
    }
    if (!steps.length || frame.step > steps[steps.length - 1]) {
      steps.push(frame.step);
      history.polarization.push(s.polarization === null ? NaN : s.polarization);
      history.leader_fraction.push(s.leader_fraction === null ? NaN : s.leader_fraction);
      history.groups.push(s.groups === null ? NaN : s.groups);
      if (steps.length > HISTORY) for (const key in history) history[key].shift();
    }
    $("value-polarization").textContent = s.polarization === null ? "–" : s.polarization.toFixed(3);
    $("value-leader_fraction").textContent = s.leader_fraction === null ? "–" : s.leader_fraction.toFixed(4);
    $("value-groups").textContent = s.groups === null ? "counting…"
      : `${s.groups} (largest ${(100 * s.largest_group).toFixed(0)} %)`;
    plot("polarization", [0, 1]);
    plot("leader_fraction", null);
    plot("groups", null);
  }

  function plot(name, limits) {
    const target = $(`plot-${name}`);
    const ratio = window.devicePixelRatio || 1;
    const w = Math.round(target.clientWidth * ratio), h = Math.round(target.clientHeight * ratio);
    if (target.width !== w || target.height !== h) { target.width = w; target.height = h; }
    const g = target.getContext("2d");
    g.fillStyle = COLOURS.background;
    g.fillRect(0, 0, w, h);
    const values = history[name], steps = history.step;
    const known = values.filter((v) => Number.isFinite(v));
    if (known.length < 2) return;
    let [lo, hi] = limits || [Math.min(...known), Math.max(...known)];
    if (!limits) { lo = Math.min(0, lo); hi = hi > lo ? hi * 1.1 : lo + 1; }
    const x0 = steps[0], x1 = Math.max(steps[steps.length - 1], x0 + 1);
    g.strokeStyle = name === "leader_fraction" ? COLOURS.leader : COLOURS.follower;
    g.lineWidth = 1.5 * ratio;
    g.beginPath();
    let drawing = false;
    for (let i = 0; i < values.length; i++) {
      if (!Number.isFinite(values[i])) { drawing = false; continue; }
      const px = ((steps[i] - x0) / (x1 - x0)) * (w - 2) + 1;
      const py = h - 2 - ((values[i] - lo) / (hi - lo)) * (h - 4);
      if (drawing) g.lineTo(px, py); else g.moveTo(px, py);
      drawing = true;
    }
    g.stroke();
  }

  // --- controls -------------------------------------------------------------------------------

  function textInput(id, title) {
    const input = document.createElement("input");
    input.type = "text";
    input.id = id;
    input.title = title || "";
    input.spellcheck = false;
    return input;
  }

  function buildControls(hello) {
    const live = $("live-fields");
    live.replaceChildren();
    for (const name of hello.live_fields) {
      const row = document.createElement("label");
      row.className = "field";
      row.title = hello.docs[name];
      const label = document.createElement("span");
      label.textContent = name;
      const slider = document.createElement("input");
      slider.type = "range";
      slider.id = `slider-${name}`;
      [slider.min, slider.max, slider.step] = SLIDERS[name].map(String);
      const box = textInput(`field-${name}`, hello.docs[name]);
      slider.addEventListener("input", () => { box.value = slider.value; });
      slider.addEventListener("change", () => command({ type: "set", field: name, value: slider.value }));
      box.addEventListener("change", () => command({ type: "set", field: name, value: box.value }));
      row.append(label, slider, box);
      live.append(row);
    }
    const reset = $("reset-fields");
    for (const name of hello.reset_fields) {
      if ($(`reset-${name}`)) continue;
      const row = document.createElement("label");
      row.className = "field";
      row.title = hello.docs[name];
      const label = document.createElement("span");
      label.textContent = name;
      row.append(label, textInput(`reset-${name}`, hello.docs[name]));
      reset.append(row);
    }
    if (hello.state) applyState(hello.state, true);
  }

  function setUnlessEditing(input, value, force) {
    if (input && (force || document.activeElement !== input)) input.value = String(value);
  }

  function applyState(next, all, force) {
    const changed = all || !state || next.version !== state.version;
    // The reset fields are refilled only when the flock they describe changes, so values typed
    // there for the next reset survive a live change.
    const newFlock = all || force || !state || next.seed !== state.seed ||
      RESET_FIELDS.some((name) => next.params[name] !== state.params[name]);
    state = next;
    if (!changed) return;
    $("play-pause").textContent = state.running ? "Pause" : "Play";
    setUnlessEditing($("steps-per-frame"), state.steps_per_frame, force);
    for (const [name, value] of Object.entries(state.params)) {
      setUnlessEditing($(`field-${name}`), value, force);
      setUnlessEditing($(`slider-${name}`), value, force);
      if (newFlock) setUnlessEditing($(`reset-${name}`), value, force);
    }
    if (newFlock) setUnlessEditing($("reset-seed"), state.seed, force);
    const record = $("record");
    $("record-root").textContent = state.record_root || "(recording is off)";
    record.disabled = !state.recording_enabled;
    record.textContent = state.recording ? "Stop" : "Record";
    record.classList.toggle("active", Boolean(state.recording));
    $("record-status").textContent = state.recording
      ? `recording to ${state.recording.dir}: ${state.recording.records} frames` : "";
    if (state.error) {
      $("message").textContent = state.error;
      $("message").classList.add("error");
    }
  }

  function defaultRecordName() {
    const d = new Date();
    const pad = (v) => String(v).padStart(2, "0");
    return `view-${d.getFullYear()}${pad(d.getMonth() + 1)}${pad(d.getDate())}-` +
      `${pad(d.getHours())}${pad(d.getMinutes())}${pad(d.getSeconds())}`;
  }

  function wireControls() {
    $("play-pause").addEventListener("click", () => command({ type: state && state.running ? "pause" : "play" }));
    $("step-once").addEventListener("click", () => command({ type: "step" }));
    $("steps-per-frame").addEventListener("change", (e) => command({ type: "speed", value: e.target.value }));
    $("follow").addEventListener("change", (e) => { view.follow = e.target.checked; });
    $("fit").addEventListener("click", () => { if (drawn) { fit(drawn); drawFlock(drawn); } });
    $("zoom-in").addEventListener("click", () => zoom(1.25));
    $("zoom-out").addEventListener("click", () => zoom(0.8));
    $("new-seed").addEventListener("click", () => {
      $("reset-seed").value = String(Math.floor(Math.random() * 4294967296));
    });
    $("reset").addEventListener("click", () => {
      const values = { seed: $("reset-seed").value };
      for (const input of document.querySelectorAll("#reset-fields input[id^='reset-k']")) {
        values[input.id.slice("reset-".length)] = input.value;
      }
      view.fitted = false;
      command({ type: "reset", values });
    });
    $("record-name").value = defaultRecordName();
    $("record").addEventListener("click", () => {
      if (state && state.recording) {
        command({ type: "stop_record" });
        $("record-name").value = defaultRecordName();
      } else {
        command({ type: "record", name: $("record-name").value });
      }
    });

    canvas.addEventListener("wheel", (e) => {
      e.preventDefault();
      zoom(Math.exp(-e.deltaY * 0.001), e);
    }, { passive: false });
    let drag = null;
    canvas.addEventListener("pointerdown", (e) => {
      drag = { x: e.clientX, y: e.clientY };
      canvas.setPointerCapture(e.pointerId);
      canvas.classList.add("dragging");
    });
    canvas.addEventListener("pointermove", (e) => {
      if (!drag) return;
      const ratio = window.devicePixelRatio || 1;
      view.cx -= ((e.clientX - drag.x) * ratio) / view.scale;
      view.cy += ((e.clientY - drag.y) * ratio) / view.scale;
      drag = { x: e.clientX, y: e.clientY };
      view.follow = false;
      $("follow").checked = false;
      if (drawn) drawFlock(drawn);
    });
    const endDrag = () => { drag = null; canvas.classList.remove("dragging"); };
    canvas.addEventListener("pointerup", endDrag);
    canvas.addEventListener("pointercancel", endDrag);
  }

  function zoom(factor, event) {
    if (event && !view.follow) {
      // Keep the point under the cursor where it is.
      const ratio = window.devicePixelRatio || 1;
      const rect = canvas.getBoundingClientRect();
      const dx = ((event.clientX - rect.left) * ratio - canvas.width / 2) / view.scale;
      const dy = (canvas.height / 2 - (event.clientY - rect.top) * ratio) / view.scale;
      view.cx += dx - dx / factor;
      view.cy += dy - dy / factor;
    }
    view.scale *= factor;
    if (drawn) drawFlock(drawn);
  }

  // For scripts that drive the page (the browser tests and the frame-rate benchmark).
  window.murmurexView = {
    framesDrawn: () => stats.frames,
    drawMilliseconds: () => stats.drawMs,
    lastStep: () => (drawn ? drawn.step : -1),
  };

  wireControls();
  connect();
})();
