// Decoding of the framed stream (port 20002) and of characteristic values:
// bytes in, messages out, no sockets. docs/protocol.md is the contract. A
// version-1 reader skips message types it does not know and the fields a
// later version adds at the end of a body or of a device entry.
using System;
using System.Collections.Generic;
using System.Text;

namespace Kestrane.Client
{
    public static class Characteristics
    {
        public const ushort Pose6D = 0x0205;
        public const ushort Point2D = 0x0206;
        public const ushort Button = 0x0207;
        public const ushort Gesture = 0x0208;
    }

    public enum EventKind : ushort
    {
        Connected = 1,
        Disconnected = 2,
        Reconnected = 3,
        ListRebuilt = 4,
        FirmwareProgress = 5,
        FirmwareEnd = 6,
    }

    /// <summary>The bytes do not follow the protocol.</summary>
    public class ProtocolException : Exception
    {
        public ProtocolException(string message) : base(message) { }
    }

    public sealed class Device
    {
        public const ushort NoIndex = 0xFFFF;
        /// <summary>Position among the connected devices; NoIndex when it has none.</summary>
        public ushort Index;
        /// <summary>Twelve lower-case hex digits, most significant byte first.</summary>
        public string Address = "";
        public bool Connected;
        public string Name = "";
    }

    public abstract class Message { }

    public sealed class Hello : Message
    {
        public ushort Version;
        public ulong ClockBaseUs;
        public long WallTimeUs;
        public List<Device> Devices = new List<Device>();
    }

    /// <summary>A decoded value: Pose6D, Point2D, Button, Gesture, or RawValue for anything else.</summary>
    public abstract class Value { }

    public sealed class Pose6D : Value
    {
        public short X, Y, Z, Yaw, Pitch, Roll;
    }

    public sealed class Point2D : Value
    {
        public short X, Y;
    }

    public sealed class Button : Value
    {
        public byte State;
    }

    public sealed class Gesture : Value
    {
        public byte Code;
    }

    public sealed class RawValue : Value
    {
        public byte[] Bytes = new byte[0];
    }

    public sealed class Notification : Message
    {
        public uint Sequence;
        public ulong TimestampUs;
        public ushort Index;
        public ushort Characteristic;
        public byte[] Raw = new byte[0];
        public Value Value;
    }

    public sealed class DeviceEvent : Message
    {
        public uint Sequence;
        public ulong TimestampUs;
        /// <summary>May be a kind of a later version, outside the enum's names.</summary>
        public EventKind Kind;
        public ushort Index = Device.NoIndex;
        /// <summary>Connected, disconnected, reconnected.</summary>
        public Device About;
        /// <summary>List rebuilt: the new table.</summary>
        public List<Device> Devices = new List<Device>();
        public byte Image;
        public uint Sent;
        public uint Size;
        public bool Succeeded;
    }

    public static class Values
    {
        /// <summary>A standard input value decoded; any other value (or size) as its bytes.</summary>
        public static Value Decode(ushort characteristic, byte[] raw)
        {
            if (characteristic == Characteristics.Pose6D && raw.Length == 12)
                return new Pose6D { X = I16(raw, 0), Y = I16(raw, 2), Z = I16(raw, 4), Yaw = I16(raw, 6), Pitch = I16(raw, 8), Roll = I16(raw, 10) };
            if (characteristic == Characteristics.Point2D && raw.Length == 4)
                return new Point2D { X = I16(raw, 0), Y = I16(raw, 2) };
            if (characteristic == Characteristics.Button && raw.Length == 1) return new Button { State = raw[0] };
            if (characteristic == Characteristics.Gesture && raw.Length == 1) return new Gesture { Code = raw[0] };
            return new RawValue { Bytes = (byte[])raw.Clone() };
        }

        static short I16(byte[] b, int at)
        {
            return (short)(b[at] | b[at + 1] << 8);
        }

        public static string Hex(byte[] bytes)
        {
            var s = new StringBuilder(bytes.Length * 2);
            foreach (var b in bytes) s.Append(b.ToString("x2"));
            return s.ToString();
        }
    }

    // Reading a body: every field is checked against its end.
    struct BodyReader
    {
        readonly byte[] data;
        readonly int offset;
        readonly int size;
        public int At;

        public BodyReader(byte[] data, int offset, int size)
        {
            this.data = data;
            this.offset = offset;
            this.size = size;
            At = 0;
        }

        void Need(int n)
        {
            if ((long)At + n > size) throw new ProtocolException("message body too short");
        }

        public ulong Take(int bytes)
        {
            Need(bytes);
            ulong v = 0;
            for (int i = bytes - 1; i >= 0; --i) v = v << 8 | data[offset + At + i];
            At += bytes;
            return v;
        }

        public byte[] Bytes(int n)
        {
            Need(n);
            var out_ = new byte[n];
            Buffer.BlockCopy(data, offset + At, out_, 0, n);
            At += n;
            return out_;
        }
    }

    /// <summary>
    /// Splits framed-stream bytes into messages, whatever pieces they come in.
    /// Holds at most one message body (1 MiB) plus what was pushed last. Not
    /// for use from two threads at once.
    /// </summary>
    public sealed class FrameDecoder
    {
        public const int MaxBody = 1 << 20;
        byte[] buffer = new byte[4096];
        int start, end;

