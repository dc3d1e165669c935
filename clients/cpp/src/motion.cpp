/*
 * Recenter keeps the rotation matrix of the tared pose and, on Apply, multiplies its transpose by
 * the current pose's matrix, reads yaw, pitch and roll back out and wraps them into int16 steps,
 * leaving position as it is. OneEuroFilter holds one value's last output, time and smoothed speed.
 * PoseFilter unwraps the three angles into continuous values, then passes all six values through
 * separate OneEuroFilter objects at the same time.
 */
#include "kestrane/motion.h"

#include <cmath>

namespace kestrane::client {
namespace {

constexpr double Pi = 3.14159265358979323846;
using Matrix = std::array<double, 9>;  // row-major 3x3

// R = Ry(yaw) * Rx(pitch) * Rz(roll)
Matrix Rotation(double yaw, double pitch, double roll) {
    double cy = std::cos(yaw), sy = std::sin(yaw), cp = std::cos(pitch), sp = std::sin(pitch), cr = std::cos(roll),
           sr = std::sin(roll);
    return {cy * cr + sy * sp * sr, -cy * sr + sy * sp * cr, sy * cp,  //
            cp * sr,                cp * cr,                 -sp,      //
            -sy * cr + cy * sp * sr, sy * sr + cy * sp * cr, cy * cp};
}

// a^T * b
Matrix TransposeTimes(const Matrix& a, const Matrix& b) {
    // A rotation's transpose is its inverse, so with `a` as the tared rotation this is the current
    // rotation relative to it.
    Matrix m{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) m[i * 3 + j] += a[k * 3 + i] * b[k * 3 + j];
    return m;
}

// An angle of (-pi, pi] in steps, wrapped into the int16 range as the
// device's own values wrap (half a turn of 65536 steps is -32768).
std::int16_t Steps(double radians, double radiansPerStep) {
    // With 65536 steps per turn, pi radians rounds to 32768, whose low 16 bits 0x8000 read as
    // -32768; -pi/2 gives -16384 unchanged.
    long value = std::lround(radians / radiansPerStep);
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(value & 0xFFFF));
}

double Alpha(double cutoff, double dt) {
    // Gives dt / (dt + tau): at 1 Hz and dt 0.01 s, tau is about 0.159 and the factor about 0.059,
    // so each sample moves the output about 6% of the way.
    double tau = 1.0 / (2 * Pi * cutoff);
    return 1.0 / (1.0 + tau / dt);
}

}  // namespace

Recenter::Recenter(double stepsPerTurn) : radiansPerStep_(2 * Pi / stepsPerTurn) {}

void Recenter::Tare(const Pose6D& current) {
    reference_ = Rotation(current.Yaw * radiansPerStep_, current.Pitch * radiansPerStep_, current.Roll * radiansPerStep_);
    tared_ = true;
}

void Recenter::Clear() { tared_ = false; }

Pose6D Recenter::Apply(const Pose6D& pose) const {
    if (!tared_) return pose;
    Matrix r = TransposeTimes(reference_, Rotation(pose.Yaw * radiansPerStep_, pose.Pitch * radiansPerStep_,
                                                   pose.Roll * radiansPerStep_));
    // In R, entry 5 is -sin(pitch), entries 2 and 8 are sin(yaw)cos(pitch) and cos(yaw)cos(pitch),
    // entries 3 and 4 cos(pitch)sin(roll) and cos(pitch)cos(roll); the clamp keeps rounding just
    // past ±1 from giving NaN.
    double pitch = std::asin(std::fmax(-1.0, std::fmin(1.0, -r[5])));
    double yaw = std::atan2(r[2], r[8]);
    double roll = std::atan2(r[3], r[4]);
    Pose6D out = pose;
    out.Yaw = Steps(yaw, radiansPerStep_);
    out.Pitch = Steps(pitch, radiansPerStep_);
    out.Roll = Steps(roll, radiansPerStep_);
    return out;
}

OneEuroFilter::OneEuroFilter(double minCutoff, double beta, double dCutoff)
    : minCutoff_(minCutoff), beta_(beta), dCutoff_(dCutoff) {}

void OneEuroFilter::Reset() {
    lastValue_.reset();
    lastSeconds_.reset();
    lastDerivative_ = 0;
}

double OneEuroFilter::Filter(double value, double seconds) {
    if (!lastValue_) {
        lastValue_ = value;
        lastSeconds_ = seconds;
        return value;
    }
    double dt = seconds - *lastSeconds_;
    // Written as !(dt > 0) so a NaN time, like a zero or backward step, returns the last output
    // without touching the state.
    if (!(dt > 0)) return *lastValue_;
    double derivative = (value - *lastValue_) / dt;
    double a = Alpha(dCutoff_, dt);
    lastDerivative_ = a * derivative + (1 - a) * lastDerivative_;
    // The speed is smoothed at dCutoff before it raises the cutoff: minCutoff 1, beta 0.01 and a
    // speed of 1000 units per second give 11 Hz.
    double cutoff = minCutoff_ + beta_ * std::fabs(lastDerivative_);
    double b = Alpha(cutoff, dt);
    lastValue_ = b * value + (1 - b) * *lastValue_;
    lastSeconds_ = seconds;
    return *lastValue_;
}

PoseFilter::PoseFilter(double minCutoff, double beta, double stepsPerTurn)
    : stepsPerTurn_(stepsPerTurn),
      filters_{OneEuroFilter(minCutoff, beta), OneEuroFilter(minCutoff, beta), OneEuroFilter(minCutoff, beta),
               OneEuroFilter(minCutoff, beta), OneEuroFilter(minCutoff, beta), OneEuroFilter(minCutoff, beta)} {}

void PoseFilter::Reset() {
    for (auto& f : filters_) f.Reset();
    unwrapped_.reset();
}

SmoothPose PoseFilter::Filter(const Pose6D& pose, std::uint64_t timestampUs) {
    double t = static_cast<double>(timestampUs) / 1e6;
    std::array<double, 3> raw = {static_cast<double>(pose.Yaw), static_cast<double>(pose.Pitch),
                                 static_cast<double>(pose.Roll)};
    if (!unwrapped_) {
        unwrapped_ = raw;
    } else {
        // The shortest way round from the last value: no jump at the wrap.
        for (int i = 0; i < 3; ++i) {
            // remainder gives a step within half a turn either way: from 32767 to -32768 the
            // difference -65535 becomes 1, so the unwrapped angle rises to 32768.
            double step = std::remainder(raw[i] - lastRaw_[i], stepsPerTurn_);
            (*unwrapped_)[i] += step;
        }
    }
    lastRaw_ = raw;
    SmoothPose out;
    out.X = filters_[0].Filter(pose.X, t);
    out.Y = filters_[1].Filter(pose.Y, t);
    out.Z = filters_[2].Filter(pose.Z, t);
    // The angles returned stay unwrapped, so after full turns they can lie outside the int16
    // range.
    out.Yaw = filters_[3].Filter((*unwrapped_)[0], t);
    out.Pitch = filters_[4].Filter((*unwrapped_)[1], t);
    out.Roll = filters_[5].Filter((*unwrapped_)[2], t);
    return out;
}

}  // namespace kestrane::client
