// The dashboard page: keeps what the WebSocket brings in `window.dashboard`
// (the plotted samples included, so a test can read them back) and draws it.
'use strict';

const WINDOW_US = 5e6;  // what a plot shows: the last five seconds
const POSE = 0x0205, POINT = 0x0206, BUTTON = 0x0207, GESTURE = 0x0208;
const NAMES = { [POSE]: 'pose6D', [POINT]: 'point2d', [BUTTON]: 'button', [GESTURE]: 'gesture' };
const AXES = {
  [POSE]: ['x', 'y', 'z', 'yaw', 'pitch', 'roll'],
  [POINT]: ['x', 'y'],
};
const COLOURS = ['#d62728', '#2ca02c', '#1f77b4', '#ff7f0e', '#9467bd', '#17becf'];

const dashboard = {
  socket: 'connecting',
  service: { running: false, message: '' },
  devices: {},  // by index: name, address, connected, battery, firmware, streams, samples, events
  lastTs: 0,
  lastSeq: 0,
  lost: 0,
  layoutChanged: true,
};
window.dashboard = dashboard;

function device(index) {
  if (!dashboard.devices[index]) {
    dashboard.devices[index] = {
      index, name: 'index ' + index, address: '', connected: true, battery: null, firmware: null,
      streams: {}, samples: { [POSE]: [], [POINT]: [] }, events: [],
    };
    dashboard.layoutChanged = true;
  }
  return dashboard.devices[index];
}

function setTable(entries) {
  // A device keeps what was plotted for it when its index changes.
  const kept = {};
  for (const d of Object.values(dashboard.devices)) kept[d.name] = d;
  dashboard.devices = {};
  for (const e of entries) {
    if (e.index === null) continue;
    const d = kept[e.name] || device(e.index);
    Object.assign(d, { index: e.index, name: e.name, address: e.address, connected: e.connected });
    dashboard.devices[e.index] = d;
  }
  dashboard.layoutChanged = true;
}

// Numbers say that messages were lost, not whose: losses are the page's,
// shown once, never on a device's card.
function numbered(m) {
  if (m.seq === undefined) return;  // the dashboard's own record of the state, not a message of the stream
  if (dashboard.lastSeq && m.seq !== ((dashboard.lastSeq + 1) >>> 0)) dashboard.lost += (m.seq - dashboard.lastSeq - 1) >>> 0;
  dashboard.lastSeq = m.seq;
}

// The device that sent a notification: by its address when the service
// sends it, else by its index.
function sender(m) {
  if (m.address && m.address !== '000000000000') {
    const known = Object.values(dashboard.devices).find((d) => d.address === m.address);
    if (known) return known;
  }
  return m.index === 0xFFFF ? null : device(m.index);
}

function onNotification(m) {
  numbered(m);
  dashboard.lastTs = Math.max(dashboard.lastTs, m.ts);
  const d = sender(m);
  if (!d) return;
  d.connected = true;  // frames of a returning link may come before its event
  if (!d.streams[m.ch]) {
    d.streams[m.ch] = { count: 0, arrivals: [], last: null };
    dashboard.layoutChanged = true;  // its plot appears
  }
  const s = d.streams[m.ch];
  s.count += 1;
  s.arrivals.push(performance.now());
  s.last = m.value || m.raw;
  if (AXES[m.ch] && m.value) {
    d.samples[m.ch].push([m.ts].concat(m.value));
  } else if (m.ch === BUTTON || m.ch === GESTURE) {
    d.events.push({ ts: m.ts, ch: m.ch, value: m.value ? m.value[0] : m.raw });
  }
  trim(d);
}

function trim(d) {
  const from = dashboard.lastTs - WINDOW_US;
  for (const ch of Object.keys(d.samples)) {
    const list = d.samples[ch];
    let cut = 0;
    while (cut < list.length && list[cut][0] < from) cut++;
    if (cut) list.splice(0, cut);
  }
  let cut = 0;
  while (cut < d.events.length && d.events[cut].ts < from) cut++;
  if (cut) d.events.splice(0, cut);
}

function onEvent(m) {
  numbered(m);
  if (m.kind === 'list rebuilt') return setTable(m.devices);
  if (m.kind === 'connected' || m.kind === 'reconnected') {
    const d = device(m.device.index);
    Object.assign(d, { name: m.device.name, address: m.device.address, connected: true });
    dashboard.layoutChanged = true;
  } else if (m.kind === 'disconnected') {
    device(m.index).connected = false;
    dashboard.layoutChanged = true;
  } else if (m.kind === 'firmware progress') {
    device(m.index).firmware = { image: m.image, sent: m.sent, size: m.size, over: false };
  } else if (m.kind === 'firmware end') {
    const d = device(m.index);
    d.firmware = Object.assign(d.firmware || { image: 0, sent: 0, size: 0 }, { over: true, ok: m.ok });
  }
}