        public void Push(byte[] bytes, int offset, int count)
        {
            if (end + count > buffer.Length)
            {
                int kept = end - start;
                if (kept + count > buffer.Length)
                {
                    int capacity = buffer.Length;
                    while (capacity < kept + count) capacity *= 2;
                    var next = new byte[capacity];
                    Buffer.BlockCopy(buffer, start, next, 0, kept);
                    buffer = next;
                }
                else
                {
                    Buffer.BlockCopy(buffer, start, buffer, 0, kept);
                }
                start = 0;
                end = kept;
            }
            Buffer.BlockCopy(bytes, offset, buffer, end, count);
            end += count;
        }

        public void Push(byte[] bytes)
        {
            Push(bytes, 0, bytes.Length);
        }

        /// <summary>
        /// The next whole message, or null until more bytes are pushed. Throws
        /// ProtocolException on bytes that break the format; the messages before
        /// them have come out first.
        /// </summary>
        public Message Next()
        {
            for (;;)
            {
                int available = end - start;
                if (available < 6) return null;
                int type = buffer[start] | buffer[start + 1] << 8;
                uint size = (uint)(buffer[start + 2] | buffer[start + 3] << 8 | buffer[start + 4] << 16 | buffer[start + 5] << 24);
                if (size > MaxBody) throw new ProtocolException("message body larger than 1 MiB");
                if (available < 6 + (int)size) return null;
                var message = Decode(type, buffer, start + 6, (int)size);
                start += 6 + (int)size;
                if (start == end) start = end = 0;
                if (message != null) return message;
            }
        }

        /// <summary>One message from its type and body; null for a type this version does not know.</summary>
        public static Message Decode(int type, byte[] body, int offset, int size)
        {
            var r = new BodyReader(body, offset, size);
            switch (type)
            {
                case 1:
                {
                    var h = new Hello();
                    h.Version = (ushort)r.Take(2);
                    h.ClockBaseUs = r.Take(8);
                    h.WallTimeUs = (long)r.Take(8);
                    h.Devices = ReadTable(ref r);
                    return h;
                }
                case 2:
                {
                    var n = new Notification();
                    n.Sequence = (uint)r.Take(4);
                    n.TimestampUs = r.Take(8);
                    n.Index = (ushort)r.Take(2);
                    n.Characteristic = (ushort)r.Take(2);
                    n.Raw = r.Bytes((int)r.Take(2));
                    n.Value = Values.Decode(n.Characteristic, n.Raw);
                    return n;
                }
                case 3:
                {
                    var e = new DeviceEvent();
                    e.Sequence = (uint)r.Take(4);
                    e.TimestampUs = r.Take(8);
                    e.Kind = (EventKind)r.Take(2);
                    e.Index = (ushort)r.Take(2);
                    switch (e.Kind)
                    {
                        case EventKind.Connected:
                        case EventKind.Disconnected:
                        case EventKind.Reconnected:
                            e.About = ReadDevice(ref r);
                            break;
                        case EventKind.ListRebuilt:
                            e.Devices = ReadTable(ref r);
                            break;
                        case EventKind.FirmwareProgress:
                            e.Image = (byte)r.Take(1);
                            e.Sent = (uint)r.Take(4);
                            e.Size = (uint)r.Take(4);
                            break;
                        case EventKind.FirmwareEnd:
                            e.Succeeded = r.Take(1) == 0;
                            break;
                        default:
                            break; // an event of a later version: its common fields only
                    }
                    return e;
                }
                default:
                    return null;
            }
        }

        static readonly UTF8Encoding Utf8 = new UTF8Encoding(false, false);

        static Device ReadDevice(ref BodyReader r)
        {
            int size = (int)r.Take(2);
            int end = r.At + size;
            if (size < 10) throw new ProtocolException("device entry too short");
            var d = new Device();
            d.Index = (ushort)r.Take(2);
            d.Address = Values.Hex(r.Bytes(6));
            d.Connected = r.Take(1) != 0;
            int nameSize = (int)r.Take(1);
            if (r.At + nameSize > end) throw new ProtocolException("device name past its entry");
            d.Name = Utf8.GetString(r.Bytes(nameSize));
            r.Bytes(end - r.At); // later fields
            return d;
        }

        static List<Device> ReadTable(ref BodyReader r)
        {
            int count = (int)r.Take(2);
            var list = new List<Device>();
            for (int i = 0; i < count; ++i) list.Add(ReadDevice(ref r));
            return list;
        }
    }

    public struct LegacyFrame
    {
        public ushort Index;
        public byte[] Value;
    }

    public static class LegacyFrames
    {
        /// <summary>
        /// Whole frames of the legacy stream (port 20001) when every value has
        /// valueSize bytes, taken from the front of pending; the rest stays. The
        /// legacy stream cannot say where a frame ends; the caller must know.
        /// </summary>
        public static List<LegacyFrame> Take(List<byte> pending, int valueSize)
        {
            var frames = new List<LegacyFrame>();
            int step = valueSize + 2, at = 0;
            for (; at + step <= pending.Count; at += step)
            {
                frames.Add(new LegacyFrame
                {
                    Value = pending.GetRange(at, valueSize).ToArray(),
                    Index = (ushort)(pending[at + valueSize] | pending[at + valueSize + 1] << 8),
                });
            }
            pending.RemoveRange(0, at);
            return frames;
        }
    }
}
