// The library against the running service on simulated devices (the same
// world as the C++, Python and TypeScript client tests), and against a server
// of the test's own for what the service does not do on request.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Linq;
using System.Net;
using System.Net.Sockets;
using System.Threading;
using NUnit.Framework;

namespace Kestrane.Client.Tests
{
    // The service in a temporary host root, started once for the fixture.
    sealed class World : IDisposable
    {
        public readonly string Root = Path.Combine(Path.GetTempPath(), "kestrane-cs-" + Guid.NewGuid().ToString("N"));
        readonly string bin = Environment.GetEnvironmentVariable("KESTRANE_BIN_DIR") ?? "build/bin";

        public World()
        {
            Directory.CreateDirectory(Root);
            File.WriteAllText(Path.Combine(Root, "ble-devices.json"),
                "{\"devices\": [{\"name\": \"Ring-A1\", \"address\": \"c0ffee00a1b2\", \"layout\": \"standard\", \"battery\": 87, \"otaInfo\": \"0000000000000201\"}," +
                " {\"name\": \"Ring-B2\", \"address\": \"c0ffee00a1b3\", \"layout\": \"standard\", \"battery\": 42}]}");
            Run("kestrane-service", "-install");
            Run("kestrane-sc", "start", "KestraneService");
            var deadline = DateTime.UtcNow.AddSeconds(10);
            for (;;)
            {
                try
                {
                    using (var probe = new TcpClient("127.0.0.1", Ports.Framed)) return;
                }
                catch (SocketException)
                {
                    if (DateTime.UtcNow > deadline) throw new Exception("the framed stream did not come up");
                    Thread.Sleep(50);
                }
            }
        }

        public void Run(string program, params string[] args)
        {
            var start = new ProcessStartInfo(Path.Combine(bin, program), string.Join(" ", args))
            {
                UseShellExecute = false,
                RedirectStandardOutput = true,
                RedirectStandardError = true,
            };
            start.EnvironmentVariables["KESTRANE_HOST_ROOT"] = Root;
            start.EnvironmentVariables.Remove("KESTRANE_SERVICE_NAME");
            start.EnvironmentVariables.Remove("KESTRANE_BLE_DEVICES");
            using (var p = Process.Start(start))
            {
                var output = p.StandardOutput.ReadToEndAsync();
                var errors = p.StandardError.ReadToEnd();
                if (!p.WaitForExit(60000) || p.ExitCode != 0)
                    throw new Exception(program + " " + string.Join(" ", args) + ": " + output.Result + errors);
            }
        }

        public void Notify(string device, string characteristic, string hex)
        {
            Run("kestrane-blesim", "notify", device, characteristic, hex);
        }

        public void Present(string device, bool on)
        {
            Run("kestrane-blesim", "present", device, on ? "on" : "off");
        }

        public void Dispose()
        {
            try
            {
                int pid = int.Parse(File.ReadAllText(Path.Combine(Root, "services/KestraneService/pid")).Trim());
                Process.GetProcessById(pid).Kill();
            }
            catch (Exception)
            {
                // not running
            }
            try
            {
                Directory.Delete(Root, true);
            }
            catch (IOException)
            {
            }
        }
    }

    [TestFixture, Category("Service")]
    public class TheRunningService
    {
        World world;

        [TestFixtureSetUp]
        public void StartTheService()
        {
            world = new World();
        }

        [TestFixtureTearDown]
        public void StopTheService()
        {
            world?.Dispose();
        }

        Service NewService()
        {
            return new Service(hostRoot: world.Root);
        }

        static string PoseHex(params short[] v)
        {
            var b = new byte[12];
            for (int i = 0; i < 6; ++i)
            {
                b[2 * i] = (byte)v[i];
                b[2 * i + 1] = (byte)(v[i] >> 8);
            }
            return Values.Hex(b);
        }

        [Test]
        public void HelloListsTheConnectedDevicesAndNamesFollowTheirIndices()
        {
            using (var stream = new FramedStream())
            {
                Assert.That(stream.Hello.Version, Is.EqualTo(1));
                Assert.That(stream.Hello.Devices.Select(d => d.Index + " " + d.Address + " " + d.Connected + " " + d.Name),
                    Is.EqualTo(new[] { "0 c0ffee00a1b2 True Ring-A1", "1 c0ffee00a1b3 True Ring-B2" }));
                long wallNow = (DateTime.UtcNow - new DateTime(1970, 1, 1, 0, 0, 0, DateTimeKind.Utc)).Ticks / 10;
                Assert.That(Math.Abs(stream.Hello.WallTimeUs - wallNow), Is.LessThan(5000000));
            }
            using (var service = NewService())
                Assert.That(service.DeviceNames(), Is.EqualTo(new[] { "Ring-A1", "Ring-B2" }));
        }

