// The decoder on the byte sequences every client library shares, and the
// helpers for game engines.
using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Threading;
using NUnit.Framework;

namespace Kestrane.Client.Tests
{
    [TestFixture]
    public class TheSharedVectors
    {
        static string VectorsPath()
        {
            var fromEnvironment = Environment.GetEnvironmentVariable("KESTRANE_VECTORS");
            if (!string.IsNullOrEmpty(fromEnvironment)) return fromEnvironment;
            var dir = Path.GetDirectoryName(typeof(TheSharedVectors).Assembly.Location);
            for (; dir != null; dir = Path.GetDirectoryName(dir))
            {
                var candidate = Path.Combine(dir, "clients/vectors/framed-stream.json");
                if (File.Exists(candidate)) return candidate;
            }
            throw new FileNotFoundException("clients/vectors/framed-stream.json (set KESTRANE_VECTORS)");
        }

        static Dictionary<string, object> Plain(Device d)
        {
            return new Dictionary<string, object> { { "index", d.Index }, { "address", d.Address }, { "connected", d.Connected }, { "name", d.Name } };
        }

        static Dictionary<string, object> Plain(Value v)
        {
            var p = v as Pose6D;
            if (p != null) return new Dictionary<string, object> { { "pose6d", new object[] { p.X, p.Y, p.Z, p.Yaw, p.Pitch, p.Roll } } };
            var q = v as Point2D;
            if (q != null) return new Dictionary<string, object> { { "point2d", new object[] { q.X, q.Y } } };
            var b = v as Button;
            if (b != null) return new Dictionary<string, object> { { "button", b.State } };
            var g = v as Gesture;
            if (g != null) return new Dictionary<string, object> { { "gesture", g.Code } };
            return new Dictionary<string, object> { { "raw", Values.Hex(((RawValue)v).Bytes) } };
        }

        // A decoded message in the vectors' own terms.
        static Dictionary<string, object> Plain(Message m)
        {
            var h = m as Hello;
            if (h != null)
                return new Dictionary<string, object> { { "type", "hello" }, { "version", h.Version }, { "clock_base_us", h.ClockBaseUs },
                    { "wall_time_us", h.WallTimeUs }, { "devices", h.Devices.Select(Plain).ToList() } };
            var n = m as Notification;
            if (n != null)
                return new Dictionary<string, object> { { "type", "notification" }, { "sequence", n.Sequence }, { "timestamp_us", n.TimestampUs },
                    { "index", n.Index }, { "characteristic", n.Characteristic }, { "raw", Values.Hex(n.Raw) }, { "value", Plain(n.Value) } };
            var e = (DeviceEvent)m;
            var out_ = new Dictionary<string, object> { { "type", "event" }, { "sequence", e.Sequence }, { "timestamp_us", e.TimestampUs },
                { "event", (int)e.Kind }, { "index", e.Index } };
            switch (e.Kind)
            {
                case EventKind.Connected:
                case EventKind.Disconnected:
                case EventKind.Reconnected: out_["device"] = Plain(e.About); break;
                case EventKind.ListRebuilt: out_["devices"] = e.Devices.Select(Plain).ToList(); break;
                case EventKind.FirmwareProgress: out_["image"] = e.Image; out_["sent"] = e.Sent; out_["size"] = e.Size; break;
                case EventKind.FirmwareEnd: out_["succeeded"] = e.Succeeded; break;
            }
            return out_;
        }

        static byte[] FromHex(string hex)
        {
            var b = new byte[hex.Length / 2];
            for (int i = 0; i < b.Length; ++i) b[i] = Convert.ToByte(hex.Substring(2 * i, 2), 16);
            return b;
        }

        [Test]
        public void DecodeAsWrittenWhateverPiecesTheBytesComeIn()
        {
            var doc = (IDictionary<string, object>)Json.Parse(File.ReadAllText(VectorsPath()));
            var cases = (List<object>)doc["cases"];
            Assert.That(cases, Is.Not.Empty);
            var failures = new List<string>();
            foreach (IDictionary<string, object> c in cases)
            {
                var stream = FromHex(string.Concat(((List<object>)c["bytes"]).Cast<string>()));
                var expected = Json.Write(new Dictionary<string, object> { { "messages", c["messages"] }, { "error", c["error"] } });
                foreach (int piece in new[] { 1, 7, Math.Max(1, stream.Length) })
                {
                    var decoder = new FrameDecoder();
                    var got = new List<object>();
                    object error = null;
                    try
                    {
                        for (int at = 0; at < stream.Length; at += piece)
                        {
                            decoder.Push(stream, at, Math.Min(piece, stream.Length - at));
                            for (var m = decoder.Next(); m != null; m = decoder.Next()) got.Add(Plain(m));
                        }
                    }
                    catch (ProtocolException e)
                    {
                        error = e.Message;
                    }
                    var actual = Json.Write(new Dictionary<string, object> { { "messages", got }, { "error", error } });
                    if (actual != expected) failures.Add(c["name"] + " (pieces of " + piece + ")\n  expected " + expected + "\n  got      " + actual);
                }
            }
            Assert.That(failures, Is.Empty, string.Join("\n", failures));
        }

