// Recentering and smoothing of pose6D values against sequences worked out by
// hand (the comments give the arithmetic).
#include <gtest/gtest.h>

#include <cmath>

#include "kestrane/motion.h"

namespace kestrane::client {
namespace {

constexpr double Pi = 3.14159265358979323846;
constexpr std::int16_t Quarter = 16384;  // 90 degrees at 65536 steps a turn

Pose6D Pose(std::int16_t yaw, std::int16_t pitch, std::int16_t roll) { return {11, -22, 33, yaw, pitch, roll}; }

void ExpectOrientation(const Pose6D& p, int yaw, int pitch, int roll) {
    EXPECT_NEAR(p.Yaw, yaw, 1);
    EXPECT_NEAR(p.Pitch, pitch, 1);
    EXPECT_NEAR(p.Roll, roll, 1);
    EXPECT_EQ(p.X, 11);  // position is never touched
    EXPECT_EQ(p.Y, -22);
    EXPECT_EQ(p.Z, 33);
}

TEST(Recenter, PosesPassUnchangedUntilTared) {
    Recenter r;
    Pose6D p = Pose(1234, -567, 89);
    Pose6D out = r.Apply(p);
    EXPECT_EQ(std::make_tuple(out.Yaw, out.Pitch, out.Roll), std::make_tuple(p.Yaw, p.Pitch, p.Roll));
}

TEST(Recenter, TheTaredPoseBecomesStraightAhead) {
    Recenter r;
    r.Tare(Pose(5000, 3000, -2000));
    ExpectOrientation(r.Apply(Pose(5000, 3000, -2000)), 0, 0, 0);
}

TEST(Recenter, TurnsAreMeasuredFromTheTaredOrientation) {
    struct Case {
        const char* what;
        Pose6D tared, now;
        int yaw, pitch, roll;
    };
    // With yaw alone the difference is a plain subtraction; once the tared
    // pose is turned, a pitch the device sees after the same turn is a pure
    // pitch, and an untouched pitch is the turn back plus that pitch.
    const Case cases[] = {
        {"a yaw of 3000 tared at 1000", Pose(1000, 0, 0), Pose(3000, 0, 0), 2000, 0, 0},
        {"across the wrap: +1536 steps", Pose(32000, 0, 0), Pose(-32000, 0, 0), 1536, 0, 0},
        {"turned 90, then pitched 30", Pose(Quarter, 0, 0), Pose(Quarter, 5461, 0), 0, 5461, 0},
        {"tared turned 90, now pitched 30 only", Pose(Quarter, 0, 0), Pose(0, 5461, 0), -Quarter, 5461, 0},
        {"a roll under a pitch", Pose(0, 2000, 0), Pose(0, 2000, 3000), 0, 0, 3000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Recenter r;
        r.Tare(c.tared);
        ExpectOrientation(r.Apply(c.now), c.yaw, c.pitch, c.roll);
    }
}

TEST(Recenter, StepsPerTurnSetTheUnits) {
    Recenter r(36000);  // hundredths of a degree
    r.Tare(Pose(9000, 0, 0));
    ExpectOrientation(r.Apply(Pose(-9000, 0, 0)), -18000, 0, 0);  // half a turn either way: -180.00
}

// The filter's smoothing factor for a cutoff and a time step.
double Alpha(double cutoff, double dt) { return 1.0 / (1.0 + 1.0 / (2 * Pi * cutoff * dt)); }

TEST(OneEuroFilter, AtRestItIsAnExponentialFilterAtTheMinimumCutoff) {
    // beta 0: the cutoff stays 1 Hz, so a step from 0 to 100 at 100 Hz
    // follows 100 * (1 - (1 - a)^n) with a = 1 / (1 + 1 / (2 pi 0.01)).
    OneEuroFilter f(1.0, 0.0);
    EXPECT_EQ(f.Filter(0, 0.0), 0);  // the first value passes
    double a = Alpha(1.0, 0.01);
    EXPECT_NEAR(a, 0.0591174, 1e-6);
    for (int n = 1; n <= 20; ++n)
        EXPECT_NEAR(f.Filter(100, n * 0.01), 100 * (1 - std::pow(1 - a, n)), 1e-9) << "sample " << n;
}

TEST(OneEuroFilter, SpeedRaisesTheCutoff) {
    // Step 0 -> 100 in 10 ms: speed 10,000/s, smoothed with the 1 Hz
    // derivative cutoff to 591.17/s; beta 0.1 gives a cutoff of
    // 1 + 59.117 = 60.117 Hz, a factor of 0.79067, so 79.067.
    OneEuroFilter f(1.0, 0.1);
    f.Filter(0, 0.0);
    EXPECT_NEAR(f.Filter(100, 0.01), 79.067, 1e-3);
    // Then at rest the speed estimate decays and the output settles on 100.
    double last = 0;
    for (int n = 2; n < 500; ++n) last = f.Filter(100, n * 0.01);
    EXPECT_NEAR(last, 100, 1e-6);
}

TEST(OneEuroFilter, ATimeThatDoesNotAdvanceRepeatsTheLastOutput) {
    OneEuroFilter f(1.0, 0.0);
    f.Filter(10, 1.0);
    double once = f.Filter(20, 1.01);
    EXPECT_EQ(f.Filter(500, 1.01), once);
    EXPECT_EQ(f.Filter(500, 1.0), once);
    f.Reset();
    EXPECT_EQ(f.Filter(500, 0.5), 500);
}

TEST(PoseFilter, AnglesAreSmoothedAcrossTheirWrap) {
    PoseFilter f(1.0, 0.0);
    SmoothPose first = f.Filter(Pose(32760, 0, 0), 0);
    EXPECT_EQ(first.Yaw, 32760);
    // -32760 is 16 steps on from 32760: the output moves a little forward,
    // never towards 0.
    SmoothPose next = f.Filter(Pose(-32760, 0, 0), 10000);
    EXPECT_NEAR(next.Yaw, 32760 + 16 * Alpha(1.0, 0.01), 1e-9);
    EXPECT_EQ(next.X, 11);
}

}  // namespace
}  // namespace kestrane::client