        [Test]
        public void ReadsBatteryAndFirmwareInformationPerDeviceAndSaysWhyACodeIsRefused()
        {
            using (var service = NewService())
            {
                Assert.That(service.BatteryLevel("Ring-A1"), Is.EqualTo(87));
                Assert.That(service.BatteryLevel("Ring-B2"), Is.EqualTo(42));
                Assert.That(service.FirmwareInfo("Ring-A1"), Is.EqualTo(0x0102));
                var refused = Assert.Throws<ControlException>(() => service.Control(7));
                Assert.That(refused.Code, Is.GreaterThan(0));
            }
            using (var nowhere = new Service(hostRoot: Path.Combine(world.Root, "no-such-host")))
                Assert.That(Assert.Throws<ControlException>(() => nowhere.Control(148)).Code, Is.EqualTo(1062));
        }

        [Test]
        public void ADeviceNoOneHasIsAcceptedBringsNothingAndItsReadTimesOutWithoutSpoilingTheNext()
        {
            using (var service = NewService())
            using (var stream = new FramedStream())
            {
                service.Timeout = TimeSpan.FromMilliseconds(700);
                service.Subscribe("Nobody", Characteristics.Button);
                try
                {
                    world.Notify("Ring-A1", "0207", "01"); // Ring-A1's button is not subscribed
                    Assert.That(stream.Next(TimeSpan.FromMilliseconds(300)), Is.Null);
                    Assert.That(stream.Closed, Is.False);
                    var watch = Stopwatch.StartNew();
                    Assert.Throws<TimeoutException>(() => service.BatteryLevel("Nobody"));
                    Assert.That(watch.ElapsedMilliseconds, Is.GreaterThanOrEqualTo(600));
                    Assert.That(service.BatteryLevel("Ring-B2"), Is.EqualTo(42));
                }
                finally
                {
                    service.Unsubscribe("Nobody", Characteristics.Button);
                }
            }
        }

        [Test]
        public void TellsApartEveryFrameOfTwoStreamsOfTwoDevices()
        {
            var devices = new[] { "Ring-A1", "Ring-B2" };
            using (var service = NewService())
            using (var stream = new FramedStream())
            using (var legacy = new LegacyStream())
            {
                foreach (var d in devices)
                {
                    service.Subscribe(d, Characteristics.Pose6D);
                    service.Subscribe(d, Characteristics.Button);
                }
                try
                {
                    var sent = new List<string>();
                    for (int round = 0; round < 3; ++round)
                    {
                        for (int index = 0; index < 2; ++index)
                        {
                            var pose = PoseHex((short)index, (short)round, (short)-round, (short)(100 * index), -7, 7);
                            world.Notify(devices[index], "0205", pose);
                            world.Notify(devices[index], "0207", (round + 10 * index).ToString("x2"));
                            sent.Add(index + " pose " + index + "," + round + "," + -round + "," + 100 * index + ",-7,7");
                            sent.Add(index + " button " + (round + 10 * index));
                        }
                    }
                    var got = new List<string>();
                    var sequences = new List<uint>();
                    while (got.Count < sent.Count)
                    {
                        var n = stream.Next(TimeSpan.FromSeconds(5)) as Notification;
                        Assert.That(n, Is.Not.Null, "after " + got.Count + " notifications");
                        var p = n.Value as Pose6D;
                        var b = n.Value as Button;
                        got.Add(n.Index + (p != null ? " pose " + string.Join(",", new[] { p.X, p.Y, p.Z, p.Yaw, p.Pitch, p.Roll }) : " button " + b.State));
                        sequences.Add(n.Sequence);
                        Assert.That(n.TimestampUs, Is.GreaterThanOrEqualTo(stream.Hello.ClockBaseUs));
                    }
                    // Each device delivers in order; the two devices' notifications may interleave.
                    foreach (var index in new[] { "0 ", "1 " })
                        Assert.That(got.Where(g => g.StartsWith(index)), Is.EqualTo(sent.Where(s => s.StartsWith(index))));
                    Assert.That(sequences, Is.EqualTo(Enumerable.Range((int)sequences[0], sent.Count).Select(i => (uint)i)));
                    var bytes = new List<byte>();
                    var deadline = DateTime.UtcNow.AddSeconds(5);
                    while (bytes.Count < 6 * (14 + 3) && DateTime.UtcNow < deadline) bytes.AddRange(legacy.Receive(TimeSpan.FromMilliseconds(200)));
                    Assert.That(bytes.Count, Is.EqualTo(6 * (14 + 3)), "the legacy stream carried the same frames");
                }
                finally
                {
                    foreach (var d in devices)
                    {
                        service.Unsubscribe(d, Characteristics.Pose6D);
                        service.Unsubscribe(d, Characteristics.Button);
                    }
                }
            }
        }

