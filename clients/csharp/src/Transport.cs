// The service over its ports: the framed stream and the legacy stream, control
// codes through the service manager, the target device on port 19999 and read
// results on port 20000. docs/protocol.md is the contract.
//
// Objects are not shared between threads: give each thread its own, or hand
// messages to the game loop with StreamPump and MainThreadQueue.
using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Net;
using System.Net.Sockets;
using System.Runtime.InteropServices;
using System.Text;

namespace Kestrane.Client
{
    public static class Ports
    {
        public const int Name = 19999;
        public const int Data = 20000;
        public const int Legacy = 20001;
        public const int Framed = 20002;
    }

    /// <summary>The service manager refused a control code; Code is its error (1062: the service is not running).</summary>
    public class ControlException : Exception
    {
        public readonly int Code;

        public ControlException(uint controlCode, int code)
            : base("control code " + controlCode + " failed with error " + code)
        {
            Code = code;
        }
    }

    // A TCP connection to the service.
    sealed class Connection : IDisposable
    {
        readonly Socket socket;
        public bool Closed { get; private set; }

        public Connection(string host, int port)
        {
            socket = new Socket(AddressFamily.InterNetwork, SocketType.Stream, ProtocolType.Tcp);
            socket.NoDelay = true;
            try
            {
                socket.Connect(host, port);
            }
            catch
            {
                socket.Close();
                throw;
            }
        }

        // What arrives within `wait` (at most `capacity` bytes); empty on a
        // timeout or when the service has closed.
        public byte[] Receive(TimeSpan wait, int capacity = 65536)
        {
            if (Closed) return new byte[0];
            long micros = Math.Max(0, (long)wait.TotalMilliseconds * 1000);
            if (!socket.Poll((int)Math.Min(micros, int.MaxValue), SelectMode.SelectRead)) return new byte[0];
            var buffer = new byte[capacity];
            int n;
            try
            {
                n = socket.Receive(buffer);
            }
            catch (SocketException)
            {
                n = 0; // reset by the service
            }
            // Ready with nothing to read: the service closed the connection.
            if (n <= 0)
            {
                Closed = true;
                return new byte[0];
            }
            Array.Resize(ref buffer, n);
            return buffer;
        }

        public byte[] ReceiveExactly(int count, TimeSpan wait)
        {
            var got = new List<byte>(count);
            var deadline = DateTime.UtcNow + wait;
            while (got.Count < count)
            {
                var left = deadline - DateTime.UtcNow;
                if (left <= TimeSpan.Zero) break;
                var more = Receive(left, count - got.Count);
                if (more.Length == 0 && Closed) break;
                got.AddRange(more);
            }
            if (got.Count < count) throw new TimeoutException("the service did not answer");
            return got.ToArray();
        }

        public void Discard()
        {
            while (socket.Available > 0 && Receive(TimeSpan.Zero).Length > 0) { }
        }

        public void Send(byte[] bytes)
        {
            int at = 0;
            while (at < bytes.Length) at += socket.Send(bytes, at, bytes.Length - at, SocketFlags.None);
        }

        public void Dispose()
        {
            socket.Close();
        }
    }

    /// <summary>
    /// A connection to the framed stream; its hello is read on connecting.
    /// Next gives null both when nothing came in time and when the service
    /// closed the stream: Closed tells which.
    /// </summary>
    public sealed class FramedStream : IDisposable
    {
        readonly Connection connection;
        readonly FrameDecoder decoder = new FrameDecoder();
        ProtocolException failure;
        public Hello Hello { get; private set; }

        public FramedStream(string host = "127.0.0.1", int port = Ports.Framed)
        {
            connection = new Connection(host, port);
            try
            {
                var first = Next(TimeSpan.FromSeconds(10)) as Hello;
                if (first == null) throw new ProtocolException("the framed stream did not begin with a hello");
                Hello = first;
            }
            catch
            {
                connection.Dispose();
                throw;
            }
        }

        /// <summary>Whether the service has closed the stream: nothing more will come.</summary>
        public bool Closed => connection.Closed;

        /// <summary>The next notification or event within `wait`; a wait of zero still takes what has arrived.</summary>
        public Message Next(TimeSpan wait)
        {
            var deadline = DateTime.UtcNow + wait;
            for (;;)
            {
                if (failure != null) throw failure;
                try
                {
                    var m = decoder.Next();
                    if (m != null) return m;
                }
                catch (ProtocolException e)
                {
                    // The stream cannot be followed past bytes that break the format.
                    failure = e;
                    connection.Dispose();
                    throw;
                }
                var left = deadline - DateTime.UtcNow;
                var bytes = connection.Receive(left < TimeSpan.Zero ? TimeSpan.Zero : left);
                if (bytes.Length == 0) return null;
                decoder.Push(bytes);
            }
        }

