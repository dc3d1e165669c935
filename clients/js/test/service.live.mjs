// The Node transport against the running service on simulated devices.
import assert from "node:assert/strict";
import * as net from "node:net";
import { after, before, test } from "node:test";
import { BUTTON, ControlError, DISCONNECTED, FramedStream, LIST_REBUILT, LegacyStream, POSE6D, RECONNECTED, Service,
         TimeoutError, takeLegacyFrames, toHex } from "../dist/node.js";
import { World } from "./world.mjs";

const world = new World();
before(() => world.start());
after(() => world.stop());

const pose = (...v) => {
  const b = Buffer.alloc(12);
  v.forEach((x, i) => b.writeInt16LE(x, 2 * i));
  return b.toString("hex");
};

async function notifications(stream, count, waitMs = 5000) {
  const got = [];
  while (got.length < count) {
    const m = await stream.next(waitMs);
    assert.ok(m, `only ${got.length} of ${count} notifications came`);
    if (m.type === "notification") got.push(m);
  }
  return got;
}

test("the hello lists the connected devices and the names follow their indices", async () => {
  const stream = await FramedStream.connect();
  try {
    assert.equal(stream.hello.version, 1);
    assert.deepEqual(stream.hello.devices, [
      { index: 0, address: "c0ffee00a1b2", connected: true, name: "Ring-A1" },
      { index: 1, address: "c0ffee00a1b3", connected: true, name: "Ring-B2" },
    ]);
    assert.ok(Math.abs(stream.hello.wallTimeUs - Date.now() * 1000) < 5e6);
  } finally {
    stream.close();
  }
  const service = new Service();
  assert.deepEqual(await service.deviceNames(), ["Ring-A1", "Ring-B2"]);
  service.close();
});

test("battery and firmware information are read per device, and a refused code says why", async () => {
  const service = new Service();
  try {
    assert.equal(await service.batteryLevel("Ring-A1"), 87);
    assert.equal(await service.batteryLevel("Ring-B2"), 42);
    assert.equal(await service.firmwareInfo("Ring-A1"), 0x0102);
    await assert.rejects(service.control(7), (e) => e instanceof ControlError && e.code > 0);
  } finally {
    service.close();
  }
});

test("a device no one has: subscribing is accepted and brings nothing, a read times out and the next read works", async () => {
  const service = new Service({ timeoutMs: 700 });
  const stream = await FramedStream.connect();
  try {
    await service.subscribe("Nobody", BUTTON);
    await world.notify("Ring-A1", "0207", "01"); // Ring-A1's button is not subscribed
    assert.equal(await stream.next(300), undefined);
    assert.equal(stream.closed, false);
    const started = Date.now();
    await assert.rejects(service.batteryLevel("Nobody"), TimeoutError);
    assert.ok(Date.now() - started >= 600);
    assert.equal(await service.batteryLevel("Ring-B2"), 42);
  } finally {
    await service.unsubscribe("Nobody", BUTTON);
    service.close();
    stream.close();
  }
});