        [Test]
        public void SeesAReconnectAsEventsAndANewTable()
        {
            var events = new List<DeviceEvent>();
            using (var service = NewService())
            using (var stream = new FramedStream())
            {
                world.Present("Ring-A1", false);
                try
                {
                    // The device's going is told at once, before any reconnect.
                    DeviceEvent gone = null;
                    while (gone == null)
                    {
                        var m = stream.Next(TimeSpan.FromSeconds(5));
                        Assert.That(m, Is.Not.Null, "no event when the device went");
                        gone = m as DeviceEvent;
                    }
                    Assert.That(new object[] { gone.Kind, gone.Index, gone.About.Name, gone.About.Connected },
                        Is.EqualTo(new object[] { EventKind.Disconnected, 0, "Ring-A1", false }));
                    service.ReconnectDevices();
                    while (events.Count == 0 || events[events.Count - 1].Kind != EventKind.ListRebuilt)
                    {
                        var m = stream.Next(TimeSpan.FromSeconds(5));
                        Assert.That(m, Is.Not.Null, "the reconnect did not finish");
                        if (m is DeviceEvent e) events.Add(e);
                    }
                }
                finally
                {
                    world.Present("Ring-A1", true);
                    service.ReconnectDevices();
                }
            }
            Assert.That(events.Take(events.Count - 1).Select(e => e.Kind + " " + e.About.Name + " " + e.Index),
                Is.EqualTo(new[] { "Reconnected Ring-B2 0", "Disconnected Ring-A1 0" }));
            Assert.That(events.Last().Devices.Select(d => d.Name + " " + d.Index), Is.EqualTo(new[] { "Ring-B2 0" }));
        }

        [Test]
        public void APumpDeliversNotificationsOnTheThreadThatDrainsItsQueue()
        {
            var queue = new MainThreadQueue();
            var got = new List<string>();
            using (var service = NewService())
            using (var pump = new StreamPump(new FramedStream(), queue))
            {
                pump.NotificationReceived += n => got.Add(Thread.CurrentThread.ManagedThreadId + " " + ((Gesture)n.Value).Code);
                pump.Start();
                service.Subscribe("Ring-B2", Characteristics.Gesture);
                try
                {
                    world.Notify("Ring-B2", "0208", "05");
                    world.Notify("Ring-B2", "0208", "06");
                    var deadline = DateTime.UtcNow.AddSeconds(5);
                    while (got.Count < 2 && DateTime.UtcNow < deadline)
                    {
                        queue.Drain();
                        Thread.Sleep(20);
                    }
                }
                finally
                {
                    service.Unsubscribe("Ring-B2", Characteristics.Gesture);
                }
            }
            int me = Thread.CurrentThread.ManagedThreadId;
            Assert.That(got, Is.EqualTo(new[] { me + " 5", me + " 6" }));
        }
    }

    // A framed-stream server of the test's own, on a free port: it sends the
    // hello to the one client it accepts, then does as the test says.
    [TestFixture]
    public class AStreamThatGoesQuietOrCloses
    {
        static readonly byte[] Hello = Hex("0100140000000100000000000000000000000000000000000000");
        TcpListener server;
        System.Threading.Tasks.Task<Socket> peer;

        static byte[] Hex(string hex)
        {
            var b = new byte[hex.Length / 2];
            for (int i = 0; i < b.Length; ++i) b[i] = Convert.ToByte(hex.Substring(2 * i, 2), 16);
            return b;
        }

        [SetUp]
        public void Serve()
        {
            server = new TcpListener(IPAddress.Loopback, 0);
            server.Start();
            var listening = server;
            peer = System.Threading.Tasks.Task.Run(() =>
            {
                var s = listening.AcceptSocket();
                s.Send(Hello);
                return s;
            });
        }

        [TearDown]
        public void StopServing()
        {
            server.Stop();
            if (peer.Wait(1000)) peer.Result.Close();
        }

        int Port => ((IPEndPoint)server.LocalEndpoint).Port;

        [Test]
        public void TellsAQuietStreamFromOneTheServerClosedAndDeliversWhatCameBefore()
        {
            using (var stream = new FramedStream("127.0.0.1", Port))
            {
                var watch = Stopwatch.StartNew();
                Assert.That(stream.Next(TimeSpan.FromMilliseconds(200)), Is.Null);
                Assert.That(watch.ElapsedMilliseconds, Is.GreaterThanOrEqualTo(150));
                Assert.That(stream.Closed, Is.False);
                peer.Result.Send(Hex("02001300000001000000000000000000000000000702010001"));
                peer.Result.Close();
                Assert.That(stream.Next(TimeSpan.FromSeconds(2)), Is.InstanceOf<Notification>());
                watch.Reset();
                watch.Start();
                Assert.That(stream.Next(TimeSpan.FromSeconds(2)), Is.Null);
                Assert.That(stream.Closed, Is.True);
                Assert.That(stream.Next(TimeSpan.FromSeconds(2)), Is.Null);
                Assert.That(watch.ElapsedMilliseconds, Is.LessThan(1000), "a closed stream does not wait");
            }
        }

        [Test]
        public void BytesThatBreakTheFormatEndTheStreamWithAProtocolException()
        {
            using (var stream = new FramedStream("127.0.0.1", Port))
            {
                peer.Result.Send(Hex("0200ffffffff"));
                StringAssert.Contains("1 MiB", Assert.Throws<ProtocolException>(() => stream.Next(TimeSpan.FromSeconds(2))).Message);
                Assert.Throws<ProtocolException>(() => stream.Next(TimeSpan.Zero));
            }
        }
    }
}
