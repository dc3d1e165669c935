"""The Python client library against the running service on simulated
devices."""
from __future__ import annotations

import socket
import struct
import threading
import time
import unittest
from typing import Dict, List, Tuple

from kestrane_client import (BUTTON, CONNECTED, DISCONNECTED, GESTURE, LIST_REBUILT, NO_INDEX, POSE6D, RECONNECTED,
                             Button, DeviceEvent, FrameDecoder, FramedStream, Gesture, Hello, Notification, Pose6D,
                             ReadFailedError, Service, UnknownDeviceError, decode_message, split_legacy_frames)
from service_world import ServiceWorld

world = ServiceWorld()


def setUpModule() -> None:
    world.start()


def tearDownModule() -> None:
    world.stop()


def message(kind: int, body: bytes) -> bytes:
    return struct.pack("<HI", kind, len(body)) + body


class AFramedStreamThatEnds(unittest.TestCase):
    """Iteration ends on a timeout and on the service closing; `closed` tells
    which, so a reader knows whether to wait again."""

    def test_closed_tells_a_quiet_stream_from_a_closed_one(self) -> None:
        hello = message(1, struct.pack("<HQqH", 1, 0, 0, 0))
        with socket.create_server(("127.0.0.1", 0)) as server:
            accepted: List[socket.socket] = []

            def serve() -> None:
                peer, _ = server.accept()
                peer.sendall(hello)
                accepted.append(peer)

            serving = threading.Thread(target=serve)
            serving.start()
            with FramedStream(port=server.getsockname()[1], timeout=0.2) as stream:
                serving.join()
                self.assertEqual(list(stream), [])
                self.assertFalse(stream.closed)
                accepted[0].close()
                self.assertEqual(list(stream), [])
                self.assertTrue(stream.closed)


class AVersionOneReader(unittest.TestCase):
    """Later versions add types and trailing fields; a version-1 reader keeps
    reading what it knows."""

    def test_skips_unknown_types_and_fields_it_does_not_know(self) -> None:
        entry = struct.pack("<HH", 10 + 2 + 3, 0) + bytes.fromhex("c0ffee00a1b2") + b"\x01\x02AB" + b"new"
        hello = struct.pack("<HQqH", 2, 5, 6, 1) + entry + b"later hello fields"
        unknown = message(9, b"something a later version sends")
        notification = struct.pack("<IQHHH", 7, 1000, 1, POSE6D, 12) + struct.pack("<6h", 1, -2, 3, -4, 5, -6) + b"xtra"
        stream = message(1, hello) + unknown + message(2, notification)
        decoder = FrameDecoder()
        got = []
        for i in range(len(stream)):  # one byte at a time: any split works
            got.extend(decoder.feed(stream[i:i + 1]))
        self.assertEqual(len(got), 2)
        first, second = got
        assert isinstance(first, Hello) and isinstance(second, Notification)
        self.assertEqual((first.version, first.clock_base_us, first.wall_time_us), (2, 5, 6))
        self.assertEqual([(d.index, d.address, d.connected, d.name) for d in first.devices],
                         [(0, "c0ffee00a1b2", True, "AB")])
        self.assertEqual((second.sequence, second.timestamp_us, second.index, second.characteristic),
                         (7, 1000, 1, POSE6D))
        self.assertEqual(second.value, Pose6D(1, -2, 3, -4, 5, -6))

    def test_decodes_each_standard_value_and_keeps_others_raw(self) -> None:
        cases: List[Tuple[int, bytes, object]] = [
            (BUTTON, b"\x01", Button(1)),
            (GESTURE, b"\x05", Gesture(5)),
            (POSE6D, b"\x01" * 11, b"\x01" * 11),  # not a pose6D size
            (0, b"\x09", b"\x09"),
        ]
        for characteristic, raw, expected in cases:
            body = struct.pack("<IQHHH", 1, 0, 0, characteristic, len(raw)) + raw
            decoded = decode_message(2, body)
            assert isinstance(decoded, Notification)
            self.assertEqual(decoded.value, expected, hex(characteristic))

    def test_legacy_frames_split_when_their_size_is_known(self) -> None:
        data = bytes.fromhex("050000 060100 07")  # two gesture frames and the start of a third
        self.assertEqual(list(split_legacy_frames(data, 1)), [(0, b"\x05"), (1, b"\x06")])


