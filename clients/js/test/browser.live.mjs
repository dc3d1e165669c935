// The browser transport in headless Chromium, on a page of kestrane-dashboard's
// own origin, against the dashboard on the running service.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import * as path from "node:path";
import { after, before, test } from "node:test";
import { POSE6D, Service, decodeValue, fromHex } from "../dist/node.js";
import { Chromium } from "./chromium.mjs";
import { BIN, World } from "./world.mjs";

const world = new World();
let dashboard;
let origin;
let browser;

before(async () => {
  await world.start();
  dashboard = spawn(path.join(BIN, "kestrane-dashboard"), ["--port", "0"],
                    { env: world.env, stdio: ["ignore", "pipe", "pipe"], detached: true });
  origin = await new Promise((resolve, reject) => {
    let out = "";
    dashboard.stdout.on("data", (d) => {
      out += d;
      const m = /http:\/\/127\.0\.0\.1:(\d+)\//.exec(out);
      if (m) resolve(`http://127.0.0.1:${m[1]}`);
    });
    dashboard.on("exit", (code) => reject(new Error(`kestrane-dashboard ended (${code}): ${out}`)));
  });
  browser = await Chromium.launch();
  await browser.serve(origin, "/kestrane-client/", new URL("../dist/", import.meta.url).pathname);
  await browser.open(`${origin}/`);
  await browser.evaluate(`(async () => {
    const k = await import("/kestrane-client/browser.js");
    window.kestrane = k;
    window.stream = await k.DashboardStream.connect();
    const deadline = Date.now() + 5000;
    while (stream.devices.length === 0 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
  })()`);
});

after(() => {
  browser?.close();
  if (dashboard?.pid) {
    try {
      process.kill(-dashboard.pid, "SIGKILL");
    } catch {
      // already ended
    }
  }
  world.stop();
});

test("the page connects on its own origin and has the device table", async () => {
  assert.equal(await browser.evaluate("location.origin"), origin);
  assert.deepEqual(await browser.evaluate("stream.devices"), [
    { index: 0, address: "c0ffee00a1b2", connected: true, name: "Ring-A1" },
    { index: 1, address: "c0ffee00a1b3", connected: true, name: "Ring-B2" },
  ]);
});

test("notifications decode in the page as the framed stream's decoder decodes them", async () => {
  const service = new Service();
  const values = ["0a00f6ff6400b4004cff0000", "ff7f0080010000000000feff"];
  await service.subscribe("Ring-B2", POSE6D);
  try {
    for (const v of values) await world.notify("Ring-B2", "0205", v);
    const got = await browser.evaluate(`(async () => {
      const out = [];
      while (out.length < 2) {
        const m = await stream.next(5000);
        if (!m) break;
        if (m.type === "notification") out.push({ index: m.index, characteristic: m.characteristic,
                                                  raw: kestrane.toHex(m.raw), value: m.value });
      }
      return out;
    })()`);
    assert.deepEqual(got, values.map((v) => ({ index: 1, characteristic: POSE6D, raw: v, value: decodeValue(POSE6D, fromHex(v)) })));
  } finally {
    await service.unsubscribe("Ring-B2", POSE6D);
    service.close();
  }
});

test("battery levels are read through the dashboard; a device no one has times out", async () => {
  assert.equal(await browser.evaluate(`stream.batteryLevel("Ring-B2")`), 42);
  assert.equal(await browser.evaluate(`stream.batteryLevel("Nobody", 800).then(() => "read", (e) => e.name)`), "TimeoutError");
});

test("a device's link going and coming back reaches the page as events with the device", async () => {
  const wait = `(async () => {
    for (;;) {
      const m = await stream.next(5000);
      if (!m) return null;
      if (m.type === "event") return { event: m.event, index: m.index, name: m.device.name, connected: m.device.connected };
    }
  })()`;
  await world.present("Ring-A1", false);
  try {
    assert.deepEqual(await browser.evaluate(wait), { event: 2, index: 0, name: "Ring-A1", connected: false });
  } finally {
    await world.present("Ring-A1", true);
  }
  assert.deepEqual(await browser.evaluate(wait), { event: 3, index: 0, name: "Ring-A1", connected: true });
});

test("a quiet feed is told from one the dashboard closed", async () => {
  assert.deepEqual(await browser.evaluate(`stream.next(200).then((m) => [m === undefined, stream.closed])`), [true, false]);
  process.kill(-dashboard.pid, "SIGKILL");
  const [nothing, closed, waitedMs] = await browser.evaluate(`(async () => {
    const deadline = Date.now() + 5000;
    while (!stream.closed && Date.now() < deadline) await stream.next(200);
    const started = Date.now();
    const m = await stream.next(2000);
    return [m === undefined, stream.closed, Date.now() - started];
  })()`);
  assert.deepEqual([nothing, closed], [true, true]);
  assert.ok(waitedMs < 1000, "a closed feed does not wait");
});
