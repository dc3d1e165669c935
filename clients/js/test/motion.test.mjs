// Recentering and smoothing of pose6D values, on the same hand-worked
// sequences as the C++ and Python libraries' tests.
import assert from "node:assert/strict";
import { test } from "node:test";
import { OneEuroFilter, PoseFilter, Recenter } from "../dist/index.js";

const QUARTER = 16384;
const pose = (yaw, pitch, roll) => ({ x: 11, y: -22, z: 33, yaw, pitch, roll });
const alpha = (cutoff, dt) => 1 / (1 + 1 / (2 * Math.PI * cutoff * dt));
const near = (got, want, tolerance, what) =>
  assert.ok(Math.abs(got - want) <= tolerance, `${what}: ${got} is not ${want}`);

test("poses pass unchanged until tared", () => {
  assert.deepEqual(new Recenter().apply(pose(1234, -567, 89)), pose(1234, -567, 89));
});

test("turns are measured from the tared orientation", () => {
  const cases = [
    ["the tared pose is straight ahead", pose(5000, 3000, -2000), pose(5000, 3000, -2000), [0, 0, 0]],
    ["a yaw of 3000 tared at 1000", pose(1000, 0, 0), pose(3000, 0, 0), [2000, 0, 0]],
    ["across the wrap: +1536 steps", pose(32000, 0, 0), pose(-32000, 0, 0), [1536, 0, 0]],
    ["turned 90, then pitched 30", pose(QUARTER, 0, 0), pose(QUARTER, 5461, 0), [0, 5461, 0]],
    ["tared turned 90, now pitched 30 only", pose(QUARTER, 0, 0), pose(0, 5461, 0), [-QUARTER, 5461, 0]],
    ["a roll under a pitch", pose(0, 2000, 0), pose(0, 2000, 3000), [0, 0, 3000]],
  ];
  for (const [what, tared, now, [yaw, pitch, roll]] of cases) {
    const r = new Recenter();
    r.tare(tared);
    const out = r.apply(now);
    near(out.yaw, yaw, 1, what);
    near(out.pitch, pitch, 1, what);
    near(out.roll, roll, 1, what);
    assert.deepEqual([out.x, out.y, out.z], [11, -22, 33], what);
  }
});

test("steps per turn set the units", () => {
  const r = new Recenter(36000);
  r.tare(pose(9000, 0, 0));
  assert.equal(Math.abs(r.apply(pose(-9000, 0, 0)).yaw), 18000);
});

test("at rest the filter is exponential at the minimum cutoff", () => {
  const f = new OneEuroFilter(1, 0);
  assert.equal(f.filter(0, 0), 0);
  const a = alpha(1, 0.01);
  near(a, 0.0591174, 1e-6, "the factor");
  for (let n = 1; n <= 20; ++n) near(f.filter(100, n * 0.01), 100 * (1 - (1 - a) ** n), 1e-9, `sample ${n}`);
});

test("speed raises the cutoff", () => {
  // 10,000/s smoothed at 1 Hz to 591.17/s; cutoff 60.117 Hz; factor 0.79067.
  const f = new OneEuroFilter(1, 0.1);
  f.filter(0, 0);
  near(f.filter(100, 0.01), 79.067, 1e-3, "after the step");
  let last = 0;
  for (let n = 2; n < 500; ++n) last = f.filter(100, n * 0.01);
  near(last, 100, 1e-6, "at rest");
});

test("a time that does not advance repeats the last output", () => {
  const f = new OneEuroFilter();
  f.filter(10, 1.0);
  const once = f.filter(20, 1.01);
  assert.equal(f.filter(500, 1.01), once);
  assert.equal(f.filter(500, 1.0), once);
  f.reset();
  assert.equal(f.filter(500, 0.5), 500);
});

test("angles are smoothed across their wrap", () => {
  const f = new PoseFilter(1, 0);
  assert.equal(f.filter(pose(32760, 0, 0), 0).yaw, 32760);
  near(f.filter(pose(-32760, 0, 0), 10000n).yaw, 32760 + 16 * alpha(1, 0.01), 1e-9, "one step on");
});
