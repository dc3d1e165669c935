"""The service on simulated devices in a temporary host root, for the client
library tests: started once per test module, ended whatever happens."""
from __future__ import annotations

import ctypes
import fcntl
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time
from pathlib import Path
from typing import List, Optional

BIN = Path(os.environ.get("KESTRANE_BIN_DIR", "build/bin"))

DEVICES = {"devices": [
    {"name": "Ring-A1", "address": "c0ffee00a1b2", "layout": "standard", "battery": 87,
     "otaInfo": "0000000000000201"},
    {"name": "Ring-B2", "address": "c0ffee00a1b3", "layout": "standard", "battery": 42},
]}


def isolate_network() -> bool:
    """This process, and what it starts, in a network of its own with only
    loopback, when allowed; the machine's otherwise."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(0x40000000) != 0:  # CLONE_NEWNET
        return False
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        request = struct.pack("16sH", b"lo", 0x1 | 0x8 | 0x40)  # UP, LOOPBACK, RUNNING
        fcntl.ioctl(s, 0x8914, request + b"\0" * 22)  # SIOCSIFFLAGS
    finally:
        s.close()
    return True


class ServiceWorld:
    def __init__(self) -> None:
        self.root = Path(tempfile.mkdtemp(prefix="kestrane-clients-"))
        self.env = dict(os.environ, KESTRANE_HOST_ROOT=str(self.root))
        self.env.pop("KESTRANE_SERVICE_NAME", None)
        self.env.pop("KESTRANE_BLE_DEVICES", None)
        os.environ["KESTRANE_HOST_ROOT"] = str(self.root)

    def run(self, program: str, *args: str) -> str:
        done = subprocess.run([str(BIN / program), *args], env=self.env, capture_output=True, text=True, timeout=60)
        if done.returncode != 0:
            raise RuntimeError(f"{program} {' '.join(args)}: {done.stdout} {done.stderr}")
        return done.stdout

    def start(self) -> None:
        if not isolate_network():
            print("NOTE: running on the machine's network")
        (self.root / "ble-devices.json").write_text(json.dumps(DEVICES))
        self.run("kestrane-service", "-install")
        self.run("kestrane-sc", "start", "KestraneService")
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", 20002), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("the framed stream did not come up")

    def notify(self, device: str, characteristic: str, hex_value: str) -> None:
        self.run("kestrane-blesim", "notify", device, characteristic, hex_value)

    def present(self, device: str, on: bool) -> None:
        self.run("kestrane-blesim", "present", device, "on" if on else "off")

    def stop(self) -> None:
        pid_file = self.root / "services" / "KestraneService" / "pid"
        try:
            pid: Optional[int] = int(pid_file.read_text().strip())
        except (OSError, ValueError):
            pid = None
        if pid:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        shutil.rmtree(self.root, ignore_errors=True)


def wait_for(predicate, seconds: float = 5.0) -> bool:  # type: ignore[no-untyped-def]
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.02)
    return bool(predicate())


__all__: List[str] = ["ServiceWorld", "wait_for", "BIN"]
