// Recentering (tare) and smoothing of pose6D values: pure functions of the
// values they are given.
//
// Orientation convention, shared by every Kestrane client library: yaw turns
// about y, pitch about x, roll about z, applied roll first, then pitch, then
// yaw (R = Ry(yaw) Rx(pitch) Rz(roll)); stepsPerTurn steps are a full turn
// (65536 by default: the int16 range). Devices define their own payloads:
// pass the steps per turn of yours.
using System;

namespace Kestrane.Client
{
    /// <summary>Orientation relative to the pose it was tared at. Before Tare, poses pass unchanged; position passes unchanged always.</summary>
    public sealed class Recenter
    {
        readonly double radiansPerStep;
        double[] reference;

        public Recenter(double stepsPerTurn = 65536)
        {
            radiansPerStep = 2 * Math.PI / stepsPerTurn;
        }

        public bool Tared => reference != null;

        public void Tare(Pose6D current) { reference = Matrix(current); }

        public void Clear() { reference = null; }

        public Pose6D Apply(Pose6D pose)
        {
            if (reference == null) return pose;
            var c = Matrix(pose);
            var r = new double[9];
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j)
                    r[i * 3 + j] = reference[i] * c[j] + reference[3 + i] * c[3 + j] + reference[6 + i] * c[6 + j];
            var result = pose;
            result.Yaw = Steps(Math.Atan2(r[2], r[8]));
            result.Pitch = Steps(Math.Asin(Math.Max(-1.0, Math.Min(1.0, -r[5]))));
            result.Roll = Steps(Math.Atan2(r[3], r[4]));
            return result;
        }

        double[] Matrix(Pose6D p)
        {
            double yaw = p.Yaw * radiansPerStep, pitch = p.Pitch * radiansPerStep, roll = p.Roll * radiansPerStep;
            double cy = Math.Cos(yaw), sy = Math.Sin(yaw), cp = Math.Cos(pitch), sp = Math.Sin(pitch), cr = Math.Cos(roll), sr = Math.Sin(roll);
            return new[] {
                cy * cr + sy * sp * sr, -cy * sr + sy * sp * cr, sy * cp,
                cp * sr, cp * cr, -sp,
                -sy * cr + cy * sp * sr, sy * sr + cy * sp * cr, cy * cp };
        }

        // Wrapped into the int16 range, as the device's own values wrap.
        short Steps(double radians)
        {
            return unchecked((short)(ushort)((long)Math.Floor(radians / radiansPerStep + 0.5) & 0xFFFF));
        }
    }

    /// <summary>
    /// The One Euro filter (Casiez, Roussel, Vogel 2012) on one value: a low-pass filter whose cutoff rises with
    /// the value's speed. minCutoff (Hz): the cutoff at rest (lower: smoother, more lag); beta: how fast the cutoff
    /// rises with speed (higher: less lag when moving); dCutoff (Hz) smooths the speed.
    /// </summary>
    public sealed class OneEuroFilter
    {
        readonly double minCutoff, beta, dCutoff;
        double? value;
        double seconds, derivative;

        public OneEuroFilter(double minCutoff = 1, double beta = 0, double dCutoff = 1)
        {
            this.minCutoff = minCutoff;
            this.beta = beta;
            this.dCutoff = dCutoff;
        }

        public void Reset()
        {
            value = null;
            derivative = 0;
        }

        /// <summary>The filtered value at time <paramref name="at"/> (seconds); a time that does not advance returns the last output (the first value passes unchanged).</summary>
        public double Filter(double x, double at)
        {
            if (value == null)
            {
                value = x;
                seconds = at;
                return x;
            }
            double dt = at - seconds;
            if (!(dt > 0)) return value.Value;
            double a = Alpha(dCutoff, dt);
            derivative = a * (x - value.Value) / dt + (1 - a) * derivative;
            double b = Alpha(minCutoff + beta * Math.Abs(derivative), dt);
            value = b * x + (1 - b) * value.Value;
            seconds = at;
            return value.Value;
        }

        internal static double Alpha(double cutoff, double dt) => 1 / (1 + 1 / (2 * Math.PI * cutoff * dt));
    }

    /// <summary>A pose6D's six values, smoothed.</summary>
    public struct SmoothPose
    {
        public double X, Y, Z, Yaw, Pitch, Roll;
    }

    /// <summary>The six values of a pose6D, smoothed: each by its own One Euro filter, angles across their wrap (a turn from +32767 to -32768 is a small step).</summary>
    public sealed class PoseFilter
    {
        readonly OneEuroFilter[] filters = new OneEuroFilter[6];
        readonly double stepsPerTurn;
        double[] unwrapped;
        readonly double[] lastRaw = new double[3];

        public PoseFilter(double minCutoff = 1, double beta = 0, double stepsPerTurn = 65536)
        {
            this.stepsPerTurn = stepsPerTurn;
            for (int i = 0; i < 6; ++i) filters[i] = new OneEuroFilter(minCutoff, beta);
        }

        public void Reset()
        {
            foreach (var f in filters) f.Reset();
            unwrapped = null;
        }

        /// <summary>The pose smoothed up to this one.</summary>
        /// <param name="pose">The pose as it arrived.</param>
        /// <param name="timestampUs">As a notification's (microseconds, any steady clock).</param>
        public SmoothPose Filter(Pose6D pose, ulong timestampUs)
        {
            double t = timestampUs / 1e6;
            var raw = new double[] { pose.Yaw, pose.Pitch, pose.Roll };
            if (unwrapped == null)
            {
                unwrapped = (double[])raw.Clone();
            }
            else
            {
                for (int i = 0; i < 3; ++i) unwrapped[i] += Math.IEEERemainder(raw[i] - lastRaw[i], stepsPerTurn);
            }
            Array.Copy(raw, lastRaw, 3);
            return new SmoothPose
            {
                X = filters[0].Filter(pose.X, t), Y = filters[1].Filter(pose.Y, t), Z = filters[2].Filter(pose.Z, t),
                Yaw = filters[3].Filter(unwrapped[0], t), Pitch = filters[4].Filter(unwrapped[1], t), Roll = filters[5].Filter(unwrapped[2], t),
            };
        }
    }
}
