// The service from Node: the framed stream and the legacy stream over TCP,
// control codes through the service manager, the target device on port 19999
// and read results on port 20000. docs/protocol.md is the contract.
import { execFile } from "node:child_process";
import * as net from "node:net";
import * as os from "node:os";
import * as path from "node:path";
import { BUTTON, FrameDecoder, GESTURE, type Hello, type Message, POINT2D, POSE6D, ProtocolError } from "./protocol.js";

export * from "./protocol.js";

export const NAME_PORT = 19999;
export const DATA_PORT = 20000;
export const LEGACY_PORT = 20001;
export const FRAMED_PORT = 20002;

/** characteristic -> [subscribe code, unsubscribe code] */
export const SUBSCRIPTION_CODES: Readonly<Record<number, readonly [number, number]>> = {
  [POINT2D]: [128, 134],
  [GESTURE]: [129, 135],
  [POSE6D]: [130, 136],
  [BUTTON]: [131, 147],
};
export const SEND_DEVICE_NAMES = 133;
export const RECONNECT_DEVICES = 145;
export const START_FIRMWARE_UPDATE = 146;
export const READ_BATTERY = 148;
export const READ_FIRMWARE_INFO = 149;

/** The service manager refused a control code; `code` is its error (1062: the service is not running). */
export class ControlError extends Error {
  constructor(readonly code: number) {
    super(`control failed with error ${code}`);
    this.name = "ControlError";
  }
}

/** The service did not answer within the time allowed. */
export class TimeoutError extends Error {
  constructor(message = "the service did not answer") {
    super(message);
    this.name = "TimeoutError";
  }
}

// Beyond this many bytes not yet taken the socket stops being read: a reader
// that falls behind holds the kernel's buffers (and the service drops it, as
// the protocol says), not this process's memory.
const BUFFER_LIMIT = 1 << 20;

// A TCP connection whose bytes are taken on request.
class Connection {
  private chunks: Buffer[] = [];
  private size = 0;
  private waiter: (() => void) | undefined;
  closed = false;
  error: Error | undefined;

  private constructor(readonly socket: net.Socket) {
    socket.on("data", (chunk: Buffer) => {
      this.chunks.push(chunk);
      this.size += chunk.length;
      if (this.size >= BUFFER_LIMIT) socket.pause();
      this.wake();
    });
    socket.on("error", (e) => {
      this.error = e;
    });
    socket.on("close", () => {
      this.closed = true;
      this.wake();
    });
  }

  static open(host: string, port: number, timeoutMs = 10000): Promise<Connection> {
    return new Promise((resolve, reject) => {
      const socket = net.connect({ host, port });
      socket.setNoDelay(true);
      const timer = setTimeout(() => {
        socket.destroy();
        reject(new TimeoutError(`cannot connect to ${host}:${port}: no answer`));
      }, timeoutMs);
      socket.once("connect", () => {
        clearTimeout(timer);
        socket.removeAllListeners("error");
        resolve(new Connection(socket));
      });
      socket.once("error", (e) => {
        clearTimeout(timer);
        reject(Object.assign(new Error(`cannot connect to ${host}:${port}: ${e.message}`), { cause: e }));
      });
    });
  }

  private wake(): void {
    const w = this.waiter;
    this.waiter = undefined;
    w?.();
  }

  /** Waits until bytes are there, the connection has closed, or `waitMs` is over. */
  async ready(waitMs: number): Promise<void> {
    if (this.size > 0 || this.closed) return;
    await new Promise<void>((resolve) => {
      const timer = setTimeout(() => {
        this.waiter = undefined;
        resolve();
      }, Math.max(0, waitMs));
      this.waiter = () => {
        clearTimeout(timer);
        resolve();
      };
    });
  }

  get buffered(): number {
    return this.size;
  }

  /** Whatever has arrived, at most `max` bytes. */
  take(max = Infinity): Buffer {
    const all = Buffer.concat(this.chunks, this.size);
    const out = all.subarray(0, Math.min(max, all.length));
    const rest = all.subarray(out.length);
    this.chunks = rest.length ? [rest] : [];
    this.size = rest.length;
    if (this.size < BUFFER_LIMIT && this.socket.isPaused()) this.socket.resume();
    return out;
  }

  async exactly(count: number, waitMs: number): Promise<Buffer> {
    const deadline = Date.now() + waitMs;
    while (this.size < count && !this.closed && Date.now() < deadline) await this.ready(deadline - Date.now());
    if (this.size < count) throw new TimeoutError();
    return this.take(count);
  }

  write(bytes: Uint8Array | string): void {
    this.socket.write(bytes);
  }

  close(): void {
    this.socket.destroy();
  }
}

