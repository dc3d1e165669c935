// Helpers for pose6D values: recentering (tare) and smoothing. Pure
// functions of the values they are given; no I/O, any thread (one object per
// thread at a time).
//
// Orientation convention, shared by every Kestrane client library: yaw turns
// about y, pitch about x, roll about z, applied roll first, then pitch, then
// yaw (R = Ry(yaw) * Rx(pitch) * Rz(roll)); an angle of `stepsPerTurn` is a
// full turn (65536 by default: the int16 range). Devices define their own
// payloads: pass the steps per turn of yours.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "kestrane/client.h"

namespace kestrane::client {

// Orientation relative to the pose it was tared at. Before Tare(), poses
// pass unchanged. Position passes unchanged always.
class Recenter {
public:
    explicit Recenter(double stepsPerTurn = 65536.0);
    void Tare(const Pose6D& current);
    void Clear();
    bool Tared() const { return tared_; }
    Pose6D Apply(const Pose6D& pose) const;

private:
    double radiansPerStep_;
    bool tared_ = false;
    std::array<double, 9> reference_{};  // the tared rotation
};

// The One Euro filter (Casiez, Roussel, Vogel 2012) on one value: a low-pass
// filter whose cutoff rises with the value's speed. minCutoff (Hz): the
// cutoff at rest (lower: smoother, more lag); beta: how fast the cutoff rises
// with speed (higher: less lag when moving). dCutoff (Hz) smooths the speed.
class OneEuroFilter {
public:
    OneEuroFilter(double minCutoff = 1.0, double beta = 0.0, double dCutoff = 1.0);
    // The filtered value at time `seconds`; a time that does not advance
    // returns the last output (the first value passes unchanged).
    double Filter(double value, double seconds);
    void Reset();

private:
    double minCutoff_, beta_, dCutoff_;
    std::optional<double> lastValue_, lastSeconds_;
    double lastDerivative_ = 0;
};

// The six values of a pose6D, smoothed: each by its own One Euro filter,
// angles across their wrap (a turn from +32767 to -32768 is a small step).
struct SmoothPose {
    double X = 0, Y = 0, Z = 0, Yaw = 0, Pitch = 0, Roll = 0;
};

class PoseFilter {
public:
    PoseFilter(double minCutoff = 1.0, double beta = 0.0, double stepsPerTurn = 65536.0);
    // `timestampUs` as a notification's (microseconds on any steady clock).
    SmoothPose Filter(const Pose6D& pose, std::uint64_t timestampUs);
    void Reset();

private:
    double stepsPerTurn_;
    std::array<OneEuroFilter, 6> filters_;
    std::optional<std::array<double, 3>> unwrapped_;  // yaw, pitch, roll without wraps
    std::array<double, 3> lastRaw_{};
};

}  // namespace kestrane::client
