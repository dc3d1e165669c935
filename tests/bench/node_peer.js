// A plain Node.js net server sending the bench's 14-byte frames to COUNT
// subscribers of port 20001: node node_peer.js COUNT RATE (0: unpaced).
'use strict';
const net = require('net');
const count = Number(process.argv[2]);
const rate = Number(process.argv[3]);
const sockets = [];
let n = 0;

function frame() {
  const f = Buffer.alloc(14);
  f.writeBigUInt64LE(process.hrtime.bigint(), 0);
  f.writeUInt32LE(n >>> 0, 8);
  n += 1;
  return f;
}

function sendOne() {
  const f = frame();
  let room = true;
  for (const s of sockets) room = s.write(f) && room;
  return room;
}

function unpaced() {
  for (let i = 0; i < 256; i += 1) {
    if (!sendOne()) {
      // Wait for every full socket to drain before the next frame.
      const full = sockets.filter((s) => s.writableNeedDrain);
      let left = full.length;
      for (const s of full) s.once('drain', () => { if (--left === 0) setImmediate(unpaced); });
      return;
    }
  }
  setImmediate(unpaced);
}

function paced() {
  const period = 1e9 / rate;
  let due = process.hrtime.bigint();
  const tick = () => {
    const now = process.hrtime.bigint();
    while (due <= now) { sendOne(); due += BigInt(Math.round(period)); }
    setTimeout(tick, Math.max(0, Number(due - process.hrtime.bigint()) / 1e6));
  };
  tick();
}

net.createServer((s) => {
  sockets.push(s);
  s.on('error', () => {});
  if (sockets.length === count) (rate ? paced : unpaced)();
}).listen(20001);
