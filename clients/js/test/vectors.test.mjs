// The decoder on the byte sequences every client library shares.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { test } from "node:test";
import { FrameDecoder, ProtocolError, fromHex, takeLegacyFrames, toHex } from "../dist/index.js";

const vectors = JSON.parse(readFileSync(new URL("../../vectors/framed-stream.json", import.meta.url), "utf8"));

const device = (d) => ({ index: d.index, address: d.address, connected: d.connected, name: d.name });

function value(v) {
  switch (v.kind) {
    case "pose6d": return { pose6d: [v.x, v.y, v.z, v.yaw, v.pitch, v.roll] };
    case "point2d": return { point2d: [v.x, v.y] };
    case "button": return { button: v.state };
    case "gesture": return { gesture: v.code };
    default: return { raw: toHex(v.bytes) };
  }
}

// A decoded message in the vectors' own terms.
function plain(m) {
  if (m.type === "hello")
    return { type: "hello", version: m.version, clock_base_us: m.clockBaseUs, wall_time_us: m.wallTimeUs,
             devices: m.devices.map(device) };
  if (m.type === "notification")
    return { type: "notification", sequence: m.sequence, timestamp_us: m.timestampUs, index: m.index,
             characteristic: m.characteristic, raw: toHex(m.raw), value: value(m.value) };
  const out = { type: "event", sequence: m.sequence, timestamp_us: m.timestampUs, event: m.event, index: m.index };
  if (m.event >= 1 && m.event <= 3) out.device = device(m.device);
  if (m.event === 4) out.devices = m.devices.map(device);
  if (m.event === 5) Object.assign(out, { image: m.image, sent: m.sent, size: m.size });
  if (m.event === 6) out.succeeded = m.succeeded;
  return out;
}

function decode(stream, piece) {
  const decoder = new FrameDecoder();
  const got = [];
  try {
    for (let at = 0; at < stream.length; at += piece) {
      decoder.push(stream.subarray(at, at + piece));
      for (let m = decoder.next(); m; m = decoder.next()) got.push(plain(m));
    }
  } catch (e) {
    if (!(e instanceof ProtocolError)) throw e;
    return { messages: got, error: e.message };
  }
  return { messages: got, error: null };
}

test("the shared vectors decode as written whatever pieces the bytes come in", async (t) => {
  assert.ok(vectors.cases.length > 0);
  for (const c of vectors.cases) {
    const stream = fromHex(c.bytes.join(""));
    for (const piece of [1, 7, Math.max(1, stream.length)]) {
      await t.test(`${c.name} (pieces of ${piece})`, () => {
        assert.deepEqual(decode(stream, piece), { messages: c.messages, error: c.error });
      });
    }
  }
});

test("a decoder keeps what it was fed across calls, in a buffer that grows and is reused", () => {
  // Larger than the decoder's first buffer, fed in pieces that straddle messages.
  const one = fromHex("02001e000000" + "01000000" + "0000000000000000" + "0000" + "0502" + "0c00" + "0a00f6ff6400b4004cff0000");
  const many = new Uint8Array(one.length * 400);
  for (let i = 0; i < 400; i++) many.set(one, i * one.length);
  const decoder = new FrameDecoder();
  let count = 0;
  for (let at = 0; at < many.length; at += 997) {
    decoder.push(many.subarray(at, at + 997));
    while (decoder.next()) count++;
  }
  assert.equal(count, 400);
});

test("legacy frames are taken whole when their size is known", () => {
  const { frames, rest } = takeLegacyFrames(fromHex("05000006010007"), 1);
  assert.deepEqual(frames.map((f) => [f.index, toHex(f.value)]), [[0, "05"], [1, "06"]]);
  assert.equal(toHex(rest), "07");
});
