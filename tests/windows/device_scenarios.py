#!/usr/bin/env python3
"""The device scenarios, run against one running service: the Linux host
build or the Windows build under Wine. Each scenario drives the simulated
devices with kestrane-blesim and the service through its ports and control
codes, checks what the clients receive, and keeps the service's debug output
of the scenario, so that the two builds' lines can be compared.

    device_scenarios.py host|wine OUT_JSON

The target's details come from the environment (see Target below). Prints
one line a check ("  ok: ..." or "  FAILED: ..."); exit status 1 if any
failed. OUT_JSON gets each scenario's debug lines.
"""
import json
import os
import re
import socket
import struct
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "clients" / "python"))
from kestrane_client.protocol import FrameDecoder, Hello, Notification, DeviceEvent  # noqa: E402

CONNECTED, DISCONNECTED, RECONNECTED, LIST_REBUILT = 1, 2, 3, 4
failures = 0


def check(ok, what):
    global failures
    print(("  ok: " if ok else "  FAILED: ") + f"{TARGET}: {what}", flush=True)
    if not ok:
        failures += 1
    return ok


class Target:
    """How to reach one service. host: KESTRANE_HOST_ROOT, KESTRANE_BIN.
    wine: KESTRANE_WINE_DIR (where kestrane-wsc.exe is), KESTRANE_WINE_DEBUG
    (the debug listener's output), KESTRANE_DEVICES_ROOT (the device
    server's host root, for kestrane-blesim)."""

    def __init__(self, kind):
        self.kind = kind
        self.bin = Path(os.environ["KESTRANE_BIN"])
        if kind == "host":
            self.root = Path(os.environ["KESTRANE_HOST_ROOT"])
            self.debug = self.root / "debug.log"
            self.devices_root = self.root
        else:
            self.wine_dir = Path(os.environ["KESTRANE_WINE_DIR"])
            self.debug = Path(os.environ["KESTRANE_WINE_DEBUG"])
            self.devices_root = Path(os.environ["KESTRANE_DEVICES_ROOT"])

    def control(self, code):
        if self.kind == "host":
            cmd = [str(self.bin / "kestrane-sc"), "control", "KestraneService", str(code)]
            env = dict(os.environ, KESTRANE_HOST_ROOT=str(self.root))
            out = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=60).stdout
        else:
            cmd = ["wine", "kestrane-wsc.exe", "control", "KestraneService", str(code)]
            out = subprocess.run(cmd, cwd=self.wine_dir, capture_output=True, text=True, timeout=60).stdout
        return out.replace("\r", "").strip()

    def blesim(self, *args):
        env = dict(os.environ, KESTRANE_HOST_ROOT=str(self.devices_root))
        r = subprocess.run([str(self.bin / "kestrane-blesim"), *args], env=env, capture_output=True, text=True,
                           timeout=30)
        return r.stdout.strip()

    def debug_text(self):
        try:
            return self.debug.read_bytes().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""


def connect(port, timeout=5.0):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.settimeout(timeout)
    return s


def receive(s, count, timeout=5.0):
    s.settimeout(timeout)
    data = b""
    try:
        while len(data) < count:
            more = s.recv(count - len(data))
            if not more:
                break
            data += more
    except socket.timeout:
        pass
    return data


def silent(s, wait=0.7):
    s.settimeout(wait)
    try:
        return s.recv(1) == b"" and False
    except socket.timeout:
        return True


class Framed:
    """The framed stream, decoded with the Python client library's decoder."""

    def __init__(self):
        self.sock = connect(20002)
        self.decoder = FrameDecoder()
        self.pending = []

    def next(self, want, timeout=5.0):
        deadline = time.monotonic() + timeout
        while True:
            for i, m in enumerate(self.pending):
                if want(m):
                    del self.pending[i]
                    return m
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            self.sock.settimeout(left)
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                return None
            if not data:
                return None
            self.pending.extend(self.decoder.feed(data))

    def drain(self):
        """Forgets whatever came so far."""
        while self.next(lambda m: False, timeout=0.3) is None and self.pending:
            self.pending.clear()
        self.pending.clear()

    def close(self):
        self.sock.close()


POSE = bytes.fromhex("0100020003000400050006 00".replace(" ", ""))