        public void Dispose()
        {
            connection.Dispose();
        }
    }

    /// <summary>A connection to the legacy stream: raw bytes, as they come.</summary>
    public sealed class LegacyStream : IDisposable
    {
        readonly Connection connection;

        public LegacyStream(string host = "127.0.0.1", int port = Ports.Legacy)
        {
            connection = new Connection(host, port);
        }

        /// <summary>What arrives within `wait`; empty when nothing came or the service closed the stream (Closed says so).</summary>
        public byte[] Receive(TimeSpan wait)
        {
            return connection.Receive(wait);
        }

        public bool Closed => connection.Closed;

        /// <summary>Any byte ends the subscription of this connection.</summary>
        public void EndSubscription()
        {
            connection.Send(new byte[] { (byte)'x' });
        }

        public void Dispose()
        {
            connection.Dispose();
        }
    }

    // A Unix-domain socket address, which .NET Standard 2.0 has no type for.
    sealed class UnixSocketEndPoint : EndPoint
    {
        readonly byte[] path;

        public UnixSocketEndPoint(string path)
        {
            this.path = Encoding.UTF8.GetBytes(path);
        }

        public override AddressFamily AddressFamily => AddressFamily.Unix;

        public override SocketAddress Serialize()
        {
            var address = new SocketAddress(AddressFamily.Unix, 2 + path.Length + 1);
            for (int i = 0; i < path.Length; ++i) address[2 + i] = path[i];
            address[2 + path.Length] = 0;
            return address;
        }

        public override EndPoint Create(SocketAddress address)
        {
            var bytes = new byte[Math.Max(0, address.Size - 2)];
            for (int i = 0; i < bytes.Length; ++i) bytes[i] = address[2 + i];
            int end = Array.IndexOf(bytes, (byte)0);
            return new UnixSocketEndPoint(Encoding.UTF8.GetString(bytes, 0, end < 0 ? bytes.Length : end));
        }
    }

    /// <summary>
    /// The service: control codes through the service manager, the target
    /// device on port 19999, read results on port 20000. Calls block; make them
    /// off the game loop's thread.
    /// </summary>
    public sealed class Service : IDisposable
    {
        public const uint SendDeviceNames = 133;
        public const uint Reconnect = 145;
        public const uint StartFirmware = 146;
        public const uint ReadBattery = 148;
        public const uint ReadFirmwareInfo = 149;

        readonly string host;
        readonly string serviceName;
        readonly string hostRoot;
        Connection names, data;

        /// <summary>How long a read waits for its result.</summary>
        public TimeSpan Timeout = TimeSpan.FromSeconds(5);

        /// <param name="host">Where the service's ports are.</param>
        /// <param name="serviceName">The service's name in the service manager.</param>
        /// <param name="hostRoot">The Linux host's root: default $KESTRANE_HOST_ROOT, else ~/.kestrane-host.</param>
        public Service(string host = "127.0.0.1", string serviceName = "KestraneService", string hostRoot = null)
        {
            this.host = host;
            this.serviceName = serviceName;
            var fromEnvironment = Environment.GetEnvironmentVariable("KESTRANE_HOST_ROOT");
            var home = Environment.GetEnvironmentVariable("HOME") ?? "/tmp";
            this.hostRoot = hostRoot ?? (string.IsNullOrEmpty(fromEnvironment) ? Path.Combine(home, ".kestrane-host") : fromEnvironment);
        }

        static bool OnWindows => Environment.OSVersion.Platform == PlatformID.Win32NT;

        /// <summary>Sends a control code (128 to 255); returns once the service has handled it.</summary>
        public void Control(uint code)
        {
            if (OnWindows) ControlWindows(code);
            else ControlHost(code);
        }

        void ControlHost(uint code)
        {
            var path = Path.Combine(Path.Combine(Path.Combine(hostRoot, "services"), serviceName), "control.sock");
            var answer = new StringBuilder();
            using (var s = new Socket(AddressFamily.Unix, SocketType.Stream, ProtocolType.Unspecified))
            {
                try
                {
                    s.Connect(new UnixSocketEndPoint(path));
                }
                catch (SocketException)
                {
                    throw new ControlException(code, 1062); // not active
                }
                s.ReceiveTimeout = 35000;
                var request = Encoding.ASCII.GetBytes("CONTROL " + code + "\n");
                s.Send(request);
                var one = new byte[1];
                try
                {
                    while (answer.Length < 256 && s.Receive(one) == 1 && one[0] != (byte)'\n') answer.Append((char)one[0]);
                }
                catch (SocketException)
                {
                    // no answer: refused below
                }
            }
            var words = answer.ToString().Split(new[] { ' ' }, StringSplitOptions.RemoveEmptyEntries);
            if (words.Length > 0 && words[0] == "OK") return;
            int error;
            if (words.Length > 1 && words[0] == "ERROR" && int.TryParse(words[1], out error)) throw new ControlException(code, error);
            throw new ControlException(code, 1053);
        }