class TheRunningService(unittest.TestCase):
    def setUp(self) -> None:
        self.service = Service(timeout=5)

    def tearDown(self) -> None:
        self.service.close()

    def test_hello_lists_the_connected_devices_and_names_follow_their_indices(self) -> None:
        with self.service.frames(timeout=5) as stream:
            self.assertEqual(stream.hello.version, 1)
            self.assertEqual([(d.index, d.address, d.connected, d.name) for d in stream.hello.devices],
                             [(0, "c0ffee00a1b2", True, "Ring-A1"), (1, "c0ffee00a1b3", True, "Ring-B2")])
            wall_now = time.time() * 1e6
            self.assertLess(abs(stream.hello.wall_time_us - wall_now), 5e6)
        self.assertEqual(self.service.device_names(), ["Ring-A1", "Ring-B2"])

    def test_battery_and_firmware_information_are_read_per_device(self) -> None:
        self.assertEqual(self.service.battery_level("Ring-A1"), 87)
        self.assertEqual(self.service.battery_level("Ring-B2"), 42)
        self.assertEqual(self.service.firmware_info("Ring-A1"), 0x0102)

    def test_two_streams_of_two_devices_are_told_apart_frame_by_frame(self) -> None:
        with self.service.frames(timeout=3) as stream:
            for device in ("Ring-A1", "Ring-B2"):
                self.service.subscribe(device, POSE6D)
                self.service.subscribe(device, BUTTON)
            try:
                sent: List[Tuple[int, int, object]] = []
                for round_ in range(3):
                    for index, device in enumerate(("Ring-A1", "Ring-B2")):
                        pose = (index, round_, -round_, 100 * index, -7, 7)
                        world.notify(device, "0205", struct.pack("<6h", *pose).hex())
                        world.notify(device, "0207", f"{round_ + 10 * index:02x}")
                        sent += [(index, POSE6D, Pose6D(*pose)), (index, BUTTON, Button(round_ + 10 * index))]
                got: List[Tuple[int, int, object]] = []
                sequences: List[int] = []
                stamps: List[int] = []
                for m in stream.notifications():
                    got.append((m.index, m.characteristic, m.value))
                    sequences.append(m.sequence)
                    stamps.append(m.timestamp_us)
                    if len(got) == len(sent):
                        break
                # Each device delivers in order; the two devices' notifications may interleave.
                for index in (0, 1):
                    self.assertEqual([g for g in got if g[0] == index], [s for s in sent if s[0] == index])
                self.assertEqual(sequences, list(range(sequences[0], sequences[0] + len(sent))))
                self.assertTrue(all(s >= stream.hello.clock_base_us for s in stamps))
            finally:
                for device in ("Ring-A1", "Ring-B2"):
                    self.service.unsubscribe(device, POSE6D)
                    self.service.unsubscribe(device, BUTTON)

    def test_a_reconnect_reports_who_left_who_came_back_and_the_new_table(self) -> None:
        with self.service.frames(timeout=5) as stream:
            world.present("Ring-A1", False)
            try:
                # The device's going is told at once, before any reconnect.
                gone = next(m for m in stream if isinstance(m, DeviceEvent))
                self.assertEqual((gone.event, gone.index), (DISCONNECTED, 0))
                assert gone.device is not None
                self.assertEqual((gone.device.name, gone.device.connected), ("Ring-A1", False))
                self.service.reconnect_devices()
                events: List[DeviceEvent] = []
                for m in stream:
                    if isinstance(m, DeviceEvent):
                        events.append(m)
                        if m.event == LIST_REBUILT:
                            break
            finally:
                world.present("Ring-A1", True)
                self.service.reconnect_devices()
        summary: Dict[int, List[Tuple[str, int]]] = {}
        for e in events:
            if e.device is not None:
                summary.setdefault(e.event, []).append((e.device.name, e.index))
        self.assertEqual(summary, {RECONNECTED: [("Ring-B2", 0)], DISCONNECTED: [("Ring-A1", 0)]})
        self.assertNotIn(CONNECTED, summary)
        self.assertEqual([(d.name, d.index) for d in events[-1].devices], [("Ring-B2", 0)])


