// The service from a web page, through kestrane-dashboard's WebSocket: the
// dashboard reads the framed stream and passes each message on as JSON. Its
// notifications' bytes are decoded here by the same code as the framed
// stream's, so a page sees exactly what a Node or native client sees. Pages
// are served from the dashboard's own origin; connect from there.
import { type Device, type DeviceEvent, type Message, type Notification, ProtocolError, decodeValue, fromHex } from "./protocol.js";

export * from "./protocol.js";

/** The service did not answer within the time allowed. */
export class TimeoutError extends Error {
  constructor(message = "the service did not answer") {
    super(message);
    this.name = "TimeoutError";
  }
}

const EVENT_KINDS: Record<string, number> = {
  connected: 1,
  disconnected: 2,
  reconnected: 3,
  "list rebuilt": 4,
  "firmware progress": 5,
  "firmware end": 6,
};

// The dashboard's text is trusted no more than the service's bytes.
const MAX_TEXT = 4 << 20;
const QUEUE_LIMIT = 4096;

type Json = Record<string, unknown>;

function uint(v: unknown, max: number, what: string): number {
  if (typeof v !== "number" || !Number.isInteger(v) || v < 0 || v > max) throw new ProtocolError(`bad ${what}`);
  return v;
}

function device(v: unknown): Device {
  const d = (v ?? {}) as Json;
  if (typeof d.address !== "string" || typeof d.name !== "string" || typeof d.connected !== "boolean")
    throw new ProtocolError("bad device");
  return { index: d.index === null ? 0xffff : uint(d.index, 0xffff, "index"), address: d.address,
           connected: d.connected, name: d.name };
}

function table(v: unknown): Device[] {
  if (!Array.isArray(v)) throw new ProtocolError("bad device table");
  return v.map(device);
}

/**
 * The dashboard's live feed. `devices` is the latest device table; `next`
 * resolves to undefined both when nothing came in time and when the
 * connection closed: `closed` tells which.
 */
export class DashboardStream {
  devices: Device[] = [];
  /** Whether the dashboard is connected to the service, and what it last said about it. */
  running = false;
  status = "";
  private readonly pending: Message[] = [];
  private readonly batteries = new Map<string, ((r: { level?: number; error?: string }) => void)[]>();
  private waiter: (() => void) | undefined;
  private isClosed = false;
  private failure: Error | undefined;

  private constructor(private readonly socket: WebSocket) {
    socket.onmessage = (e: MessageEvent) => {
      try {
        if (typeof e.data !== "string" || e.data.length > MAX_TEXT) throw new ProtocolError("not a dashboard message");
        this.take(JSON.parse(e.data) as Json);
      } catch (error) {
        this.failure = error instanceof ProtocolError ? error : new ProtocolError(String(error));
        this.socket.close();
      }
      this.wake();
    };
    socket.onclose = () => {
      this.isClosed = true;
      for (const [, waiting] of this.batteries) for (const w of waiting) w({ error: "the dashboard closed" });
      this.batteries.clear();
      this.wake();
    };
  }

  /** Connects to the dashboard this page came from, or to `url`. */
  static connect(url?: string, timeoutMs = 10000): Promise<DashboardStream> {
    const where = url ?? `${location.protocol === "https:" ? "wss:" : "ws:"}//${location.host}/ws`;
    return new Promise((resolve, reject) => {
      const socket = new WebSocket(where);
      const timer = setTimeout(() => {
        socket.close();
        reject(new TimeoutError(`cannot connect to ${where}: no answer`));
      }, timeoutMs);
      socket.onopen = () => {
        clearTimeout(timer);
        resolve(new DashboardStream(socket));
      };
      socket.onerror = () => {
        clearTimeout(timer);
        reject(new Error(`cannot connect to ${where}`));
      };
    });
  }

  get closed(): boolean {
    return this.isClosed && this.pending.length === 0;
  }