/**
 * A connection to the framed stream; its hello is read on connecting.
 * `next` resolves to undefined both when nothing came in time and when the
 * service closed the stream: `closed` tells which.
 */
export class FramedStream {
  private readonly decoder = new FrameDecoder();
  private readonly pending: Message[] = [];
  private failure: ProtocolError | undefined;

  private constructor(private readonly connection: Connection, public hello: Hello) {}

  static async connect(host = "127.0.0.1", port = FRAMED_PORT): Promise<FramedStream> {
    const connection = await Connection.open(host, port);
    const stream = new FramedStream(connection, undefined as unknown as Hello);
    const first = await stream.next(10000);
    if (!first || first.type !== "hello") {
      connection.close();
      throw new ProtocolError("the framed stream did not begin with a hello");
    }
    stream.hello = first;
    return stream;
  }

  /** Whether the service has closed the stream and every message that came before has been taken. */
  get closed(): boolean {
    return this.connection.closed && this.connection.buffered === 0 && this.pending.length === 0;
  }

  /** The next notification or event within `waitMs`; a wait of 0 still takes what has arrived. */
  async next(waitMs: number): Promise<Message | undefined> {
    const deadline = Date.now() + waitMs;
    for (;;) {
      // Bytes are taken only once every message decoded before is out, so
      // what waits here is bounded by what the connection holds.
      if (this.pending.length > 0) return this.pending.shift();
      if (this.failure) throw this.failure;
      const bytes = this.connection.take();
      if (bytes.length > 0) {
        this.decoder.push(bytes);
        try {
          for (let m = this.decoder.next(); m; m = this.decoder.next()) this.pending.push(m);
        } catch (e) {
          // The stream cannot be followed past bytes that break the format;
          // the messages before them still come out first.
          this.failure = e as ProtocolError;
          this.connection.close();
        }
        continue;
      }
      if (this.connection.closed || Date.now() >= deadline) return undefined;
      await this.connection.ready(deadline - Date.now());
    }
  }

  /** Messages until `waitMs` passes with none, or the stream closes. */
  async *messages(waitMs: number): AsyncGenerator<Message> {
    for (;;) {
      const m = await this.next(waitMs);
      if (!m) return;
      yield m;
    }
  }

  close(): void {
    this.connection.close();
  }
}

/** A connection to the legacy stream: raw bytes, as they come. */
export class LegacyStream {
  private constructor(private readonly connection: Connection) {}

  static async connect(host = "127.0.0.1", port = LEGACY_PORT): Promise<LegacyStream> {
    return new LegacyStream(await Connection.open(host, port));
  }

  /** What arrives within `waitMs`; empty when nothing came or the service closed the stream (`closed` says so). */
  async receive(waitMs: number): Promise<Uint8Array> {
    await this.connection.ready(waitMs);
    return new Uint8Array(this.connection.take());
  }

  /** Whether the service has closed the stream and every byte that came before has been taken. */
  get closed(): boolean {
    return this.connection.closed && this.connection.buffered === 0;
  }

  /** Any byte ends the subscription of this connection. */
  endSubscription(): void {
    this.connection.write("x");
  }

  close(): void {
    this.connection.close();
  }
}

export interface ServiceOptions {
  host?: string;
  serviceName?: string;
  /** The Linux host's root (default $KESTRANE_HOST_ROOT, else ~/.kestrane-host). */
  hostRoot?: string;
  /** How long a read waits for its result (default 5000 ms). */
  timeoutMs?: number;
  /** Whose service manager to use (default: this system's). */
  platform?: NodeJS.Platform;
}

/**
 * The service: control codes through the service manager, the target device
 * on port 19999, read results on port 20000. Calls are queued: one at a time,
 * since the target device is one for all of them.
 */
export class Service {
  readonly host: string;
  readonly serviceName: string;
  readonly timeoutMs: number;
  private readonly hostRoot: string;
  private readonly platform: NodeJS.Platform;
  private names: Connection | undefined;
  private data: Connection | undefined;
  private queue: Promise<unknown> = Promise.resolve();

  constructor(options: ServiceOptions = {}) {
    this.host = options.host ?? "127.0.0.1";
    this.serviceName = options.serviceName ?? "KestraneService";
    this.timeoutMs = options.timeoutMs ?? 5000;
    this.platform = options.platform ?? process.platform;
    this.hostRoot = options.hostRoot ?? (process.env.KESTRANE_HOST_ROOT || path.join(os.homedir(), ".kestrane-host"));
  }

  private serial<T>(work: () => Promise<T>): Promise<T> {
    const run = this.queue.then(work, work);
    this.queue = run.catch(() => undefined);
    return run;
  }

  /** Sends a control code (128 to 255); resolves once the service has handled it. */
  control(code: number): Promise<void> {
    return this.platform === "win32" ? this.controlWindows(code) : this.controlHost(code);
  }

