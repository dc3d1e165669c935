// Just enough JSON for the tests: the shared vectors in, and a canonical text
// (keys sorted, integers as integers) to compare decoded messages with them.
using System;
using System.Collections.Generic;
using System.Globalization;
using System.Linq;
using System.Text;

namespace Kestrane.Client.Tests
{
    static class Json
    {
        public static object Parse(string text)
        {
            int at = 0;
            var v = Value(text, ref at);
            Space(text, ref at);
            if (at != text.Length) throw new FormatException("text after the JSON value");
            return v;
        }

        static void Space(string s, ref int at)
        {
            while (at < s.Length && char.IsWhiteSpace(s[at])) ++at;
        }

        static object Value(string s, ref int at)
        {
            Space(s, ref at);
            char c = s[at];
            if (c == '{')
            {
                var o = new SortedDictionary<string, object>(StringComparer.Ordinal);
                ++at;
                Space(s, ref at);
                if (s[at] == '}') { ++at; return o; }
                for (;;)
                {
                    Space(s, ref at);
                    var key = String(s, ref at);
                    Space(s, ref at);
                    if (s[at++] != ':') throw new FormatException("':' expected");
                    o[key] = Value(s, ref at);
                    Space(s, ref at);
                    if (s[at] == ',') { ++at; continue; }
                    if (s[at++] == '}') return o;
                    throw new FormatException("',' or '}' expected");
                }
            }
            if (c == '[')
            {
                var a = new List<object>();
                ++at;
                Space(s, ref at);
                if (s[at] == ']') { ++at; return a; }
                for (;;)
                {
                    a.Add(Value(s, ref at));
                    Space(s, ref at);
                    if (s[at] == ',') { ++at; continue; }
                    if (s[at++] == ']') return a;
                    throw new FormatException("',' or ']' expected");
                }
            }
            if (c == '"') return String(s, ref at);
            if (s.Substring(at).StartsWith("true")) { at += 4; return true; }
            if (s.Substring(at).StartsWith("false")) { at += 5; return false; }
            if (s.Substring(at).StartsWith("null")) { at += 4; return null; }
            int start = at;
            while (at < s.Length && "+-0123456789.eE".IndexOf(s[at]) >= 0) ++at;
            var number = s.Substring(start, at - start);
            long whole;
            if (long.TryParse(number, NumberStyles.AllowLeadingSign, CultureInfo.InvariantCulture, out whole)) return whole;
            return double.Parse(number, CultureInfo.InvariantCulture);
        }

        static string String(string s, ref int at)
        {
            if (s[at++] != '"') throw new FormatException("string expected");
            var b = new StringBuilder();
            for (;;)
            {
                char c = s[at++];
                if (c == '"') return b.ToString();
                if (c != '\\') { b.Append(c); continue; }
                char e = s[at++];
                switch (e)
                {
                    case 'n': b.Append('\n'); break;
                    case 't': b.Append('\t'); break;
                    case 'r': b.Append('\r'); break;
                    case 'b': b.Append('\b'); break;
                    case 'f': b.Append('\f'); break;
                    case 'u': b.Append((char)int.Parse(s.Substring(at, 4), NumberStyles.HexNumber)); at += 4; break;
                    default: b.Append(e); break;
                }
            }
        }

        public static string Write(object v)
        {
            var b = new StringBuilder();
            Write(v, b);
            return b.ToString();
        }

        static void Write(object v, StringBuilder b)
        {
            if (v == null) { b.Append("null"); return; }
            if (v is bool) { b.Append((bool)v ? "true" : "false"); return; }
            if (v is string)
            {
                b.Append('"');
                foreach (char c in (string)v)
                {
                    if (c == '"' || c == '\\') b.Append('\\').Append(c);
                    else if (c < 0x20) b.Append("\\u").Append(((int)c).ToString("x4"));
                    else b.Append(c);
                }
                b.Append('"');
                return;
            }
            var map = v as IDictionary<string, object>;
            if (map != null)
            {
                b.Append('{');
                bool first = true;
                foreach (var key in map.Keys.OrderBy(k => k, StringComparer.Ordinal))
                {
                    if (!first) b.Append(',');
                    first = false;
                    Write(key, b);
                    b.Append(':');
                    Write(map[key], b);
                }
                b.Append('}');
                return;
            }
            var list = v as System.Collections.IEnumerable;
            if (list != null)
            {
                b.Append('[');
                bool first = true;
                foreach (var item in list)
                {
                    if (!first) b.Append(',');
                    first = false;
                    Write(item, b);
                }
                b.Append(']');
                return;
            }
            if (v is double || v is float) { b.Append(Convert.ToDouble(v).ToString("R", CultureInfo.InvariantCulture)); return; }
            if (v is ulong) { b.Append(((ulong)v).ToString(CultureInfo.InvariantCulture)); return; }
            b.Append(Convert.ToInt64(v).ToString(CultureInfo.InvariantCulture));
        }
    }
}