def scenario_names(t, names):
    names.sendall(b"Ring-A1")
    check(receive(names, 4) == b"acce", "a name is answered with acce")
    check(t.control(133) == "STATE: 4 RUNNING", "code 133 is accepted")
    got = b""
    deadline = time.monotonic() + 5
    while not got.endswith(b"END") and time.monotonic() < deadline:
        got += receive(names, 1, timeout=max(0.1, deadline - time.monotonic()))
    check(got == b"Ring-A1Ring-B2END", f"the device names, then END ({got!r})")


def scenario_subscribe(t, names, framed):
    first, second = connect(20001), connect(20001)
    time.sleep(0.3)
    names.sendall(b"Ring-A1")
    receive(names, 4)
    check(t.control(130) == "STATE: 4 RUNNING", "code 130 subscribes Ring-A1's pose6D")
    check(t.blesim("notify", "Ring-A1", "0205", POSE.hex()) == "sent", "the device sends a pose6D value")
    for n, s in (("first", first), ("second", second)):
        check(receive(s, 14) == POSE + b"\x00\x00", f"the {n} subscriber gets the frame tagged 0")
    m = framed.next(lambda m: isinstance(m, Notification))
    check(m is not None and m.index == 0 and m.characteristic == 0x0205 and m.raw == POSE,
          "the framed stream names index 0 and pose6D")
    names.sendall(b"Ring-B2")
    receive(names, 4)
    check(t.control(130) == "STATE: 4 RUNNING", "Ring-B2's pose6D too")
    t.blesim("notify", "Ring-B2", "0205", POSE.hex())
    check(receive(first, 14) == POSE + b"\x01\x00", "Ring-B2's frame is tagged 1")
    receive(second, 14)
    check(t.control(136) == "STATE: 4 RUNNING", "code 136 unsubscribes Ring-B2")
    check(t.blesim("notify", "Ring-B2", "0205", POSE.hex()) == "not sent: notifications are off (nobody subscribed)", "Ring-B2 no longer notifies")
    check(silent(first), "and no frame arrives")
    names.sendall(b"Ring-A1")
    receive(names, 4)
    check(t.control(131) == "STATE: 4 RUNNING", "code 131 subscribes Ring-A1's button")
    framed.drain()
    check(t.blesim("notify", "Ring-A1", "0207", "01") == "sent", "the button is pressed")
    check(receive(second, 3) == b"\x01\x00\x00", "the button's frame arrives, tagged 0")
    m = framed.next(lambda m: isinstance(m, Notification))
    check(m is not None and m.index == 0 and m.characteristic == 0x0207 and m.raw == b"\x01",
          "the framed stream names index 0 and the button")
    receive(first, 3)
    t.control(147)
    t.control(136)
    check(t.blesim("notify", "Ring-A1", "0207", "00").startswith("not sent"), "147 turns the button off")
    first.close()
    second.close()


def scenario_reads(t, names):
    data = connect(20000)
    time.sleep(0.3)
    names.sendall(b"Ring-A1")
    receive(names, 4)
    check(t.control(148) == "STATE: 4 RUNNING", "code 148 reads the battery")
    check(receive(data, 4) == struct.pack("<I", 87), "the battery level arrives on 20000")
    check(t.control(149) == "STATE: 4 RUNNING", "code 149 reads the firmware information")
    check(receive(data, 4) == struct.pack("<I", 0x0102), "the firmware information arrives on 20000")
    data.close()


def scenario_writes(t, names):
    names.sendall(b"Ring-B2")
    receive(names, 4)
    for code in (132, 137, 138, 139, 140):
        check(t.control(code) == "STATE: 4 RUNNING", f"code {code} is accepted")
    writes = t.blesim("writes", "Ring-B2", "0402").split()
    check(writes == ["0500", "0300", "0400", "0600", "0700"], f"the five control commands in order ({writes})")
    return writes


def scenario_away(t, names, framed):
    t.blesim("present", "Ring-A1", "off")
    check(t.control(145) == "STATE: 4 RUNNING", "code 145 with Ring-A1 away")
    m = framed.next(lambda m: isinstance(m, DeviceEvent) and m.event == LIST_REBUILT, timeout=10)
    check(m is not None and [(d.index, d.name) for d in m.devices if d.connected] == [(0, "Ring-B2")],
          "the rebuilt table holds Ring-B2 alone, at index 0")
    t.control(133)
    got = receive(names, len(b"Ring-B2END"))
    check(got == b"Ring-B2END", f"133 lists Ring-B2 alone ({got!r})")
    t.blesim("present", "Ring-A1", "on")
    t.control(145)
    m = framed.next(lambda m: isinstance(m, DeviceEvent) and m.event == LIST_REBUILT, timeout=10)
    check(m is not None and [d.name for d in m.devices if d.connected] == ["Ring-A1", "Ring-B2"],
          "Ring-A1 comes back with 145")