test("two streams of two devices are told apart frame by frame", async () => {
  const service = new Service();
  const stream = await FramedStream.connect();
  const legacy = await LegacyStream.connect();
  const devices = ["Ring-A1", "Ring-B2"];
  for (const d of devices) {
    await service.subscribe(d, POSE6D);
    await service.subscribe(d, BUTTON);
  }
  try {
    const sent = [];
    for (let round = 0; round < 3; round++) {
      for (const [index, d] of devices.entries()) {
        const p = [index, round, 0 - round, 100 * index, -7, 7]; // 0 - round: no -0, which deepEqual tells from 0
        await world.notify(d, "0205", pose(...p));
        await world.notify(d, "0207", (round + 10 * index).toString(16).padStart(2, "0"));
        sent.push([index, POSE6D, { kind: "pose6d", x: p[0], y: p[1], z: p[2], yaw: p[3], pitch: p[4], roll: p[5] }]);
        sent.push([index, BUTTON, { kind: "button", state: round + 10 * index }]);
      }
    }
    const got = await notifications(stream, sent.length);
    // Each device delivers in order; the two devices' notifications may interleave.
    for (const index of [0, 1])
      assert.deepEqual(got.filter((n) => n.index === index).map((n) => [n.index, n.characteristic, n.value]),
                       sent.filter((s) => s[0] === index));
    assert.deepEqual(got.map((n) => n.sequence), got.map((_, i) => got[0].sequence + i));
    assert.ok(got.every((n) => n.timestampUs >= stream.hello.clockBaseUs));
    // The legacy stream carried the same frames: a pose6D (14 bytes) and a button (3 bytes) each time.
    let bytes = new Uint8Array(0);
    const deadline = Date.now() + 5000;
    while (bytes.length < 6 * 17 && Date.now() < deadline) {
      const more = await legacy.receive(200);
      bytes = new Uint8Array([...bytes, ...more]);
    }
    assert.equal(bytes.length, 6 * 17);
    const firstPose = takeLegacyFrames(bytes.subarray(0, 14), 12).frames[0];
    assert.ok(sent.some((s) => s[0] === firstPose.index && s[1] === POSE6D &&
                            pose(...Object.values(s[2]).slice(1)) === toHex(firstPose.value)));
  } finally {
    for (const d of devices) {
      await service.unsubscribe(d, POSE6D);
      await service.unsubscribe(d, BUTTON);
    }
    service.close();
    stream.close();
    legacy.close();
  }
});

test("a reconnect reports who left, who came back and the new table", async () => {
  const service = new Service();
  const stream = await FramedStream.connect();
  const events = [];
  try {
    await world.present("Ring-A1", false);
    // The device's going is told at once, before any reconnect.
    let gone;
    while (!gone) {
      const m = await stream.next(5000);
      assert.ok(m, "no event when the device went");
      if (m.type === "event") gone = m;
    }
    assert.deepEqual([gone.event, gone.index, gone.device.name, gone.device.connected], [DISCONNECTED, 0, "Ring-A1", false]);
    await service.reconnectDevices();
    while (events.length === 0 || events.at(-1).event !== LIST_REBUILT) {
      const m = await stream.next(5000);
      assert.ok(m, "the reconnect did not finish");
      if (m.type === "event") events.push(m);
    }
  } finally {
    await world.present("Ring-A1", true);
    await service.reconnectDevices();
    service.close();
    stream.close();
  }
  assert.deepEqual(events.slice(0, -1).map((e) => [e.event, e.device.name, e.index]),
                   [[RECONNECTED, "Ring-B2", 0], [DISCONNECTED, "Ring-A1", 0]]);
  assert.deepEqual(events.at(-1).devices.map((d) => [d.name, d.index]), [["Ring-B2", 0]]);
});

test("a quiet stream is told from one the service closed, and codes to a stopped service are refused", async () => {
  const stream = await FramedStream.connect();
  const legacy = await LegacyStream.connect();
  assert.equal(await stream.next(100), undefined);
  assert.equal((await legacy.receive(100)).length, 0);
  assert.equal(stream.closed, false);
  assert.equal(legacy.closed, false);
  await world.stopService();
  const deadline = Date.now() + 10000;
  while (!stream.closed && Date.now() < deadline) await stream.next(200);
  while (!legacy.closed && Date.now() < deadline) await legacy.receive(200);
  assert.equal(stream.closed, true);
  assert.equal(legacy.closed, true);
  const started = Date.now();
  assert.equal(await stream.next(2000), undefined);
  assert.ok(Date.now() - started < 1000, "a closed stream does not wait");
  const service = new Service();
  await assert.rejects(service.control(148), (e) => e instanceof ControlError && e.code === 1062);
  await assert.rejects(FramedStream.connect());
});
