"""Recentering (tare) and smoothing of pose6D values: pure functions of the
values they are given.

Orientation convention, shared by every Kestrane client library: yaw turns
about y, pitch about x, roll about z, applied roll first, then pitch, then
yaw (R = Ry(yaw) Rx(pitch) Rz(roll)); ``steps_per_turn`` steps are a full
turn (65536 by default: the int16 range). Devices define their own payloads:
pass the steps per turn of yours.
"""
from dataclasses import dataclass, replace
import math
from typing import List, Optional, Sequence

from .protocol import Pose6D

_Matrix = List[float]  # row-major 3x3


def _rotation(yaw: float, pitch: float, roll: float) -> _Matrix:
    cy, sy, cp, sp, cr, sr = (math.cos(yaw), math.sin(yaw), math.cos(pitch), math.sin(pitch), math.cos(roll),
                              math.sin(roll))
    return [cy * cr + sy * sp * sr, -cy * sr + sy * sp * cr, sy * cp,
            cp * sr, cp * cr, -sp,
            -sy * cr + cy * sp * sr, sy * sr + cy * sp * cr, cy * cp]


def _transpose_times(a: Sequence[float], b: Sequence[float]) -> _Matrix:
    return [sum(a[k * 3 + i] * b[k * 3 + j] for k in range(3)) for i in range(3) for j in range(3)]


def _steps(radians: float, radians_per_step: float) -> int:
    # Wrapped into the int16 range, as the device's own values wrap.
    value = int(math.floor(radians / radians_per_step + 0.5)) & 0xFFFF
    return value - 0x10000 if value >= 0x8000 else value


class Recenter:
    """Orientation relative to the pose it was tared at. Before tare(), poses
    pass unchanged; position passes unchanged always."""

    def __init__(self, steps_per_turn: float = 65536.0) -> None:
        self._radians_per_step = 2 * math.pi / steps_per_turn
        self._reference: Optional[_Matrix] = None

    def _matrix(self, pose: Pose6D) -> _Matrix:
        k = self._radians_per_step
        return _rotation(pose.yaw * k, pose.pitch * k, pose.roll * k)

    def tare(self, current: Pose6D) -> None:
        self._reference = self._matrix(current)

    def clear(self) -> None:
        self._reference = None

    @property
    def tared(self) -> bool:
        return self._reference is not None

    def apply(self, pose: Pose6D) -> Pose6D:
        if self._reference is None:
            return pose
        r = _transpose_times(self._reference, self._matrix(pose))
        pitch = math.asin(max(-1.0, min(1.0, -r[5])))
        yaw = math.atan2(r[2], r[8])
        roll = math.atan2(r[3], r[4])
        k = self._radians_per_step
        return replace(pose, yaw=_steps(yaw, k), pitch=_steps(pitch, k), roll=_steps(roll, k))


def _alpha(cutoff: float, dt: float) -> float:
    return 1.0 / (1.0 + 1.0 / (2 * math.pi * cutoff * dt))


class OneEuroFilter:
    """The One Euro filter (Casiez, Roussel, Vogel 2012) on one value: a
    low-pass filter whose cutoff rises with the value's speed. min_cutoff
    (Hz): the cutoff at rest (lower: smoother, more lag); beta: how fast the
    cutoff rises with speed (higher: less lag when moving); d_cutoff (Hz)
    smooths the speed."""

    def __init__(self, min_cutoff: float = 1.0, beta: float = 0.0, d_cutoff: float = 1.0) -> None:
        self.min_cutoff, self.beta, self.d_cutoff = min_cutoff, beta, d_cutoff
        self.reset()

    def reset(self) -> None:
        self._value: Optional[float] = None
        self._seconds = 0.0
        self._derivative = 0.0

    def filter(self, value: float, seconds: float) -> float:
        """The filtered value at time ``seconds``; a time that does not advance
        returns the last output (the first value passes unchanged)."""
        if self._value is None:
            self._value, self._seconds = float(value), seconds
            return self._value
        dt = seconds - self._seconds
        if not dt > 0:
            return self._value
        a = _alpha(self.d_cutoff, dt)
        self._derivative = a * (value - self._value) / dt + (1 - a) * self._derivative
        b = _alpha(self.min_cutoff + self.beta * abs(self._derivative), dt)
        self._value = b * value + (1 - b) * self._value
        self._seconds = seconds
        return self._value


@dataclass(frozen=True)
class SmoothPose:
    x: float
    y: float
    z: float
    yaw: float
    pitch: float
    roll: float


class PoseFilter:
    """The six values of a pose6D, smoothed: each by its own One Euro filter,
    angles across their wrap (a turn from +32767 to -32768 is a small step)."""

    def __init__(self, min_cutoff: float = 1.0, beta: float = 0.0, steps_per_turn: float = 65536.0) -> None:
        self._turn = steps_per_turn
        self._filters = [OneEuroFilter(min_cutoff, beta) for _ in range(6)]
        self._unwrapped: Optional[List[float]] = None
        self._last_raw = [0.0, 0.0, 0.0]

    def reset(self) -> None:
        for f in self._filters:
            f.reset()
        self._unwrapped = None

    def filter(self, pose: Pose6D, timestamp_us: int) -> SmoothPose:
        """``timestamp_us`` as a notification's (microseconds, any steady clock)."""
        t = timestamp_us / 1e6
        raw = [float(pose.yaw), float(pose.pitch), float(pose.roll)]
        if self._unwrapped is None:
            self._unwrapped = list(raw)
        else:
            for i in range(3):
                self._unwrapped[i] += math.remainder(raw[i] - self._last_raw[i], self._turn)
        self._last_raw = raw
        f = self._filters
        return SmoothPose(f[0].filter(pose.x, t), f[1].filter(pose.y, t), f[2].filter(pose.z, t),
                          f[3].filter(self._unwrapped[0], t), f[4].filter(self._unwrapped[1], t),
                          f[5].filter(self._unwrapped[2], t))
