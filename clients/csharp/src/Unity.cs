// Helpers for game engines (written for Unity, with no dependency on it):
// delivery onto the main thread, a reader thread for the framed stream, and
// poses in a left-handed frame.
using System;
using System.Collections.Generic;
using System.Threading;

namespace Kestrane.Client
{
    /// <summary>
    /// Actions posted from any thread, run by the thread that calls Drain: the
    /// game loop calls it once a frame (in Unity, from a MonoBehaviour's Update).
    /// </summary>
    public sealed class MainThreadQueue
    {
        readonly Queue<Action> actions = new Queue<Action>();
        readonly object guard = new object();
        readonly int limit;
        long dropped;

        /// <param name="limit">Beyond this many waiting actions new ones are dropped (counted in Dropped), so a paused game does not grow without end.</param>
        public MainThreadQueue(int limit = 65536)
        {
            this.limit = limit;
        }

        public long Dropped => Interlocked.Read(ref dropped);

        public int Count
        {
            get { lock (guard) return actions.Count; }
        }

        /// <summary>From any thread. False when the queue was full and the action dropped.</summary>
        public bool Post(Action action)
        {
            if (action == null) throw new ArgumentNullException(nameof(action));
            lock (guard)
            {
                if (actions.Count >= limit)
                {
                    Interlocked.Increment(ref dropped);
                    return false;
                }
                actions.Enqueue(action);
                return true;
            }
        }

        /// <summary>
        /// Runs at most `max` waiting actions on the calling thread, in the order
        /// posted; returns how many ran. An action that throws stops the drain
        /// there (the exception passes on); the rest wait for the next call.
        /// </summary>
        public int Drain(int max = int.MaxValue)
        {
            int ran = 0;
            while (ran < max)
            {
                Action next;
                lock (guard)
                {
                    if (actions.Count == 0) break;
                    next = actions.Dequeue();
                }
                ++ran;
                next();
            }
            return ran;
        }
    }

    /// <summary>
    /// Reads a framed stream on a thread of its own and raises its events on
    /// the thread that drains `deliverOn` (or, without one, on the reader
    /// thread). Stopped is raised once: with null when the service closed the
    /// stream or Dispose was called, with the exception when reading failed.
    /// </summary>
    public sealed class StreamPump : IDisposable
    {
        readonly FramedStream stream;
        readonly MainThreadQueue deliverOn;
        readonly Thread thread;
        volatile bool stopping;

        public event Action<Notification> NotificationReceived;
        public event Action<DeviceEvent> EventReceived;
        public event Action<Exception> Stopped;

        /// <summary>The device table the stream began with.</summary>
        public Hello Hello => stream.Hello;

        /// <summary>Takes `stream` over: it is closed with the pump.</summary>
        public StreamPump(FramedStream stream, MainThreadQueue deliverOn = null)
        {
            this.stream = stream ?? throw new ArgumentNullException(nameof(stream));
            this.deliverOn = deliverOn;
            thread = new Thread(Run) { IsBackground = true, Name = "kestrane framed stream" };
        }

        public void Start()
        {
            thread.Start();
        }

        void Deliver(Action action)
        {
            if (deliverOn != null) deliverOn.Post(action);
            else action();
        }

        void Run()
        {
            Exception failure = null;
            try
            {
                while (!stopping)
                {
                    var m = stream.Next(TimeSpan.FromMilliseconds(200));
                    var n = m as Notification;
                    var e = m as DeviceEvent;
                    if (n != null) Deliver(() => NotificationReceived?.Invoke(n));
                    else if (e != null) Deliver(() => EventReceived?.Invoke(e));
                    else if (stream.Closed) break;
                }
            }
            catch (Exception e)
            {
                if (!stopping) failure = e;
            }
            Deliver(() => Stopped?.Invoke(failure));
        }

        public void Dispose()
        {
            stopping = true;
            if (thread.IsAlive && Thread.CurrentThread != thread) thread.Join(TimeSpan.FromSeconds(2));
            stream.Dispose();
        }
    }

    /// <summary>A pose in a left-handed frame (Unity's): x right, y up, z forward.</summary>
    public struct LeftHandedPose
    {
        public float X, Y, Z;
        /// <summary>Euler angles in degrees, as Unity's Transform.eulerAngles takes them: about x, y, z, applied z, x, y.</summary>
        public float Pitch, Yaw, Roll;
        /// <summary>The same rotation as a unit quaternion (Unity's x, y, z, w).</summary>
        public float Qx, Qy, Qz, Qw;

        /// <summary>
        /// From a device pose in a right-handed frame (x right, y up, z toward
        /// the user; yaw about y, pitch about x, roll about z, applied roll,
        /// pitch, yaw): the mirror image through the x-y plane, which turns z
        /// around and with it the sense of the turns about x and y. Raw steps
        /// become units and degrees by the scales given.
        /// </summary>
        public static LeftHandedPose From(Pose6D pose, float unitsPerStep = 1f, float degreesPerStep = 1f)
        {
            var p = new LeftHandedPose
            {
                X = pose.X * unitsPerStep,
                Y = pose.Y * unitsPerStep,
                Z = -pose.Z * unitsPerStep,
                Pitch = -pose.Pitch * degreesPerStep,
                Yaw = -pose.Yaw * degreesPerStep,
                Roll = pose.Roll * degreesPerStep,
            };
            // q = q(y) * q(x) * q(z): z turns first, then x, then y.
            double rad = Math.PI / 360.0; // half angle
            double cx = Math.Cos(p.Pitch * rad), sx = Math.Sin(p.Pitch * rad);
            double cy = Math.Cos(p.Yaw * rad), sy = Math.Sin(p.Yaw * rad);
            double cz = Math.Cos(p.Roll * rad), sz = Math.Sin(p.Roll * rad);
            p.Qw = (float)(cy * cx * cz + sy * sx * sz);
            p.Qx = (float)(cy * sx * cz + sy * cx * sz);
            p.Qy = (float)(sy * cx * cz - cy * sx * sz);
            p.Qz = (float)(cy * cx * sz - sy * sx * cz);
            return p;
        }

        /// <summary>`v` turned by this pose's rotation (what Unity's rotation * v gives).</summary>
        public void Rotate(float x, float y, float z, out float rx, out float ry, out float rz)
        {
            // v + 2w(q x v) + 2 q x (q x v)
            double tx = 2 * (Qy * z - Qz * y), ty = 2 * (Qz * x - Qx * z), tz = 2 * (Qx * y - Qy * x);
            rx = (float)(x + Qw * tx + (Qy * tz - Qz * ty));
            ry = (float)(y + Qw * ty + (Qz * tx - Qx * tz));
            rz = (float)(z + Qw * tz + (Qx * ty - Qy * tx));
        }
    }
}
