// The service on two simulated devices in a temporary host root, for the
// tests against the running service: started once per test file, ended
// whatever happens. The same world as the C++ and Python client tests'.
import { execFile } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import * as net from "node:net";
import { tmpdir } from "node:os";
import * as path from "node:path";
import { promisify } from "node:util";

const run = promisify(execFile);
export const BIN = process.env.KESTRANE_BIN_DIR || path.resolve(new URL("../../../build/bin", import.meta.url).pathname);

export const DEVICES = { devices: [
  { name: "Ring-A1", address: "c0ffee00a1b2", layout: "standard", battery: 87, otaInfo: "0000000000000201" },
  { name: "Ring-B2", address: "c0ffee00a1b3", layout: "standard", battery: 42 },
] };

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function canConnect(port) {
  return new Promise((resolve) => {
    const s = net.connect({ host: "127.0.0.1", port });
    s.once("connect", () => { s.destroy(); resolve(true); });
    s.once("error", () => resolve(false));
  });
}

export class World {
  constructor() {
    this.root = mkdtempSync(path.join(tmpdir(), "kestrane-js-"));
    process.env.KESTRANE_HOST_ROOT = this.root;
    this.env = { ...process.env, KESTRANE_HOST_ROOT: this.root };
    delete this.env.KESTRANE_SERVICE_NAME;
    delete this.env.KESTRANE_BLE_DEVICES;
  }

  async run(program, ...args) {
    const { stdout } = await run(path.join(BIN, program), args, { env: this.env, timeout: 60000 });
    return stdout;
  }

  async start() {
    writeFileSync(path.join(this.root, "ble-devices.json"), JSON.stringify(DEVICES));
    await this.run("kestrane-service", "-install");
    await this.run("kestrane-sc", "start", "KestraneService");
    const deadline = Date.now() + 10000;
    while (Date.now() < deadline) {
      if (await canConnect(20002)) return;
      await sleep(50);
    }
    throw new Error("the framed stream did not come up");
  }

  notify(device, characteristic, hex) {
    return this.run("kestrane-blesim", "notify", device, characteristic, hex);
  }

  present(device, on) {
    return this.run("kestrane-blesim", "present", device, on ? "on" : "off");
  }

  stopService() {
    return this.run("kestrane-sc", "stop", "KestraneService");
  }

  stop() {
    try {
      const pid = Number(readFileSync(path.join(this.root, "services", "KestraneService", "pid"), "utf8").trim());
      if (pid > 0) process.kill(pid, "SIGKILL");
    } catch {
      // not running
    }
    rmSync(this.root, { recursive: true, force: true });
  }
}