function onMessage(m) {
  switch (m.type) {
    case 'status':
      dashboard.service = { running: m.running, message: m.message };
      if (m.running) dashboard.lastSeq = 0;  // a new connection numbers from 1 again
      if (!m.running) {
        for (const d of Object.values(dashboard.devices)) d.connected = false;
        dashboard.layoutChanged = true;
      }
      break;
    case 'devices': setTable(m.devices); break;
    case 'notification': onNotification(m); break;
    case 'event': onEvent(m); break;
    case 'battery': {
      const d = Object.values(dashboard.devices).find((x) => x.name === m.name);
      if (d) d.battery = m.error ? { error: m.error } : { level: m.level };
      break;
    }
  }
}

let ws = null;
function connect() {
  ws = new WebSocket('ws://' + location.host + '/ws');
  ws.onopen = () => { dashboard.socket = 'open'; };
  ws.onmessage = (e) => onMessage(JSON.parse(e.data));
  ws.onclose = () => {
    dashboard.socket = 'closed';
    setTimeout(connect, 1000);
  };
}

dashboard.readBattery = function (name) {
  if (ws && ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify({ read: 'battery', name }));
};

function rate(stream) {
  const now = performance.now();
  while (stream.arrivals.length && stream.arrivals[0] < now - 2000) stream.arrivals.shift();
  return stream.arrivals.length / 2;
}

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

function layout() {
  const main = document.getElementById('devices');
  main.textContent = '';
  const list = Object.values(dashboard.devices).sort((a, b) => a.index - b.index);
  if (!list.length) main.appendChild(el('div', 'empty', 'No devices.'));
  for (const d of list) {
    const card = el('section', 'device');
    card.dataset.index = d.index;
    card.appendChild(el('h2', null, d.name));
    const meta = el('div', 'meta');
    const button = el('button', null, 'Read battery');
    button.onclick = () => dashboard.readBattery(d.name);
    card.appendChild(meta);
    card.appendChild(button);
    card.appendChild(el('div', 'firmware'));
    card.appendChild(el('div', 'rates'));
    for (const ch of [POSE, POINT]) {
      if (ch === POINT && !d.streams[POINT]) continue;
      const legend = el('div', 'legend');
      legend.dataset.ch = ch;
      card.appendChild(legend);
      const c = el('canvas');
      c.dataset.ch = ch;
      c.width = 576;
      c.height = ch === POSE ? 150 : 80;
      card.appendChild(c);
    }
    const events = el('canvas', 'events');
    events.width = 576;
    events.height = 58;  // two rows of events, and the time axis
    card.appendChild(events);
    main.appendChild(card);
    d.card = card;
  }
  dashboard.layoutChanged = false;
}

// The time axis under a plot: a tick each second of the window, "now" at the
// right edge. Kept in `dashboard.timeAxis` as drawn.
function timeTicks(width) {
  const ticks = [];
  for (let s = WINDOW_US / 1e6; s >= 0; s--)
    ticks.push({ x: Math.round(width - (s * 1e6 / WINDOW_US) * width), label: s ? '-' + s + ' s' : 'now' });
  return ticks;
}

function drawTimeAxis(g, canvas) {
  const ticks = timeTicks(canvas.width);
  g.save();
  g.strokeStyle = '#d5d8de';
  g.fillStyle = '#888';
  g.font = '10px sans-serif';
  g.lineWidth = 1;
  for (const t of ticks) {
    g.beginPath();
    g.moveTo(t.x + 0.5, 0);
    g.lineTo(t.x + 0.5, canvas.height);
    g.stroke();
    const w = g.measureText(t.label).width;
    g.fillText(t.label, Math.min(Math.max(t.x - w / 2, 0), canvas.width - w), canvas.height - 2);
  }
  g.restore();
  dashboard.timeAxis = ticks;
}

