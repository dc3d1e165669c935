// Recentering and smoothing of pose6D values, on the same hand-worked
// sequences as the C++, Python and TypeScript libraries' tests.
using System;
using NUnit.Framework;

namespace Kestrane.Client.Tests
{
    [TestFixture]
    public class MotionHelpers
    {
        const short Quarter = 16384;

        static Pose6D Pose(short yaw, short pitch, short roll)
        {
            return new Pose6D { X = 11, Y = -22, Z = 33, Yaw = yaw, Pitch = pitch, Roll = roll };
        }

        static double Alpha(double cutoff, double dt) => 1 / (1 + 1 / (2 * Math.PI * cutoff * dt));

        [Test]
        public void PosesPassUnchangedUntilTared()
        {
            var p = new Recenter().Apply(Pose(1234, -567, 89));
            Assert.AreEqual(new[] { 1234, -567, 89 }, new[] { (int)p.Yaw, p.Pitch, p.Roll });
        }

        [TestCase("the tared pose is straight ahead", 5000, 3000, -2000, 5000, 3000, -2000, 0, 0, 0)]
        [TestCase("a yaw of 3000 tared at 1000", 1000, 0, 0, 3000, 0, 0, 2000, 0, 0)]
        [TestCase("across the wrap: +1536 steps", 32000, 0, 0, -32000, 0, 0, 1536, 0, 0)]
        [TestCase("turned 90, then pitched 30", Quarter, 0, 0, Quarter, 5461, 0, 0, 5461, 0)]
        [TestCase("tared turned 90, now pitched 30 only", Quarter, 0, 0, 0, 5461, 0, -Quarter, 5461, 0)]
        [TestCase("a roll under a pitch", 0, 2000, 0, 0, 2000, 3000, 0, 0, 3000)]
        public void TurnsAreMeasuredFromTheTaredOrientation(string what, int ty, int tp, int tr, int ny, int np, int nr,
                                                           int yaw, int pitch, int roll)
        {
            var r = new Recenter();
            r.Tare(Pose((short)ty, (short)tp, (short)tr));
            var p = r.Apply(Pose((short)ny, (short)np, (short)nr));
            Assert.AreEqual(yaw, p.Yaw, 1, what);
            Assert.AreEqual(pitch, p.Pitch, 1, what);
            Assert.AreEqual(roll, p.Roll, 1, what);
            Assert.AreEqual(new[] { 11, -22, 33 }, new[] { (int)p.X, p.Y, p.Z }, what);
        }

        [Test]
        public void StepsPerTurnSetTheUnits()
        {
            var r = new Recenter(36000);
            r.Tare(Pose(9000, 0, 0));
            Assert.AreEqual(18000, Math.Abs((int)r.Apply(Pose(-9000, 0, 0)).Yaw));
        }

        [Test]
        public void AtRestTheFilterIsExponentialAtTheMinimumCutoff()
        {
            var f = new OneEuroFilter(1, 0);
            Assert.AreEqual(0.0, f.Filter(0, 0));
            double a = Alpha(1, 0.01);
            Assert.AreEqual(0.0591174, a, 1e-6);
            for (int n = 1; n <= 20; ++n) Assert.AreEqual(100 * (1 - Math.Pow(1 - a, n)), f.Filter(100, n * 0.01), 1e-9, "sample " + n);
        }

        [Test]
        public void SpeedRaisesTheCutoff()
        {
            // 10,000/s smoothed at 1 Hz to 591.17/s; cutoff 60.117 Hz; factor 0.79067.
            var f = new OneEuroFilter(1, 0.1);
            f.Filter(0, 0);
            Assert.AreEqual(79.067, f.Filter(100, 0.01), 1e-3);
            double last = 0;
            for (int n = 2; n < 500; ++n) last = f.Filter(100, n * 0.01);
            Assert.AreEqual(100, last, 1e-6);
        }

        [Test]
        public void ATimeThatDoesNotAdvanceRepeatsTheLastOutput()
        {
            var f = new OneEuroFilter();
            f.Filter(10, 1.0);
            double once = f.Filter(20, 1.01);
            Assert.AreEqual(once, f.Filter(500, 1.01));
            Assert.AreEqual(once, f.Filter(500, 1.0));
            f.Reset();
            Assert.AreEqual(500.0, f.Filter(500, 0.5));
        }

        [Test]
        public void AnglesAreSmoothedAcrossTheirWrap()
        {
            var f = new PoseFilter(1, 0);
            Assert.AreEqual(32760.0, f.Filter(Pose(32760, 0, 0), 0).Yaw);
            Assert.AreEqual(32760 + 16 * Alpha(1, 0.01), f.Filter(Pose(-32760, 0, 0), 10000).Yaw, 1e-9);
        }
    }
}
