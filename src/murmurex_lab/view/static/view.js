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
  const COLOURS = { background: "#0f1419", follower: "#7fb2e5", leader: "#ff8c42", axis: "#2a333d",
                    label: "#8a96a3" };
  // A plot's margins (CSS pixels) around its line: the value labels left, the time labels below.
  const PLOT_MARGIN = { left: 38, right: 8, top: 7, bottom: 15 };
  const PLOT_FONT = 10;
  // Canvas pixels are RGBA bytes, read as little-endian 32-bit words: 0xAABBGGRR.
  const word = (hex) => {
    const v = parseInt(hex.slice(1), 16);
    return (0xff000000 | ((v & 0xff) << 16) | (v & 0xff00) | ((v >> 16) & 0xff)) >>> 0;
  };
  const WORDS = { background: word(COLOURS.background), follower: word(COLOURS.follower), leader: word(COLOURS.leader) };
  // Slider ranges; the text box beside each slider takes any value the engine accepts. A field
  // whose useful values span decades gets a logarithmic slider from ``log[0]`` to ``log[1]``,
  // whose left end is 0 (off).
  const SLIDERS = {
    kPROBABILITY: { log: [1e-6, 0.05] }, kM: [1, 40, 1], kREP: [0, 10, 0.1], kALI: [0, 10, 0.1],
    kATT: { log: [1e-4, 0.2] }, kPT: [0, 3000, 10], kPD: [0, 2000, 10], kRT: [0, 3000, 10],
  };
  // Positions of a logarithmic slider per decade of its range.
  const LOG_STEPS_PER_DECADE = 40;

  const $ = (id) => document.getElementById(id);
  const canvas = $("flock");
  const ctx = canvas.getContext("2d", { alpha: false });
  const view = { cx: 0, cy: 0, scale: 1, follow: true, fitted: false };
  // Model time t = step · Δt of each point, kept as it was when the point came (Δt changes only
  // with a reset, which starts the history afresh).
  const history = { step: [], t: [], polarization: [], leader_fraction: [], groups: [] };
  const axes = {};
  let groupFactor = null;
  const stats = { frames: 0, frameTimes: [], lastStats: null, drawMs: 0 };
  let socket = null;
  let pending = null;   // received, waiting for the next animation frame (acknowledged)
  let queued = null;    // arrived while one was pending; acknowledged when it moves up
  let drawn = null;
  let scheduled = false;
  let state = null;
  let requestId = 0;
  let image = null;
  let projected = null;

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
      groupFactor = message.group_distance_factor || null;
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
    // Canvas pixel of a world point (x, y): (ox + x·s, oy − y·s).
    const ox = w / 2 - view.cx * s, oy = h / 2 + view.cy * s;
    projected = { ox, oy, s };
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

  const timestep = () => (state ? Number(state.params.kTIMESTEP) : NaN);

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
      history.t.push(frame.step * timestep());
      history.polarization.push(s.polarization === null ? NaN : s.polarization);
      history.leader_fraction.push(s.leader_fraction === null ? NaN : s.leader_fraction);
      history.groups.push(s.groups === null ? NaN : s.groups);
      if (steps.length > HISTORY) for (const key in history) history[key].shift();
    }
    $("value-polarization").textContent = s.polarization === null ? "–" : s.polarization.toFixed(3);
    $("value-leader_fraction").textContent = s.leader_fraction === null ? "–" : s.leader_fraction.toFixed(4);
    const groupsBox = $("value-groups");
    groupsBox.textContent = groupsText(s);
    groupsBox.title = groupsTitle(s);
    plot("polarization", [0, 1]);
    plot("leader_fraction", null);
    plot("groups", null, true);
    const t = history.t;
    const span = t.length > 1 ? `the plots span the last ${formatNumber(t[t.length - 1] - t[0], 3)} T.` : "";
    if ($("plot-span").textContent !== span) $("plot-span").textContent = span;
  }

  // A share in percent with as few decimals as keep it honest: below 100 unless it is every bird,
  // above 0 unless it is none (499 of 500 birds is "99.8", never "100").
  function percent(part, whole) {
    const share = (100 * part) / whole;
    for (let decimals = 0; decimals < 8; decimals++) {
      const text = share.toFixed(decimals);
      if ((part >= whole || Number(text) < 100) && (part <= 0 || Number(text) > 0)) return text;
    }
    return String(share);
  }

  // Every number here comes from one count of one frame; a lone bird is a group of one.
  function groupsText(s) {
    if (s.groups === null || s.groups === undefined) return "counting…";
    if (s.groups === 1) return `1 (all ${s.group_birds} birds)`;
    const lone = s.lone_birds ? `, ${s.lone_birds} lone bird${s.lone_birds === 1 ? "" : "s"}` : "";
    return `${s.groups} (largest ${percent(s.largest_group_birds, s.group_birds)} %${lone})`;
  }

  function groupsTitle(s) {
    const rule = "A group: birds linked by chains of neighbours at most " +
      (groupFactor ? `${groupFactor} × ` : "a few times ") +
      "the median nearest-neighbour distance apart; a lone bird is a group of one.";
    if (s.groups === null || s.groups === undefined) return rule;
    return `${rule} Largest group: ${s.largest_group_birds} of ${s.group_birds} birds.`;
  }

  // A tick spacing of 1, 2 or 5 times a power of ten, giving about ``count`` intervals.
  function tickStep(span, count) {
    const raw = span / count;
    const power = Math.pow(10, Math.floor(Math.log10(raw)));
    const m = raw / power;
    return (m <= 1 ? 1 : m <= 2 ? 2 : m <= 5 ? 5 : 10) * power;
  }

  // The least of 1, 1.2, 1.5, 2, 2.5, 3, 4, 5, 6, 8 times a power of ten at or above ``value``.
  function niceCeiling(value) {
    const power = Math.pow(10, Math.floor(Math.log10(value)));
    for (const m of [1, 1.2, 1.5, 2, 2.5, 3, 4, 5, 6, 8, 10]) {
      if (m * power >= value * (1 - 1e-12)) return m * power;
    }
    return 10 * power;
  }

  function formatNumber(value, significant) {
    if (value === 0) return "0";
    return String(Number(value.toPrecision(significant)));
  }

  // The plot's scales: values lo … hi upwards, model time t0 … t1 rightwards, with their labels.
  function plotAxes(name, limits, whole) {
    const values = history[name], times = history.t;
    let lo, hi;
    if (limits) {
      [lo, hi] = limits;
    } else {
      let top = -Infinity, bottom = Infinity;
      for (const v of values) if (Number.isFinite(v)) { top = Math.max(top, v); bottom = Math.min(bottom, v); }
      lo = Math.min(0, bottom);
      hi = top > lo ? niceCeiling(top - lo) + lo : lo + 1;
      if (whole) hi = Math.max(Math.ceil(hi), lo + 1);
    }
    const t0 = times[0], t1 = Math.max(times[times.length - 1], t0 + 1e-9);
    const step = tickStep(t1 - t0, 4);
    const decimals = Math.max(0, -Math.floor(Math.log10(step) + 1e-9));
    const ticks = [];
    for (let k = Math.ceil(t0 / step - 1e-9); k * step <= t1 + 1e-9 * step; k++) ticks.push(k * step);
    return {
      y: [lo, hi], yLabels: [formatNumber(lo, 3), formatNumber(hi, 3)],
      t: [t0, t1], ticks, tickLabels: ticks.map((t) => t.toFixed(decimals)), unit: "t (T)",
    };
  }

  function plot(name, limits, whole) {
    const target = $(`plot-${name}`);
    const ratio = window.devicePixelRatio || 1;
    const w = Math.round(target.clientWidth * ratio), h = Math.round(target.clientHeight * ratio);
    if (target.width !== w || target.height !== h) { target.width = w; target.height = h; }
    const g = target.getContext("2d");
    g.fillStyle = COLOURS.background;
    g.fillRect(0, 0, w, h);
    const values = history[name], times = history.t;
    let known = 0;
    for (const v of values) if (Number.isFinite(v)) known++;
    if (known < 2) { delete axes[name]; return; }
    const a = axes[name] = plotAxes(name, limits, whole);
    const left = PLOT_MARGIN.left * ratio, right = w - PLOT_MARGIN.right * ratio;
    const top = PLOT_MARGIN.top * ratio, bottom = h - PLOT_MARGIN.bottom * ratio;
    const [lo, hi] = a.y, [t0, t1] = a.t;
    const px = (t) => left + ((t - t0) / (t1 - t0)) * (right - left);
    const py = (v) => bottom - ((v - lo) / (hi - lo)) * (bottom - top);
    // Frame lines at lo and hi, a tick per time label.
    g.strokeStyle = COLOURS.axis;
    g.lineWidth = ratio;
    g.beginPath();
    g.moveTo(left, Math.round(top) + 0.5); g.lineTo(right, Math.round(top) + 0.5);
    g.moveTo(left, Math.round(bottom) + 0.5); g.lineTo(right, Math.round(bottom) + 0.5);
    for (const t of a.ticks) {
      const x = Math.round(px(t)) + 0.5;
      g.moveTo(x, bottom); g.lineTo(x, bottom + 3 * ratio);
    }
    g.stroke();
    g.fillStyle = COLOURS.label;
    g.font = `${PLOT_FONT * ratio}px system-ui, "DejaVu Sans", sans-serif`;
    g.textAlign = "right";
    g.textBaseline = "middle";
    g.fillText(a.yLabels[1], left - 4 * ratio, top);
    g.fillText(a.yLabels[0], left - 4 * ratio, bottom);
    g.textBaseline = "bottom";
    g.fillText(a.unit, left - 4 * ratio, h);
    g.textAlign = "center";
    a.ticks.forEach((t, k) => {
      // Labels near the ends are pulled in, so none is cut off by the plot's edge.
      const x = Math.min(Math.max(px(t), left + 12 * ratio), w - 14 * ratio);
      g.fillText(a.tickLabels[k], x, h);
    });
    g.strokeStyle = name === "leader_fraction" ? COLOURS.leader : COLOURS.follower;
    g.lineWidth = 1.5 * ratio;
    g.beginPath();
    let drawing = false;
    for (let i = 0; i < values.length; i++) {
      if (!Number.isFinite(values[i])) { drawing = false; continue; }
      const x = px(times[i]), y = py(values[i]);
      if (drawing) g.lineTo(x, y); else g.moveTo(x, y);
      drawing = true;
    }
    g.stroke();
  }

  // --- controls -------------------------------------------------------------------------------

  // A logarithmic slider's position 0 is off (the value 0); positions 1 … steps run evenly in
  // log(value) from lo to hi. Values are rounded to two significant figures, so the number in the
  // box, the number sent and the number the engine then holds are one and the same.
  function logScale(lo, hi) {
    const steps = Math.ceil(Math.log10(hi / lo) * LOG_STEPS_PER_DECADE) + 1;
    return {
      steps,
      value: (position) => (position <= 0 ? 0
        : Number((lo * Math.pow(hi / lo, (Math.min(position, steps) - 1) / (steps - 1))).toPrecision(2))),
      position: (value) => {
        if (!(value > 0)) return 0;
        const at = 1 + Math.round((Math.log(value / lo) / Math.log(hi / lo)) * (steps - 1));
        return Math.min(steps, Math.max(1, at));
      },
    };
  }

  const scales = {};

  // The exact number the engine holds; small ones in exponent form ("2.0e-4"), easier to read
  // than a row of zeros.
  function formatValue(value) {
    if (typeof value !== "number" || value === 0 || !Number.isFinite(value) || Math.abs(value) >= 1e-3) {
      return String(value);
    }
    const [mantissa, exponent] = value.toExponential().split("e");
    return `${mantissa.includes(".") ? mantissa : `${mantissa}.0`}e${exponent}`;
  }

  function sliderPosition(name, value) {
    const scale = scales[name];
    return scale ? scale.position(Number(value)) : value;
  }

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
      const bounds = SLIDERS[name];
      const box = textInput(`field-${name}`, hello.docs[name]);
      let shown = () => slider.value;
      if (bounds.log) {
        const scale = scales[name] = logScale(...bounds.log);
        [slider.min, slider.max, slider.step] = ["0", String(scale.steps), "1"];
        slider.title = `logarithmic, ${formatValue(bounds.log[0])} to ${formatValue(bounds.log[1])}; ` +
          "the left end is 0 (off)";
        shown = () => formatValue(scale.value(Number(slider.value)));
      } else {
        [slider.min, slider.max, slider.step] = bounds.map(String);
      }
      // The text shown is the text sent, so the engine gets exactly the number on screen.
      slider.addEventListener("input", () => { box.value = shown(); });
      slider.addEventListener("change", () => {
        box.value = shown();
        command({ type: "set", field: name, value: box.value });
      });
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
      setUnlessEditing($(`field-${name}`), formatValue(value), force);
      setUnlessEditing($(`slider-${name}`), sliderPosition(name, value), force);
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

  // The page-pixel box of each bird of the last frame drawn, as far as it lies on the canvas
  // (a heading mark reaches at most its length plus half its width from the bird; a dot, two
  // pixels): [left, top, right, bottom], or null for a bird off the canvas.
  function birdBoxes() {
    if (!drawn || !projected) return [];
    const ratio = window.devicePixelRatio || 1;
    const rect = canvas.getBoundingClientRect();
    const reach = drawn.n <= MARKS_UP_TO ? 9 * ratio + 1.5 * ratio : 0;
    const size = drawn.n <= MARKS_UP_TO ? 0 : 2;
    const { ox, oy, s } = projected;
    const boxes = [];
    for (let i = 0; i < drawn.n; i++) {
      const x = ox + drawn.x[i] * s, y = oy - drawn.y[i] * s;
      const l = Math.max(0, x - reach), t = Math.max(0, y - reach);
      const r = Math.min(canvas.width, x + reach + size), b = Math.min(canvas.height, y + reach + size);
      boxes.push(l < r && t < b
        ? [rect.left + l / ratio, rect.top + t / ratio, rect.left + r / ratio, rect.top + b / ratio] : null);
    }
    return boxes;
  }

  // For scripts that drive the page (the browser tests and the frame-rate benchmark).
  window.murmurexView = {
    framesDrawn: () => stats.frames,
    drawMilliseconds: () => stats.drawMs,
    lastStep: () => (drawn ? drawn.step : -1),
    birdBoxes,
    plotAxes: (name) => axes[name] || null,
    groupsText,
    formatValue,
    sliderValue: (name, position) => scales[name].value(position),
    sliderPosition,
  };

  wireControls();
  connect();
})();