function drawSeries(canvas, samples, axes) {
  const g = canvas.getContext('2d');
  g.clearRect(0, 0, canvas.width, canvas.height);
  drawTimeAxis(g, canvas);
  if (!samples.length) return;
  let lo = Infinity, hi = -Infinity;
  for (const s of samples) for (let a = 1; a < s.length; a++) { lo = Math.min(lo, s[a]); hi = Math.max(hi, s[a]); }
  if (lo === hi) { lo -= 1; hi += 1; }
  const pad = 6, h = canvas.height - 2 * pad, w = canvas.width;
  const x = (ts) => w - ((dashboard.lastTs - ts) / WINDOW_US) * w;
  const y = (v) => pad + h - ((v - lo) / (hi - lo)) * h;
  g.fillStyle = '#888';
  g.font = '10px sans-serif';
  g.fillText(String(hi), 2, 10);
  g.fillText(String(lo), 2, canvas.height - 14);
  for (let a = 0; a < axes.length; a++) {
    g.strokeStyle = COLOURS[a];
    g.lineWidth = 1.5;
    g.beginPath();
    samples.forEach((s, i) => (i ? g.lineTo(x(s[0]), y(s[a + 1])) : g.moveTo(x(s[0]), y(s[a + 1]))));
    if (samples.length === 1) g.arc(x(samples[0][0]), y(samples[0][a + 1]), 2, 0, 7);
    g.stroke();
  }
}

function drawEvents(canvas, events) {
  const g = canvas.getContext('2d');
  g.clearRect(0, 0, canvas.width, canvas.height);
  drawTimeAxis(g, canvas);
  g.font = '11px sans-serif';
  g.fillStyle = '#888';
  g.fillText('button', 2, 14);
  g.fillText('gesture', 2, 36);
  for (const e of events) {
    const x = canvas.width - ((dashboard.lastTs - e.ts) / WINDOW_US) * canvas.width;
    const row = e.ch === BUTTON ? 14 : 36;
    g.fillStyle = e.ch === BUTTON ? '#3a6fd8' : '#c2410c';
    g.fillRect(x - 1, row - 10, 2, 12);
    g.fillText(String(e.value), x + 3, row);
  }
}

function draw() {
  const status = document.getElementById('status');
  if (dashboard.socket !== 'open') {
    status.className = 'status down';
    status.textContent = 'The dashboard program is not reachable; trying again.';
  } else {
    status.className = 'status ' + (dashboard.service.running ? 'up' : 'down');
    status.textContent = dashboard.service.message || 'Waiting for the service…';
  }
  const lost = document.getElementById('lost');
  if (lost) {
    lost.textContent = dashboard.lost ? dashboard.lost + ' messages lost on the way (which device sent them is unknown)' : '';
  }
  if (dashboard.layoutChanged) layout();
  for (const d of Object.values(dashboard.devices)) {
    const card = d.card;
    if (!card) continue;
    card.classList.toggle('off', !d.connected);
    const battery = d.battery ? (d.battery.error ? 'battery: ' + d.battery.error : 'battery ' + d.battery.level + ' %') : 'battery not read';
    card.querySelector(':scope > .meta').textContent =
      'index ' + d.index + ' · ' + d.address + ' · ' + (d.connected ? 'connected' : 'not connected') + ' · ' + battery;
    const fw = card.querySelector('.firmware');
    if (d.firmware) {
      const f = d.firmware;
      const pct = f.size ? Math.round((100 * f.sent) / f.size) : 0;
      fw.innerHTML = '';
      fw.appendChild(el('div', 'meta', f.over ? 'firmware update ' + (f.ok ? 'succeeded' : 'failed')
        : 'firmware update: image ' + f.image + ', ' + f.sent + ' of ' + f.size + ' bytes (' + pct + ' %)'));
      const bar = el('div', 'progress');
      const fill = el('div');
      fill.style.width = (f.over && f.ok ? 100 : pct) + '%';
      bar.appendChild(fill);
      fw.appendChild(bar);
    }
    const rates = Object.entries(d.streams).map(([ch, s]) =>
      (NAMES[ch] || 'characteristic ' + ch) + ' ' + rate(s).toFixed(1) + ' Hz (' + s.count + ')');
    card.querySelector(':scope > .rates').textContent = rates.join(' · ') || 'no frames yet';
    for (const ch of [POSE, POINT]) {
      const samples = d.samples[ch];
      const legend = card.querySelector('.legend[data-ch="' + ch + '"]');
      if (!legend) continue;
      const last = samples.length ? samples[samples.length - 1] : null;
      legend.textContent = '';
      legend.appendChild(el('span', null, NAMES[ch]));
      AXES[ch].forEach((a, i) => {
        const s = el('span', null, a + (last ? ' ' + last[i + 1] : ''));
        s.style.color = COLOURS[i];
        legend.appendChild(s);
      });
      drawSeries(card.querySelector('canvas[data-ch="' + ch + '"]'), samples, AXES[ch]);
    }
    drawEvents(card.querySelector('canvas.events'), d.events);
  }
}

connect();
setInterval(draw, 100);
draw();
