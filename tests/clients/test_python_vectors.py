"""The Python decoder on the byte sequences every client library shares
(clients/vectors/framed-stream.json)."""
from __future__ import annotations

import json
import unittest
from pathlib import Path
from typing import Any, Dict, List, Optional

from kestrane_client import (Button, Device, DeviceEvent, FrameDecoder, Gesture, Hello, Notification, Point2D, Pose6D,
                             ProtocolError)

VECTORS = Path(__file__).resolve().parents[2] / "clients" / "vectors" / "framed-stream.json"
CONNECTED, DISCONNECTED, RECONNECTED, LIST_REBUILT, FIRMWARE_PROGRESS, FIRMWARE_END = range(1, 7)


def device(d: Device) -> Dict[str, Any]:
    return {"index": d.index, "address": d.address, "connected": d.connected, "name": d.name}


def value(v: object) -> Dict[str, Any]:
    if isinstance(v, Pose6D):
        return {"pose6d": [v.x, v.y, v.z, v.yaw, v.pitch, v.roll]}
    if isinstance(v, Point2D):
        return {"point2d": [v.x, v.y]}
    if isinstance(v, Button):
        return {"button": v.state}
    if isinstance(v, Gesture):
        return {"gesture": v.code}
    assert isinstance(v, bytes)
    return {"raw": v.hex()}


def plain(m: object) -> Dict[str, Any]:
    """A decoded message in the vectors' own terms."""
    if isinstance(m, Hello):
        return {"type": "hello", "version": m.version, "clock_base_us": m.clock_base_us,
                "wall_time_us": m.wall_time_us, "devices": [device(d) for d in m.devices]}
    if isinstance(m, Notification):
        return {"type": "notification", "sequence": m.sequence, "timestamp_us": m.timestamp_us, "index": m.index,
                "characteristic": m.characteristic, "raw": m.raw.hex(), "value": value(m.value)}
    assert isinstance(m, DeviceEvent)
    out: Dict[str, Any] = {"type": "event", "sequence": m.sequence, "timestamp_us": m.timestamp_us,
                           "event": m.event, "index": m.index}
    if m.event in (CONNECTED, DISCONNECTED, RECONNECTED):
        assert m.device is not None
        out["device"] = device(m.device)
    elif m.event == LIST_REBUILT:
        out["devices"] = [device(d) for d in m.devices]
    elif m.event == FIRMWARE_PROGRESS:
        out.update(image=m.image, sent=m.sent, size=m.size)
    elif m.event == FIRMWARE_END:
        out["succeeded"] = m.succeeded
    return out


def decode(stream: bytes, piece: int) -> tuple[List[Dict[str, Any]], Optional[str]]:
    decoder = FrameDecoder()
    got: List[Dict[str, Any]] = []
    try:
        for at in range(0, len(stream), piece):
            for m in decoder.feed(stream[at:at + piece]):
                got.append(plain(m))
    except ProtocolError as e:
        return got, str(e)
    return got, None


class TheSharedVectors(unittest.TestCase):
    def test_decode_as_written_whatever_pieces_the_bytes_come_in(self) -> None:
        cases = json.loads(VECTORS.read_text(encoding="utf-8"))["cases"]
        self.assertTrue(cases)
        for case in cases:
            stream = bytes.fromhex("".join(case["bytes"]))
            for piece in (1, 7, max(1, len(stream))):
                with self.subTest(case["name"], piece=piece):
                    self.assertEqual(decode(stream, piece), (case["messages"], case["error"]))


if __name__ == "__main__":
    unittest.main()
