// Decoding of the framed stream (port 20002) and of characteristic values,
// bytes in and messages out: no sockets, so the same code runs in Node and in
// browsers. docs/protocol.md is the contract. A version-1 reader skips message
// types it does not know and the fields a later version adds at the end of a
// body or of a device entry.

export const HELLO = 1;
export const NOTIFICATION = 2;
export const DEVICE_EVENT = 3;

export const CONNECTED = 1;
export const DISCONNECTED = 2;
export const RECONNECTED = 3;
export const LIST_REBUILT = 4;
export const FIRMWARE_PROGRESS = 5;
export const FIRMWARE_END = 6;

export const NO_INDEX = 0xffff;

export const POSE6D = 0x0205;
export const POINT2D = 0x0206;
export const BUTTON = 0x0207;
export const GESTURE = 0x0208;

export const MAX_BODY = 1 << 20;

/** The bytes do not follow the protocol. */
export class ProtocolError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "ProtocolError";
  }
}

export interface Device {
  /** Position among the connected devices; NO_INDEX when it has none. */
  index: number;
  /** Twelve lower-case hex digits, most significant byte first. */
  address: string;
  connected: boolean;
  name: string;
}

// Clock values are microseconds; a number holds them exactly up to 2^53
// (285 years of a monotonic clock).
export interface Hello {
  type: "hello";
  version: number;
  clockBaseUs: number;
  wallTimeUs: number;
  devices: Device[];
}

export type Value =
  | { kind: "pose6d"; x: number; y: number; z: number; yaw: number; pitch: number; roll: number }
  | { kind: "point2d"; x: number; y: number }
  | { kind: "button"; state: number }
  | { kind: "gesture"; code: number }
  | { kind: "raw"; bytes: Uint8Array };

export interface Notification {
  type: "notification";
  sequence: number;
  timestampUs: number;
  index: number;
  characteristic: number;
  raw: Uint8Array;
  value: Value;
}

export interface DeviceEvent {
  type: "event";
  sequence: number;
  timestampUs: number;
  event: number;
  index: number;
  /** Connected, disconnected, reconnected. */
  device?: Device;
  /** List rebuilt: the new table. */
  devices?: Device[];
  /** Firmware progress. */
  image?: number;
  sent?: number;
  size?: number;
  /** Firmware end. */
  succeeded?: boolean;
}

export type Message = Hello | Notification | DeviceEvent;

/** A standard input value decoded; any other value (or size) as its bytes. */
export function decodeValue(characteristic: number, raw: Uint8Array): Value {
  const view = new DataView(raw.buffer, raw.byteOffset, raw.byteLength);
  const i16 = (at: number) => view.getInt16(at, true);
  if (characteristic === POSE6D && raw.length === 12)
    return { kind: "pose6d", x: i16(0), y: i16(2), z: i16(4), yaw: i16(6), pitch: i16(8), roll: i16(10) };
  if (characteristic === POINT2D && raw.length === 4) return { kind: "point2d", x: i16(0), y: i16(2) };
  if (characteristic === BUTTON && raw.length === 1) return { kind: "button", state: raw[0] };
  if (characteristic === GESTURE && raw.length === 1) return { kind: "gesture", code: raw[0] };
  return { kind: "raw", bytes: raw.slice() };
}

const utf8 = new TextDecoder("utf-8");

export function toHex(bytes: Uint8Array): string {
  let out = "";
  for (const b of bytes) out += b.toString(16).padStart(2, "0");
  return out;
}

export function fromHex(hex: string): Uint8Array {
  if (hex.length % 2 !== 0 || /[^0-9a-fA-F]/.test(hex)) throw new ProtocolError("not hex");
  const out = new Uint8Array(hex.length / 2);
  for (let i = 0; i < out.length; i++) out[i] = parseInt(hex.substr(2 * i, 2), 16);
  return out;
}

// Reading a body: every field is checked against its end.
class Reader {
  private readonly view: DataView;
  at = 0;
  constructor(private readonly body: Uint8Array) {
    this.view = new DataView(body.buffer, body.byteOffset, body.byteLength);
  }
  private need(n: number): void {
    if (this.at + n > this.body.length) throw new ProtocolError("message body too short");
  }
  u8(): number {
    this.need(1);
    return this.body[this.at++];
  }
  u16(): number {
    this.need(2);
    const v = this.view.getUint16(this.at, true);
    this.at += 2;
    return v;
  }
  u32(): number {
    this.need(4);
    const v = this.view.getUint32(this.at, true);
    this.at += 4;
    return v;
  }
  u64(): number {
    this.need(8);
    const v = Number(this.view.getBigUint64(this.at, true));
    this.at += 8;
    return v;
  }
  i64(): number {
    this.need(8);
    const v = Number(this.view.getBigInt64(this.at, true));
    this.at += 8;
    return v;
  }
  bytes(n: number): Uint8Array {
    this.need(n);
    const out = this.body.subarray(this.at, this.at + n);
    this.at += n;
    return out;
  }
}