  private controlHost(code: number): Promise<void> {
    const where = path.join(this.hostRoot, "services", this.serviceName, "control.sock");
    return new Promise((resolve, reject) => {
      const socket = net.connect({ path: where });
      let answer = "";
      let connected = false;
      socket.setTimeout(35000, () => socket.destroy(new Error("no answer")));
      socket.on("connect", () => {
        connected = true;
        socket.write(`CONTROL ${code}\n`);
      });
      socket.on("data", (chunk) => {
        answer += chunk.toString("latin1");
        if (answer.length > 256 || answer.includes("\n")) socket.end();
      });
      socket.on("error", () => undefined);
      socket.on("close", () => {
        if (!connected) return reject(new ControlError(1062)); // not active
        const words = answer.split(/\s+/).filter(Boolean);
        if (words[0] === "OK") return resolve();
        reject(new ControlError(words.length > 1 && /^\d+$/.test(words[1]) ? Number(words[1]) : 1053));
      });
    });
  }

  // Node has no call of its own into the service manager; sc.exe sends
  // user-defined codes and prints its error as "FAILED n".
  private controlWindows(code: number): Promise<void> {
    return new Promise((resolve, reject) => {
      execFile("sc.exe", ["control", this.serviceName, String(code)], { windowsHide: true }, (error, stdout) => {
        if (!error) return resolve();
        const failed = /FAILED (\d+)/.exec(String(stdout));
        reject(new ControlError(failed ? Number(failed[1]) : 1053));
      });
    });
  }

  private async nameDeviceNow(name: string): Promise<void> {
    if (!this.names || this.names.closed) this.names = await Connection.open(this.host, NAME_PORT);
    this.names.take(); // a device-name list sent to every connection is not an answer
    this.names.write(Buffer.from(name, "utf8")); // the names the device table gives, as they came
    try {
      await this.names.exactly(4, this.timeoutMs);
    } catch (e) {
      this.names.close();
      this.names = undefined;
      throw e;
    }
  }

  /** Makes `name` (its first 7 bytes count) the target of the next commands. */
  nameDevice(name: string): Promise<void> {
    return this.serial(() => this.nameDeviceNow(name));
  }

  private codes(characteristic: number): readonly [number, number] {
    const codes = SUBSCRIPTION_CODES[characteristic];
    if (!codes) throw new RangeError(`no subscription for characteristic 0x${characteristic.toString(16)}`);
    return codes;
  }

  /** A device no connected device is named after is accepted and nothing happens, as the service does. */
  subscribe(device: string, characteristic: number): Promise<void> {
    const [on] = this.codes(characteristic);
    return this.serial(async () => {
      await this.nameDeviceNow(device);
      await this.control(on);
    });
  }

  unsubscribe(device: string, characteristic: number): Promise<void> {
    const [, off] = this.codes(characteristic);
    return this.serial(async () => {
      await this.nameDeviceNow(device);
      await this.control(off);
    });
  }

  private read(device: string, code: number): Promise<number> {
    return this.serial(async () => {
      // The latest connection on the data port receives the results.
      if (!this.data || this.data.closed) this.data = await Connection.open(this.host, DATA_PORT);
      this.data.take();
      await this.nameDeviceNow(device);
      await this.control(code);
      try {
        return (await this.data.exactly(4, this.timeoutMs)).readUInt32LE(0);
      } catch (e) {
        // A result that comes late must not pass for the next one's.
        this.data.close();
        this.data = undefined;
        throw e;
      }
    });
  }

  /** 0 to 100; rejects with TimeoutError when no device has that name. */
  batteryLevel(device: string): Promise<number> {
    return this.read(device, READ_BATTERY);
  }

  firmwareInfo(device: string): Promise<number> {
    return this.read(device, READ_FIRMWARE_INFO);
  }

  startFirmwareUpdate(device: string): Promise<void> {
    return this.serial(async () => {
      await this.nameDeviceNow(device);
      await this.control(START_FIRMWARE_UPDATE);
    });
  }

  reconnectDevices(): Promise<void> {
    return this.serial(() => this.control(RECONNECT_DEVICES));
  }

  /** The connected devices' names in index order (the framed stream's table). */
  async deviceNames(): Promise<string[]> {
    const stream = await FramedStream.connect(this.host);
    stream.close();
    return stream.hello.devices
      .filter((d) => d.connected)
      .sort((a, b) => a.index - b.index)
      .map((d) => d.name);
  }

  frames(): Promise<FramedStream> {
    return FramedStream.connect(this.host);
  }

  close(): void {
    this.names?.close();
    this.data?.close();
    this.names = this.data = undefined;
  }
}