  private wake(): void {
    const w = this.waiter;
    this.waiter = undefined;
    w?.();
  }

  private take(j: Json): void {
    switch (j.type) {
      case "status":
        this.running = j.running === true;
        this.status = typeof j.message === "string" ? j.message : "";
        return;
      case "devices":
        this.devices = table(j.devices);
        return;
      case "battery": {
        const name = String(j.name);
        const waiting = this.batteries.get(name);
        this.batteries.delete(name);
        const result = typeof j.level === "number" ? { level: j.level } : { error: String(j.error ?? "no level") };
        for (const w of waiting ?? []) w(result);
        return;
      }
      case "notification": {
        if (typeof j.raw !== "string") throw new ProtocolError("bad notification");
        const characteristic = uint(j.ch, 0xffff, "characteristic");
        const raw = fromHex(j.raw);
        const n: Notification = { type: "notification", sequence: uint(j.seq, 0xffffffff, "sequence"),
          timestampUs: uint(j.ts, Number.MAX_SAFE_INTEGER, "timestamp"), index: uint(j.index, 0xffff, "index"),
          characteristic, raw, value: decodeValue(characteristic, raw) };
        this.push(n);
        return;
      }
      case "event": {
        const kind = EVENT_KINDS[String(j.kind)];
        if (kind === undefined) return; // a kind of a later version
        const e: DeviceEvent = { type: "event", sequence: uint(j.seq, 0xffffffff, "sequence"),
          timestampUs: uint(j.ts, Number.MAX_SAFE_INTEGER, "timestamp"), event: kind,
          index: j.index === null ? 0xffff : uint(j.index, 0xffff, "index") };
        if (kind <= 3) e.device = device(j.device);
        if (kind === 4) e.devices = this.devices = table(j.devices);
        if (kind === 5) {
          e.image = uint(j.image, 0xff, "image");
          e.sent = uint(j.sent, 0xffffffff, "sent");
          e.size = uint(j.size, 0xffffffff, "size");
        }
        if (kind === 6) e.succeeded = j.ok === true;
        this.push(e);
        return;
      }
      default:
        return; // a message of a later dashboard
    }
  }

  private push(m: Message): void {
    // A page that does not keep up loses the oldest, as the service's own
    // queues do; sequence numbers show the gap.
    if (this.pending.length >= QUEUE_LIMIT) this.pending.shift();
    this.pending.push(m);
  }

  /** The next notification or event within `waitMs`. */
  async next(waitMs: number): Promise<Message | undefined> {
    const deadline = Date.now() + waitMs;
    for (;;) {
      if (this.pending.length > 0) return this.pending.shift();
      if (this.failure) throw this.failure;
      if (this.isClosed || Date.now() >= deadline) return undefined;
      await new Promise<void>((resolve) => {
        const timer = setTimeout(() => {
          this.waiter = undefined;
          resolve();
        }, deadline - Date.now());
        this.waiter = () => {
          clearTimeout(timer);
          resolve();
        };
      });
    }
  }

  /** The device's battery level (0 to 100), read by the dashboard; rejects with TimeoutError when no device has that name. */
  batteryLevel(name: string, timeoutMs = 10000): Promise<number> {
    if (this.isClosed) return Promise.reject(new Error("the dashboard closed"));
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        const waiting = this.batteries.get(name);
        if (waiting) waiting.splice(waiting.indexOf(done), 1);
        reject(new TimeoutError());
      }, timeoutMs);
      const done = (r: { level?: number; error?: string }) => {
        clearTimeout(timer);
        if (r.level !== undefined) resolve(r.level);
        else reject(/did not answer/.test(r.error ?? "") ? new TimeoutError() : new Error(r.error));
      };
      const waiting = this.batteries.get(name) ?? [];
      waiting.push(done);
      this.batteries.set(name, waiting);
      this.socket.send(JSON.stringify({ read: "battery", name }));
    });
  }

  close(): void {
    this.socket.close();
  }
}