def scenario_link(t, framed):
    framed.drain()
    t.blesim("link", "Ring-B2", "down")
    def about_b2(event):
        return lambda m: isinstance(m, DeviceEvent) and m.event == event and m.device and m.device.name == "Ring-B2"
    m = framed.next(about_b2(DISCONNECTED), timeout=10)
    check(m is not None and m.index == 1 and not m.device.connected, "the link watcher sees Ring-B2 (index 1) drop")
    t.blesim("link", "Ring-B2", "up")
    m = framed.next(about_b2(RECONNECTED), timeout=10)
    check(m is not None and m.index == 1 and m.device.connected, "and come back")


def scenario_firmware(t, names, framed):
    names.sendall(b"Ring-A1")
    receive(names, 4)
    check(t.control(146) == "STATE: 4 RUNNING", "code 146 starts the firmware update")
    m = framed.next(lambda m: isinstance(m, DeviceEvent) and m.event == 6, timeout=120)
    check(m is not None and m.succeeded, "the update ends and succeeds")
    images = [t.blesim("image", "Ring-A1", str(i)) for i in range(4)]
    drive_c = Path(os.environ["KESTRANE_DRIVE_C"])
    check(images == [(drive_c / n).read_bytes().hex() for n in ("bcmapp.spec", "bcmapp.bin", "stmapp.spec", "stmapp.bin")],
          "the device received the four images of drive C: byte for byte")
    expected = os.environ.get("KESTRANE_BUNDLE_IMAGES")
    if expected:
        # C:\Users\Pellamyr\Downloads, whatever case the drive's folders have.
        downloads = [p for p in drive_c.rglob("*") if p.is_dir() and str(p.relative_to(drive_c)).lower() ==
                     "users/pellamyr/downloads"]
        for name in ("bcmapp.spec", "bcmapp.bin", "stmapp.spec", "stmapp.bin"):
            want = (Path(expected) / name).read_bytes()
            check(any((d / name).is_file() and (d / name).read_bytes() == want for d in downloads),
                  f"the bundle's {name} is extracted to the downloads byte for byte")
    return images


def scenario_refused(t, names, framed):
    t.blesim("nak", "Ring-B2")
    names.sendall(b"Ring-B2")
    receive(names, 4)
    check(t.control(146) == "STATE: 4 RUNNING", "code 146 on a device that refuses the update")
    m = framed.next(lambda m: isinstance(m, DeviceEvent) and m.event == 6, timeout=60)
    check(m is not None and not m.succeeded and m.index == 1, "the update ends, failed, for Ring-B2")
    check(t.blesim("image", "Ring-B2", "0") == "", "and the device received no image")


def main():
    global TARGET
    TARGET = sys.argv[1]
    out = sys.argv[2]
    t = Target(TARGET)
    lines = {}

    def during(name, run):
        before = len(t.debug_text())
        result = run()
        time.sleep(0.5)  # what the service logs just after
        lines[name] = t.debug_text()[before:]
        return result

    names = connect(19999)
    framed = Framed()
    hello = framed.next(lambda m: isinstance(m, Hello))
    check(hello is not None and [(d.index, d.name, d.connected) for d in hello.devices] ==
          [(0, "Ring-A1", True), (1, "Ring-B2", True)], "the framed stream's hello lists both devices connected")
    time.sleep(0.5)  # the accepts' own lines
    lines["start"] = t.debug_text()
    during("names", lambda: scenario_names(t, names))
    during("subscribe", lambda: scenario_subscribe(t, names, framed))
    during("reads", lambda: scenario_reads(t, names))
    writes = during("writes", lambda: scenario_writes(t, names))
    during("away", lambda: scenario_away(t, names, framed))
    during("link", lambda: scenario_link(t, framed))
    images = during("firmware", lambda: scenario_firmware(t, names, framed)) if os.environ.get(
        "KESTRANE_SCENARIO_FIRMWARE") else []
    if os.environ.get("KESTRANE_SCENARIO_FIRMWARE"):
        during("refused", lambda: scenario_refused(t, names, framed))
    names.close()
    framed.close()
    json.dump({"lines": lines, "writes": writes, "images": images}, open(out, "w"), indent=1)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
