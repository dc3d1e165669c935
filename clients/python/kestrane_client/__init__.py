"""Client of the Kestrane service. docs/protocol.md describes the protocol."""
from .client import (DATA_PORT, FRAMED_PORT, LEGACY_PORT, NAME_PORT, ControlError, FramedStream, ReadFailedError,
                     Service, UnknownDeviceError)
from .protocol import (BUTTON, CONNECTED, DEVICE_EVENT, DISCONNECTED, FIRMWARE_END, FIRMWARE_PROGRESS, GESTURE,
                       HELLO, LIST_REBUILT, NO_INDEX, NOTIFICATION, POINT2D, READ_FAILED, POSE6D, RECONNECTED, Button, Device, DeviceEvent,
                       FrameDecoder, Gesture, Hello, Notification, Point2D, Pose6D, ProtocolError, decode_message,
                       decode_value, split_legacy_frames)

__all__ = [
    "Service", "FramedStream", "ControlError", "FrameDecoder", "ProtocolError", "decode_message", "decode_value",
    "split_legacy_frames", "Hello", "Device", "Notification", "DeviceEvent", "Pose6D", "Point2D", "Button",
    "Gesture", "POSE6D", "POINT2D", "BUTTON", "GESTURE", "HELLO", "NOTIFICATION", "DEVICE_EVENT", "CONNECTED",
    "DISCONNECTED", "RECONNECTED", "LIST_REBUILT", "FIRMWARE_PROGRESS", "FIRMWARE_END", "NAME_PORT", "DATA_PORT",
    "LEGACY_PORT", "FRAMED_PORT", "UnknownDeviceError", "ReadFailedError", "READ_FAILED", "NO_INDEX",
]
