// Recentering (tare) and smoothing of pose6D values: pure functions of the
// values they are given, in any JavaScript runtime.
//
// Orientation convention, shared by every Kestrane client library: yaw turns
// about y, pitch about x, roll about z, applied roll first, then pitch, then
// yaw (R = Ry(yaw) Rx(pitch) Rz(roll)); `stepsPerTurn` steps are a full turn
// (65536 by default: the int16 range). Devices define their own payloads:
// pass the steps per turn of yours.

/** The six values of a pose6D. */
export interface Pose {
  x: number;
  y: number;
  z: number;
  yaw: number;
  pitch: number;
  roll: number;
}

type Matrix = number[]; // row-major 3x3

function rotation(yaw: number, pitch: number, roll: number): Matrix {
  const cy = Math.cos(yaw), sy = Math.sin(yaw), cp = Math.cos(pitch), sp = Math.sin(pitch);
  const cr = Math.cos(roll), sr = Math.sin(roll);
  return [cy * cr + sy * sp * sr, -cy * sr + sy * sp * cr, sy * cp,
    cp * sr, cp * cr, -sp,
    -sy * cr + cy * sp * sr, sy * sr + cy * sp * cr, cy * cp];
}

function transposeTimes(a: Matrix, b: Matrix): Matrix {
  const m: number[] = [];
  for (let i = 0; i < 3; ++i)
    for (let j = 0; j < 3; ++j) m.push(a[i] * b[j] + a[3 + i] * b[3 + j] + a[6 + i] * b[6 + j]);
  return m;
}

// Wrapped into the int16 range, as the device's own values wrap.
function steps(radians: number, radiansPerStep: number): number {
  const value = Math.floor(radians / radiansPerStep + 0.5) & 0xffff;
  return value >= 0x8000 ? value - 0x10000 : value;
}

/** Orientation relative to the pose it was tared at. Before tare(), poses
 * pass unchanged; position passes unchanged always. */
export class Recenter {
  private readonly radiansPerStep: number;
  private reference: Matrix | undefined;

  constructor(stepsPerTurn = 65536) {
    this.radiansPerStep = (2 * Math.PI) / stepsPerTurn;
  }

  private matrix(p: Pose): Matrix {
    const k = this.radiansPerStep;
    return rotation(p.yaw * k, p.pitch * k, p.roll * k);
  }

  tare(current: Pose): void {
    this.reference = this.matrix(current);
  }

  clear(): void {
    this.reference = undefined;
  }

  get tared(): boolean {
    return this.reference !== undefined;
  }

  apply<P extends Pose>(pose: P): P {
    if (!this.reference) return pose;
    const r = transposeTimes(this.reference, this.matrix(pose));
    const k = this.radiansPerStep;
    return {
      ...pose,
      yaw: steps(Math.atan2(r[2], r[8]), k),
      pitch: steps(Math.asin(Math.max(-1, Math.min(1, -r[5]))), k),
      roll: steps(Math.atan2(r[3], r[4]), k),
    };
  }
}

function alpha(cutoff: number, dt: number): number {
  return 1 / (1 + 1 / (2 * Math.PI * cutoff * dt));
}

/** The One Euro filter (Casiez, Roussel, Vogel 2012) on one value: a
 * low-pass filter whose cutoff rises with the value's speed. minCutoff (Hz):
 * the cutoff at rest (lower: smoother, more lag); beta: how fast the cutoff
 * rises with speed (higher: less lag when moving); dCutoff (Hz) smooths the
 * speed. */
export class OneEuroFilter {
  private value: number | undefined;
  private seconds = 0;
  private derivative = 0;

  constructor(readonly minCutoff = 1, readonly beta = 0, readonly dCutoff = 1) {}

  reset(): void {
    this.value = undefined;
    this.derivative = 0;
  }

  /** The filtered value at time `seconds`; a time that does not advance
   * returns the last output (the first value passes unchanged). */
  filter(value: number, seconds: number): number {
    if (this.value === undefined) {
      this.value = value;
      this.seconds = seconds;
      return value;
    }
    const dt = seconds - this.seconds;
    if (!(dt > 0)) return this.value;
    const a = alpha(this.dCutoff, dt);
    this.derivative = (a * (value - this.value)) / dt + (1 - a) * this.derivative;
    const b = alpha(this.minCutoff + this.beta * Math.abs(this.derivative), dt);
    this.value = b * value + (1 - b) * this.value;
    this.seconds = seconds;
    return this.value;
  }
}

/** The six values of a pose6D, smoothed: each by its own One Euro filter,
 * angles across their wrap (a turn from +32767 to -32768 is a small step). */
export class PoseFilter {
  private readonly filters: OneEuroFilter[];
  private unwrapped: number[] | undefined;
  private lastRaw = [0, 0, 0];

  constructor(minCutoff = 1, beta = 0, private readonly stepsPerTurn = 65536) {
    this.filters = Array.from({ length: 6 }, () => new OneEuroFilter(minCutoff, beta));
  }

  reset(): void {
    for (const f of this.filters) f.reset();
    this.unwrapped = undefined;
  }

  /** `timestampUs` as a notification's (microseconds, any steady clock). */
  filter(pose: Pose, timestampUs: number | bigint): Pose {
    const t = Number(timestampUs) / 1e6;
    const raw = [pose.yaw, pose.pitch, pose.roll];
    if (!this.unwrapped) {
      this.unwrapped = [...raw];
    } else {
      const turn = this.stepsPerTurn;
      for (let i = 0; i < 3; ++i) {
        const d = raw[i] - this.lastRaw[i];
        this.unwrapped[i] += d - turn * Math.round(d / turn);
      }
    }
    this.lastRaw = raw;
    const f = this.filters, u = this.unwrapped;
    return {
      x: f[0].filter(pose.x, t), y: f[1].filter(pose.y, t), z: f[2].filter(pose.z, t),
      yaw: f[3].filter(u[0], t), pitch: f[4].filter(u[1], t), roll: f[5].filter(u[2], t),
    };
  }
}
