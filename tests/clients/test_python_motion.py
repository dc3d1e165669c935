"""Recentering and smoothing of pose6D values, on the same hand-worked
sequences as the C++ library's tests."""
import math
import unittest

from kestrane_client.motion import OneEuroFilter, PoseFilter, Recenter
from kestrane_client.protocol import Pose6D

QUARTER = 16384


def pose(yaw, pitch, roll):
    return Pose6D(11, -22, 33, yaw, pitch, roll)


def alpha(cutoff, dt):
    return 1.0 / (1.0 + 1.0 / (2 * math.pi * cutoff * dt))


class RecenterTest(unittest.TestCase):
    def assert_orientation(self, p, yaw, pitch, roll):
        self.assertLessEqual(abs(p.yaw - yaw), 1)
        self.assertLessEqual(abs(p.pitch - pitch), 1)
        self.assertLessEqual(abs(p.roll - roll), 1)
        self.assertEqual((p.x, p.y, p.z), (11, -22, 33))

    def test_poses_pass_unchanged_until_tared(self):
        self.assertEqual(Recenter().apply(pose(1234, -567, 89)), pose(1234, -567, 89))

    def test_turns_are_measured_from_the_tared_orientation(self):
        cases = [
            ("the tared pose is straight ahead", pose(5000, 3000, -2000), pose(5000, 3000, -2000), 0, 0, 0),
            ("a yaw of 3000 tared at 1000", pose(1000, 0, 0), pose(3000, 0, 0), 2000, 0, 0),
            ("across the wrap: +1536 steps", pose(32000, 0, 0), pose(-32000, 0, 0), 1536, 0, 0),
            ("turned 90, then pitched 30", pose(QUARTER, 0, 0), pose(QUARTER, 5461, 0), 0, 5461, 0),
            ("tared turned 90, now pitched 30 only", pose(QUARTER, 0, 0), pose(0, 5461, 0), -QUARTER, 5461, 0),
            ("a roll under a pitch", pose(0, 2000, 0), pose(0, 2000, 3000), 0, 0, 3000),
        ]
        for what, tared, now, yaw, pitch, roll in cases:
            with self.subTest(what):
                r = Recenter()
                r.tare(tared)
                self.assert_orientation(r.apply(now), yaw, pitch, roll)

    def test_steps_per_turn_set_the_units(self):
        r = Recenter(36000)
        r.tare(pose(9000, 0, 0))
        self.assertEqual(abs(r.apply(pose(-9000, 0, 0)).yaw), 18000)


class OneEuroFilterTest(unittest.TestCase):
    def test_at_rest_it_is_an_exponential_filter_at_the_minimum_cutoff(self):
        f = OneEuroFilter(1.0, 0.0)
        self.assertEqual(f.filter(0, 0.0), 0)
        a = alpha(1.0, 0.01)
        self.assertAlmostEqual(a, 0.0591174, places=6)
        for n in range(1, 21):
            self.assertAlmostEqual(f.filter(100, n * 0.01), 100 * (1 - (1 - a) ** n), places=9)

    def test_speed_raises_the_cutoff(self):
        # 10,000/s smoothed at 1 Hz to 591.17/s; cutoff 60.117 Hz; factor 0.79067.
        f = OneEuroFilter(1.0, 0.1)
        f.filter(0, 0.0)
        self.assertAlmostEqual(f.filter(100, 0.01), 79.067, delta=1e-3)
        last = 0.0
        for n in range(2, 500):
            last = f.filter(100, n * 0.01)
        self.assertAlmostEqual(last, 100, places=6)

    def test_a_time_that_does_not_advance_repeats_the_last_output(self):
        f = OneEuroFilter()
        f.filter(10, 1.0)
        once = f.filter(20, 1.01)
        self.assertEqual(f.filter(500, 1.01), once)
        self.assertEqual(f.filter(500, 1.0), once)
        f.reset()
        self.assertEqual(f.filter(500, 0.5), 500)

    def test_angles_are_smoothed_across_their_wrap(self):
        f = PoseFilter(1.0, 0.0)
        self.assertEqual(f.filter(pose(32760, 0, 0), 0).yaw, 32760)
        self.assertAlmostEqual(f.filter(pose(-32760, 0, 0), 10000).yaw, 32760 + 16 * alpha(1.0, 0.01), places=9)


if __name__ == "__main__":
    unittest.main()