        [StructLayout(LayoutKind.Sequential)]
        struct ServiceStatus
        {
            public uint Type, State, ControlsAccepted, ExitCode, ServiceExitCode, CheckPoint, WaitHint;
        }

        [DllImport("advapi32.dll", SetLastError = true, CharSet = CharSet.Unicode)]
        static extern IntPtr OpenSCManagerW(string machine, string database, uint access);

        [DllImport("advapi32.dll", SetLastError = true, CharSet = CharSet.Unicode)]
        static extern IntPtr OpenServiceW(IntPtr manager, string name, uint access);

        [DllImport("advapi32.dll", SetLastError = true)]
        static extern bool ControlService(IntPtr service, uint control, ref ServiceStatus status);

        [DllImport("advapi32.dll")]
        static extern bool CloseServiceHandle(IntPtr handle);

        void ControlWindows(uint code)
        {
            const uint ScManagerConnect = 0x0001, ServiceUserDefinedControl = 0x0100;
            var manager = OpenSCManagerW(null, null, ScManagerConnect);
            if (manager == IntPtr.Zero) throw new ControlException(code, Marshal.GetLastWin32Error());
            try
            {
                var service = OpenServiceW(manager, serviceName, ServiceUserDefinedControl);
                if (service == IntPtr.Zero) throw new ControlException(code, Marshal.GetLastWin32Error());
                try
                {
                    var status = new ServiceStatus();
                    if (!ControlService(service, code, ref status)) throw new ControlException(code, Marshal.GetLastWin32Error());
                }
                finally
                {
                    CloseServiceHandle(service);
                }
            }
            finally
            {
                CloseServiceHandle(manager);
            }
        }

        /// <summary>Makes `name` (its first 7 bytes count) the target of the next commands, and waits for the service's reply.</summary>
        public void NameDevice(string name)
        {
            if (names == null || names.Closed)
            {
                names?.Dispose();
                names = new Connection(host, Ports.Name);
            }
            names.Discard(); // a device-name list sent to every connection is not an answer
            // The names the device table gives, as they came.
            names.Send(Encoding.UTF8.GetBytes(name));
            try
            {
                names.ReceiveExactly(4, Timeout);
            }
            catch
            {
                names.Dispose();
                names = null;
                throw;
            }
        }

        static uint[] Codes(ushort characteristic)
        {
            switch (characteristic)
            {
                case Characteristics.Point2D: return new uint[] { 128, 134 };
                case Characteristics.Gesture: return new uint[] { 129, 135 };
                case Characteristics.Pose6D: return new uint[] { 130, 136 };
                case Characteristics.Button: return new uint[] { 131, 147 };
                default: throw new ArgumentException("no subscription for characteristic 0x" + characteristic.ToString("x4"));
            }
        }

        /// <summary>A name no connected device has is accepted and nothing happens, as the service does.</summary>
        public void Subscribe(string device, ushort characteristic)
        {
            var codes = Codes(characteristic);
            NameDevice(device);
            Control(codes[0]);
        }

        public void Unsubscribe(string device, ushort characteristic)
        {
            var codes = Codes(characteristic);
            NameDevice(device);
            Control(codes[1]);
        }

        uint Read(string device, uint code)
        {
            // The latest connection on the data port receives the results.
            if (data == null || data.Closed)
            {
                data?.Dispose();
                data = new Connection(host, Ports.Data);
            }
            data.Discard();
            NameDevice(device);
            Control(code);
            try
            {
                var b = data.ReceiveExactly(4, Timeout);
                return (uint)(b[0] | b[1] << 8 | b[2] << 16 | b[3] << 24);
            }
            catch
            {
                // A result that comes late must not pass for the next one's.
                data.Dispose();
                data = null;
                throw;
            }
        }

        /// <summary>0 to 100; throws TimeoutException when no connected device has that name.</summary>
        public uint BatteryLevel(string device)
        {
            return Read(device, ReadBattery);
        }

        public uint FirmwareInfo(string device)
        {
            return Read(device, ReadFirmwareInfo);
        }

        public void StartFirmwareUpdate(string device)
        {
            NameDevice(device);
            Control(StartFirmware);
        }

        public void ReconnectDevices()
        {
            Control(Reconnect);
        }

        /// <summary>The connected devices' names in index order (the framed stream's table).</summary>
        public List<string> DeviceNames()
        {
            using (var stream = new FramedStream(host))
                return stream.Hello.Devices.Where(d => d.Connected).OrderBy(d => d.Index).Select(d => d.Name).ToList();
        }

        public void Dispose()
        {
            names?.Dispose();
            data?.Dispose();
            names = data = null;
        }
    }
}