        [Test]
        public void TheLibraryNeedsOnlyAssembliesUnitysStandardProfileHas()
        {
            // dynamic would bring Microsoft.CSharp; the rest of .NET Standard 2.0 is in these three.
            var references = typeof(FrameDecoder).Assembly.GetReferencedAssemblies().Select(a => a.Name);
            Assert.That(references, Is.SubsetOf(new[] { "mscorlib", "System", "System.Core" }));
        }

        [Test]
        public void LegacyFramesAreTakenWholeWhenTheirSizeIsKnown()
        {
            var pending = new List<byte> { 0x05, 0, 0, 0x06, 1, 0, 0x07 };
            var frames = LegacyFrames.Take(pending, 1);
            Assert.That(frames.Select(f => f.Index + ":" + Values.Hex(f.Value)), Is.EqualTo(new[] { "0:05", "1:06" }));
            Assert.That(pending, Is.EqualTo(new byte[] { 0x07 }));
        }
    }

    [TestFixture]
    public class ALeftHandedPose
    {
        static float[] Turn(LeftHandedPose p, float x, float y, float z)
        {
            float rx, ry, rz;
            p.Rotate(x, y, z, out rx, out ry, out rz);
            return new[] { rx, ry, rz };
        }

        static Pose6D Pose(short x, short y, short z, short yaw, short pitch, short roll)
        {
            return new Pose6D { X = x, Y = y, Z = z, Yaw = yaw, Pitch = pitch, Roll = roll };
        }

        // A single turn of the device, and where it takes the axes as seen in
        // the left-handed frame: the right-handed turn, mirrored through x-y.
        public static readonly object[] Turns =
        {
            new object[] { "yaw 90 turns the device's right away from the user: forward (+z) here", Pose(0, 0, 0, 90, 0, 0), new float[] { 1, 0, 0 }, new float[] { 0, 0, 1 } },
            new object[] { "pitch 90 turns up towards the user: back (-z) here", Pose(0, 0, 0, 0, 90, 0), new float[] { 0, 1, 0 }, new float[] { 0, 0, -1 } },
            new object[] { "roll 90 turns right to up, in both frames", Pose(0, 0, 0, 0, 0, 90), new float[] { 1, 0, 0 }, new float[] { 0, 1, 0 } },
            new object[] { "roll first, then pitch, then yaw: the axis towards the user ends pointing down", Pose(0, 0, 0, 90, 90, 90), new float[] { 0, 0, -1 }, new float[] { 0, -1, 0 } },
        };

        [TestCaseSource("Turns")]
        public void MirrorsTheDeviceTurnsThroughTheXYPlane(string what, Pose6D pose, float[] axis, float[] expected)
        {
            var got = Turn(LeftHandedPose.From(pose), axis[0], axis[1], axis[2]);
            Assert.That(got, Is.EqualTo(expected).Within(1e-5f), what);
        }

        [Test]
        public void TurnsZAroundAndScalesStepsIntoUnitsAndDegrees()
        {
            var p = LeftHandedPose.From(Pose(100, -200, 300, 10, 20, 30), 0.001f, 0.5f);
            Assert.That(new[] { p.X, p.Y, p.Z }, Is.EqualTo(new[] { 0.1f, -0.2f, -0.3f }).Within(1e-6f));
            Assert.That(new[] { p.Yaw, p.Pitch, p.Roll }, Is.EqualTo(new[] { -5f, -10f, 15f }).Within(1e-6f));
            Assert.That(p.Qx * p.Qx + p.Qy * p.Qy + p.Qz * p.Qz + p.Qw * p.Qw, Is.EqualTo(1f).Within(1e-5f));
        }
    }

    [TestFixture]
    public class AMainThreadQueue
    {
        [Test]
        public void RunsWhatOtherThreadsPostOnTheDrainingThreadInOrder()
        {
            var queue = new MainThreadQueue();
            var ran = new List<int>();
            var threads = new List<int>();
            var poster = new Thread(() =>
            {
                for (int i = 0; i < 100; ++i)
                {
                    int n = i;
                    queue.Post(() => { ran.Add(n); threads.Add(Thread.CurrentThread.ManagedThreadId); });
                }
            });
            poster.Start();
            poster.Join();
            Assert.That(ran, Is.Empty, "nothing runs before the game loop drains");
            Assert.That(queue.Drain(10), Is.EqualTo(10));
            Assert.That(queue.Drain(), Is.EqualTo(90));
            Assert.That(ran, Is.EqualTo(Enumerable.Range(0, 100).ToList()));
            Assert.That(threads.Distinct(), Is.EqualTo(new[] { Thread.CurrentThread.ManagedThreadId }));
        }

        [Test]
        public void DropsAndCountsWhatComesBeyondItsLimitAndKeepsTheRestAfterAThrow()
        {
            var queue = new MainThreadQueue(3);
            var ran = new List<string>();
            Assert.That(queue.Post(() => ran.Add("a")), Is.True);
            Assert.That(queue.Post(() => { throw new InvalidOperationException("b"); }), Is.True);
            Assert.That(queue.Post(() => ran.Add("c")), Is.True);
            Assert.That(queue.Post(() => ran.Add("d")), Is.False);
            Assert.That(queue.Dropped, Is.EqualTo(1));
            Assert.Throws<InvalidOperationException>(() => queue.Drain());
            Assert.That(ran, Is.EqualTo(new[] { "a" }));
            Assert.That(queue.Drain(), Is.EqualTo(1));
            Assert.That(ran, Is.EqualTo(new[] { "a", "c" }));
        }
    }
}