function readDevice(r: Reader): Device {
  const size = r.u16();
  const end = r.at + size;
  if (size < 10) throw new ProtocolError("device entry too short");
  const index = r.u16();
  const address = toHex(r.bytes(6));
  const connected = r.u8() !== 0;
  const nameSize = r.u8();
  if (r.at + nameSize > end) throw new ProtocolError("device name past its entry");
  const name = utf8.decode(r.bytes(nameSize));
  r.bytes(end - r.at); // later fields
  return { index, address, connected, name };
}

function readTable(r: Reader): Device[] {
  const count = r.u16();
  const out: Device[] = [];
  for (let i = 0; i < count; i++) out.push(readDevice(r));
  return out;
}

/** One message from its type and body; undefined for a type this version does not know. */
export function decodeMessage(type: number, body: Uint8Array): Message | undefined {
  const r = new Reader(body);
  switch (type) {
    case HELLO: {
      const version = r.u16();
      const clockBaseUs = r.u64();
      const wallTimeUs = r.i64();
      return { type: "hello", version, clockBaseUs, wallTimeUs, devices: readTable(r) };
    }
    case NOTIFICATION: {
      const sequence = r.u32();
      const timestampUs = r.u64();
      const index = r.u16();
      const characteristic = r.u16();
      const raw = r.bytes(r.u16()).slice();
      return { type: "notification", sequence, timestampUs, index, characteristic, raw,
               value: decodeValue(characteristic, raw) };
    }
    case DEVICE_EVENT: {
      const e: DeviceEvent = { type: "event", sequence: r.u32(), timestampUs: r.u64(), event: r.u16(), index: r.u16() };
      switch (e.event) {
        case CONNECTED:
        case DISCONNECTED:
        case RECONNECTED:
          e.device = readDevice(r);
          break;
        case LIST_REBUILT:
          e.devices = readTable(r);
          break;
        case FIRMWARE_PROGRESS:
          e.image = r.u8();
          e.sent = r.u32();
          e.size = r.u32();
          break;
        case FIRMWARE_END:
          e.succeeded = r.u8() === 0;
          break;
        default:
          break; // an event of a later version: its common fields only
      }
      return e;
    }
    default:
      return undefined;
  }
}

/**
 * Splits framed-stream bytes into messages, whatever pieces they come in.
 * Holds at most one message body (1 MiB) plus what was fed last.
 */
export class FrameDecoder {
  private buffer = new Uint8Array(4096);
  private start = 0;
  private end = 0;

  /** Takes more bytes, in whatever pieces they came. */
  push(bytes: Uint8Array): void {
    this.append(bytes);
  }

  /**
   * The next whole message, or undefined until more bytes are pushed. Throws
   * ProtocolError on bytes that break the format; the messages before them
   * have come out first.
   */
  next(): Message | undefined {
    for (;;) {
      const available = this.end - this.start;
      if (available < 6) return undefined;
      const view = new DataView(this.buffer.buffer, this.start, available);
      const type = view.getUint16(0, true);
      const size = view.getUint32(2, true);
      if (size > MAX_BODY) throw new ProtocolError("message body larger than 1 MiB");
      if (available < 6 + size) return undefined;
      const body = this.buffer.subarray(this.start + 6, this.start + 6 + size);
      const message = decodeMessage(type, body);
      this.start += 6 + size;
      if (this.start === this.end) this.start = this.end = 0;
      if (message) return message;
    }
  }

  private append(bytes: Uint8Array): void {
    if (this.end + bytes.length > this.buffer.length) {
      const kept = this.end - this.start;
      let capacity = this.buffer.length;
      while (capacity < kept + bytes.length) capacity *= 2;
      if (capacity === this.buffer.length) {
        this.buffer.copyWithin(0, this.start, this.end);
      } else {
        const next = new Uint8Array(capacity);
        next.set(this.buffer.subarray(this.start, this.end));
        this.buffer = next;
      }
      this.start = 0;
      this.end = kept;
    }
    this.buffer.set(bytes, this.end);
    this.end += bytes.length;
  }
}

/**
 * Frames of the legacy stream (port 20001) when every subscribed value has
 * `valueSize` bytes: the whole frames from the front of `pending`, and what is
 * left. The legacy stream cannot say where a frame ends; the caller must know.
 */
export function takeLegacyFrames(pending: Uint8Array, valueSize: number): {
  frames: { index: number; value: Uint8Array }[];
  rest: Uint8Array;
} {
  const step = valueSize + 2;
  const frames: { index: number; value: Uint8Array }[] = [];
  let at = 0;
  for (; at + step <= pending.length; at += step)
    frames.push({ index: pending[at + valueSize] | (pending[at + valueSize + 1] << 8),
                  value: pending.slice(at, at + valueSize) });
  return { frames, rest: pending.slice(at) };
}
