"""The service's ports and control codes, from an application."""
from __future__ import annotations

import os
import socket
import struct
import sys
from pathlib import Path
from typing import Dict, Iterator, List, Optional, Tuple

from .protocol import (BUTTON, GESTURE, NO_INDEX, POINT2D, POSE6D, READ_FAILED, DeviceEvent, FrameDecoder,
                       Hello, Message, Notification, ProtocolError)

NAME_PORT = 19999
DATA_PORT = 20000
LEGACY_PORT = 20001
FRAMED_PORT = 20002

# characteristic -> (subscribe code, unsubscribe code)
SUBSCRIPTION_CODES: Dict[int, Tuple[int, int]] = {
    POINT2D: (128, 134),
    GESTURE: (129, 135),
    POSE6D: (130, 136),
    BUTTON: (131, 147),
}
SEND_DEVICE_NAMES = 133
RECONNECT_DEVICES = 145
START_FIRMWARE_UPDATE = 146
READ_BATTERY = 148
READ_FIRMWARE_INFO = 149

# The service keeps this many bytes of a device name as its target.
NAME_LIMIT = 7


class ControlError(Exception):
    """The service manager refused a control code; `code` is its error."""

    def __init__(self, code: int) -> None:
        super().__init__(f"control failed with error {code}")
        self.code = code


class UnknownDeviceError(ValueError):
    """The name is not that of a device the service has an index for now, or
    is longer than the service keeps."""


class ReadFailedError(Exception):
    """The service answered a read with its failure value (the device did not
    answer)."""


def _receive_exactly(sock: socket.socket, count: int) -> bytes:
    data = b""
    while len(data) < count:
        more = sock.recv(count - len(data))
        if not more:
            raise ConnectionError("the service closed the connection")
        data += more
    return data


class FramedStream:
    """A connection to the framed stream: `hello` once connected, then an
    iterator of decoded notifications and device events."""

    def __init__(self, host: str = "127.0.0.1", port: int = FRAMED_PORT, timeout: Optional[float] = None) -> None:
        self._sock = socket.create_connection((host, port), timeout=10)
        self._sock.settimeout(timeout)
        self._decoder = FrameDecoder()
        self._pending: List[Message] = []
        # Whether the service closed the stream: iteration also ends on a
        # timeout, after which more may still come.
        self.closed = False
        first = self._next()
        if not isinstance(first, Hello):
            raise ProtocolError("the stream did not begin with a hello")
        self.hello: Hello = first

    def _next(self) -> Message:
        while not self._pending:
            data = self._sock.recv(65536)
            if not data:
                self.closed = True
                raise ConnectionError("the service closed the framed stream")
            self._pending.extend(self._decoder.feed(data))
        return self._pending.pop(0)

    def __iter__(self) -> Iterator[Message]:
        while True:
            try:
                yield self._next()
            except socket.timeout:
                return
            except ConnectionError:
                self.closed = True
                return

    def notifications(self) -> Iterator[Notification]:
        for m in self:
            if isinstance(m, Notification):
                yield m

    def settimeout(self, timeout: Optional[float]) -> None:
        self._sock.settimeout(timeout)

    def close(self) -> None:
        self._sock.close()

    def __enter__(self) -> "FramedStream":
        return self

    def __exit__(self, *_: object) -> None:
        self.close()


