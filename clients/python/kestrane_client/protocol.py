"""Decoding of the framed stream (port 20002) and of characteristic values.

docs/protocol.md is the contract. A version-1 reader skips message types it
does not know and the fields a later version adds at the end of a body or of
a device entry.
"""
from __future__ import annotations

import struct
from dataclasses import dataclass, field
from typing import Iterator, List, Optional, Tuple, Union

HELLO = 1
NOTIFICATION = 2
DEVICE_EVENT = 3

CONNECTED = 1
DISCONNECTED = 2
RECONNECTED = 3
LIST_REBUILT = 4
FIRMWARE_PROGRESS = 5
FIRMWARE_END = 6

NO_INDEX = 0xFFFF

# What port 20000 carries when a read failed (the device did not answer).
READ_FAILED = 0xFFFFFFFF

POSE6D = 0x0205
POINT2D = 0x0206
BUTTON = 0x0207
GESTURE = 0x0208

MAX_BODY = 1 << 20


class ProtocolError(Exception):
    """The bytes do not follow the protocol."""


@dataclass(frozen=True)
class Device:
    index: int
    address: str
    connected: bool
    name: str


@dataclass(frozen=True)
class Hello:
    version: int
    clock_base_us: int
    wall_time_us: int
    devices: Tuple[Device, ...]


@dataclass(frozen=True)
class Pose6D:
    x: int
    y: int
    z: int
    yaw: int
    pitch: int
    roll: int


@dataclass(frozen=True)
class Point2D:
    x: int
    y: int


@dataclass(frozen=True)
class Button:
    state: int


@dataclass(frozen=True)
class Gesture:
    code: int


Value = Union[Pose6D, Point2D, Button, Gesture, bytes]


@dataclass(frozen=True)
class Notification:
    sequence: int
    timestamp_us: int
    index: int
    characteristic: int
    raw: bytes
    value: Value
    # The sending device's address (twelve hex digits), from services that
    # send it; "" otherwise. With index NO_INDEX it is the only way to tell
    # which device sent it.
    address: str = ""


@dataclass(frozen=True)
class DeviceEvent:
    sequence: int
    timestamp_us: int
    event: int
    index: int
    device: Optional[Device] = None
    devices: Tuple[Device, ...] = ()
    image: int = 0
    sent: int = 0
    size: int = 0
    succeeded: bool = False


Message = Union[Hello, Notification, DeviceEvent]


def decode_value(characteristic: int, raw: bytes) -> Value:
    """The value of one of the standard input characteristics, decoded; other
    values (or values of another size) as they came."""
    if characteristic == POSE6D and len(raw) == 12:
        return Pose6D(*struct.unpack("<6h", raw))
    if characteristic == POINT2D and len(raw) == 4:
        return Point2D(*struct.unpack("<2h", raw))
    if characteristic == BUTTON and len(raw) == 1:
        return Button(raw[0])
    if characteristic == GESTURE and len(raw) == 1:
        return Gesture(raw[0])
    return bytes(raw)


def _need(body: bytes, end: int) -> None:
    if len(body) < end:
        raise ProtocolError("message body too short")


def _device(body: bytes, at: int) -> Tuple[Device, int]:
    _need(body, at + 2)
    (size,) = struct.unpack_from("<H", body, at)
    end = at + 2 + size
    _need(body, end)
    if size < 10:
        raise ProtocolError("device entry too short")
    index, = struct.unpack_from("<H", body, at + 2)
    address = body[at + 4:at + 10].hex()
    connected = body[at + 10] != 0
    name_size = body[at + 11]
    if at + 12 + name_size > end:
        raise ProtocolError("device name past its entry")
    name = body[at + 12:at + 12 + name_size].decode("utf-8", "replace")
    return Device(index, address, connected, name), end


def _table(body: bytes, at: int) -> Tuple[Tuple[Device, ...], int]:
    _need(body, at + 2)
    (count,) = struct.unpack_from("<H", body, at)
    at += 2
    devices: List[Device] = []
    for _ in range(count):
        d, at = _device(body, at)
        devices.append(d)
    return tuple(devices), at


def decode_message(kind: int, body: bytes) -> Optional[Message]:
    """One message; None for a type this version does not know."""
    if kind == HELLO:
        _need(body, 20)
        version, base, wall = struct.unpack_from("<HQq", body, 0)
        devices, _ = _table(body, 18)
        return Hello(version, base, wall, devices)
    if kind == NOTIFICATION:
        _need(body, 18)
        sequence, stamp, index, characteristic, size = struct.unpack_from("<IQHHH", body, 0)
        _need(body, 18 + size)
        raw = bytes(body[18:18 + size])
        address = body[18 + size:24 + size].hex() if len(body) >= 24 + size else ""
        return Notification(sequence, stamp, index, characteristic, raw, decode_value(characteristic, raw), address)
    if kind == DEVICE_EVENT:
        _need(body, 16)
        sequence, stamp, event, index = struct.unpack_from("<IQHH", body, 0)
        if event in (CONNECTED, DISCONNECTED, RECONNECTED):
            device, _ = _device(body, 16)
            return DeviceEvent(sequence, stamp, event, index, device=device)
        if event == LIST_REBUILT:
            devices, _ = _table(body, 16)
            return DeviceEvent(sequence, stamp, event, index, devices=devices)
        if event == FIRMWARE_PROGRESS:
            _need(body, 25)
            image, sent, size = struct.unpack_from("<BII", body, 16)
            return DeviceEvent(sequence, stamp, event, index, image=image, sent=sent, size=size)
        if event == FIRMWARE_END:
            _need(body, 17)
            return DeviceEvent(sequence, stamp, event, index, succeeded=body[16] == 0)
        return DeviceEvent(sequence, stamp, event, index)
    return None


@dataclass
class FrameDecoder:
    """Splits bytes of the framed stream into messages, whatever pieces they
    arrive in."""

    _buffer: bytearray = field(default_factory=bytearray)

    def feed(self, data: bytes) -> Iterator[Message]:
        self._buffer += data
        while len(self._buffer) >= 6:
            kind, size = struct.unpack_from("<HI", self._buffer, 0)
            if size > MAX_BODY:
                raise ProtocolError("message body larger than 1 MiB")
            if len(self._buffer) < 6 + size:
                return
            body = bytes(self._buffer[6:6 + size])
            del self._buffer[:6 + size]
            message = decode_message(kind, body)
            if message is not None:
                yield message


def split_legacy_frames(data: bytes, frame_size: int) -> Iterator[Tuple[int, bytes]]:
    """Frames of the legacy stream (port 20001) when every subscribed value has
    the same size: (device index, value). The legacy stream itself cannot say
    where a frame ends; the caller must know."""
    step = frame_size + 2
    for at in range(0, len(data) - step + 1, step):
        value = bytes(data[at:at + frame_size])
        (index,) = struct.unpack_from("<H", data, at + frame_size)
        yield index, value