def next_notification(stream: FramedStream) -> Notification:
    for m in stream:
        if isinstance(m, Notification):
            return m
    raise AssertionError("no notification came")


def wait_for_event(stream: FramedStream, event: int) -> DeviceEvent:
    for m in stream:
        if isinstance(m, DeviceEvent) and m.event == event:
            return m
    raise AssertionError(f"no event {event} came")


class ThroughChurn(unittest.TestCase):
    """Devices that come and go, as a client sees them through the library."""

    def setUp(self) -> None:
        self.service = Service(timeout=5)

    def tearDown(self) -> None:
        self.service.close()
        world.present("Ring-A1", True)
        world.run("kestrane-blesim", "link", "Ring-B2", "up")
        self.service.reconnect_devices()

    def test_a_notification_names_the_device_that_sent_it_after_a_reconnect_moved_it(self) -> None:
        with self.service.frames(timeout=5) as stream:
            self.service.subscribe("Ring-B2", BUTTON)
            world.notify("Ring-B2", "0207", "01")
            before = next_notification(stream)
            self.assertEqual((before.index, before.address), (1, "c0ffee00a1b3"))
            # Ring-A1 goes; after the reconnect Ring-B2 is first.
            world.present("Ring-A1", False)
            self.service.reconnect_devices()
            rebuilt = wait_for_event(stream, LIST_REBUILT)
            self.assertEqual([(d.name, d.index) for d in rebuilt.devices if d.index != NO_INDEX], [("Ring-B2", 0)])
            world.notify("Ring-B2", "0207", "02")
            after = next_notification(stream)
            self.assertEqual((after.index, after.address, after.value), (0, "c0ffee00a1b3", Button(2)))

    def test_names_lists_only_devices_with_an_index_and_unknown_names_are_refused(self) -> None:
        world.present("Ring-A1", False)
        self.service.reconnect_devices()
        # Back, but with no index until the next reconnect.
        with self.service.frames(timeout=5) as stream:
            world.present("Ring-A1", True)
            came = wait_for_event(stream, CONNECTED)
            self.assertEqual(came.index, NO_INDEX)
        self.assertEqual(self.service.device_names(), ["Ring-B2"])
        for name in ("Ring-A1", "Nobody", "Ring-B2-long"):
            with self.subTest(name=name):
                with self.assertRaises(UnknownDeviceError):
                    self.service.subscribe(name, BUTTON)
                started = time.monotonic()
                with self.assertRaises(UnknownDeviceError):
                    self.service.battery_level(name)
                self.assertLess(time.monotonic() - started, 2.0)

    def test_a_read_that_fails_is_an_error_not_a_value(self) -> None:
        world.run("kestrane-blesim", "link", "Ring-B2", "down")
        with self.assertRaises(ReadFailedError):
            self.service.battery_level("Ring-B2")

    def test_closing_the_service_object_unsubscribes_what_it_subscribed(self) -> None:
        with self.service.frames(timeout=1) as stream:
            with Service(timeout=5) as scoped:
                scoped.subscribe("Ring-A1", GESTURE)
                world.notify("Ring-A1", "0208", "05")
                self.assertEqual(next_notification(stream).value, Gesture(5))
            world.notify("Ring-A1", "0208", "06")
            self.assertEqual([m for m in stream if isinstance(m, Notification)], [])


if __name__ == "__main__":
    unittest.main()