class Service:
    """The service: control codes through the service manager, the target
    device on port 19999, read results on port 20000."""

    def __init__(self, host: str = "127.0.0.1", service_name: str = "KestraneService",
                 host_root: Optional[str] = None, timeout: float = 5.0) -> None:
        self.host = host
        self.service_name = service_name
        self.timeout = timeout
        root = host_root or os.environ.get("KESTRANE_HOST_ROOT") or str(Path.home() / ".kestrane-host")
        self._host_root = Path(root)
        self._name: Optional[socket.socket] = None
        self._data: Optional[socket.socket] = None
        # What this object subscribed and has not unsubscribed, in order.
        self._subscribed: List[Tuple[str, int]] = []

    # ---- control codes ----
    def control(self, code: int) -> None:
        """Sends a control code (128 to 255) and returns once the service has
        handled it."""
        if sys.platform == "win32":
            self._control_windows(code)
        else:
            self._control_host(code)

    def _control_host(self, code: int) -> None:
        path = self._host_root / "services" / self.service_name / "control.sock"
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(35)
            try:
                s.connect(str(path))
            except OSError:
                raise ControlError(1062) from None  # not active
            s.sendall(f"CONTROL {code}\n".encode())
            answer = b""
            while not answer.endswith(b"\n"):
                more = s.recv(256)
                if not more:
                    break
                answer += more
        words = answer.decode(errors="replace").split()
        if not words or words[0] != "OK":
            raise ControlError(int(words[1]) if len(words) > 1 and words[1].isdigit() else 1053)

    def _control_windows(self, code: int) -> None:
        import ctypes
        from ctypes import wintypes

        advapi = ctypes.WinDLL("advapi32", use_last_error=True)  # type: ignore[attr-defined]
        advapi.OpenSCManagerW.restype = wintypes.HANDLE
        advapi.OpenServiceW.restype = wintypes.HANDLE
        manager = advapi.OpenSCManagerW(None, None, 0x0001)
        if not manager:
            raise ControlError(ctypes.get_last_error())  # type: ignore[attr-defined]
        try:
            service = advapi.OpenServiceW(wintypes.HANDLE(manager), self.service_name, 0x0100)
            if not service:
                raise ControlError(ctypes.get_last_error())  # type: ignore[attr-defined]
            try:
                status = (ctypes.c_uint32 * 7)()
                if not advapi.ControlService(wintypes.HANDLE(service), code, ctypes.byref(status)):
                    raise ControlError(ctypes.get_last_error())  # type: ignore[attr-defined]
            finally:
                advapi.CloseServiceHandle(wintypes.HANDLE(service))
        finally:
            advapi.CloseServiceHandle(wintypes.HANDLE(manager))

    # ---- the target device ----
    def name_device(self, name: str) -> None:
        """Makes `name` (at most 7 bytes count) the target of the next
        commands, and waits for the service's reply."""
        if self._name is None:
            self._name = socket.create_connection((self.host, NAME_PORT), timeout=self.timeout)
        self._name.sendall(name.encode("latin-1"))
        _receive_exactly(self._name, 4)

    def check_device(self, device: str) -> None:
        """Raises UnknownDeviceError unless `device` names a device that has
        an index in the service's current table: the service itself accepts
        any name and then does nothing (a read then never answers)."""
        if len(device.encode("utf-8")) > NAME_LIMIT:
            raise UnknownDeviceError(f"device name {device!r} is longer than the {NAME_LIMIT} bytes the service keeps")
        names = self.device_names()
        if device not in names:
            raise UnknownDeviceError(f"no device {device!r} among the service's devices {names}")

    def subscribe(self, device: str, characteristic: int) -> None:
        codes = SUBSCRIPTION_CODES[characteristic]
        self.check_device(device)
        self.name_device(device)
        self.control(codes[0])
        self._subscribed.append((device, characteristic))

    def unsubscribe(self, device: str, characteristic: int) -> None:
        codes = SUBSCRIPTION_CODES[characteristic]
        self.name_device(device)
        self.control(codes[1])
        if (device, characteristic) in self._subscribed:
            self._subscribed.remove((device, characteristic))

    def _read(self, device: str, code: int) -> int:
        self.check_device(device)
        if self._data is None:
            # The latest connection on the data port receives the results.
            self._data = socket.create_connection((self.host, DATA_PORT), timeout=self.timeout)
        self.name_device(device)
        self.control(code)
        try:
            (value,) = struct.unpack("<I", _receive_exactly(self._data, 4))
        except socket.timeout:
            raise TimeoutError(f"no answer from the service to the read of {device!r}") from None
        if value == READ_FAILED:
            raise ReadFailedError(f"the read of {device!r} failed")
        return int(value)

    def battery_level(self, device: str) -> int:
        """The battery level as the device reports it (0 to 255; standard
        devices say 0 to 100)."""
        return self._read(device, READ_BATTERY)

    def firmware_info(self, device: str) -> int:
        return self._read(device, READ_FIRMWARE_INFO)

    def start_firmware_update(self, device: str) -> None:
        self.check_device(device)
        self.name_device(device)
        self.control(START_FIRMWARE_UPDATE)

    def reconnect_devices(self) -> None:
        self.control(RECONNECT_DEVICES)

    def device_names(self) -> List[str]:
        """The connected devices' names, in index order (from the framed
        stream's device table)."""
        with FramedStream(self.host, timeout=self.timeout) as stream:
            # A device keeps its index while its link is down, and has none
            # (however connected) until a reconnect gives it one.
            indexed = [d for d in stream.hello.devices if d.index != NO_INDEX]
        return [d.name for d in sorted(indexed, key=lambda d: d.index)]

    def frames(self, timeout: Optional[float] = None) -> FramedStream:
        return FramedStream(self.host, FRAMED_PORT, timeout)

    def leave_subscribed(self) -> None:
        """Forgets what this object subscribed, so that it stays subscribed
        after close(): for a program that unsubscribes later."""
        self._subscribed.clear()

    def close(self) -> None:
        """Unsubscribes what this object subscribed, then closes its
        connections."""
        while self._subscribed:
            device, characteristic = self._subscribed[-1]
            try:
                self.unsubscribe(device, characteristic)
            except (OSError, ControlError):
                self._subscribed.pop()  # the service is gone: nothing is left subscribed
        for s in (self._name, self._data):
            if s is not None:
                s.close()
        self._name = self._data = None

    def __enter__(self) -> "Service":
        return self

    def __exit__(self, *_: object) -> None:
        self.close()


__all__ = ["Service", "FramedStream", "ControlError", "DeviceEvent", "SUBSCRIPTION_CODES", "UnknownDeviceError",
           "ReadFailedError", "READ_FAILED"]
