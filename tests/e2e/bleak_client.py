"""A client that others wrote, as for real hardware, against the simulator on
the bus DBUS_SYSTEM_BUS_ADDRESS names: scans, connects to a device by its
address, reads its battery level, writes a control command and waits for
pose6D notifications. Prints what it got, one fact a line; exits 1 with the
reason when something fails."""
import asyncio
import sys

from bleak import BleakClient, BleakScanner

BATTERY = "00002a19-0000-1000-8000-00805f9b34fb"
CONTROL = "00000402-0000-1000-8000-a0e5e9000000"
POSE6D = "00000205-0000-1000-8000-a0e5e9000000"


async def main(address, command, frames):
    for device in sorted(await BleakScanner.discover(timeout=1.5), key=lambda d: d.address):
        print("found", device.address, device.name)

    received = []
    enough = asyncio.Event()

    def on_pose(_, data):
        received.append(bytes(data))
        if len(received) >= frames:
            enough.set()

    async with BleakClient(address, timeout=10.0) as client:
        battery = await client.read_gatt_char(BATTERY)
        print("battery", battery.hex())
        await client.write_gatt_char(CONTROL, bytes.fromhex(command), response=True)
        print("written", command)
        await client.start_notify(POSE6D, on_pose)
        await asyncio.wait_for(enough.wait(), 10.0)
        await client.stop_notify(POSE6D)
        print("pose6d", frames, " ".join(sorted({str(len(r)) for r in received[:frames]})))


if __name__ == "__main__":
    try:
        asyncio.run(main(sys.argv[1], sys.argv[2], int(sys.argv[3])))
    except Exception as e:  # the test shows the reason
        print("failed:", type(e).__name__, e, file=sys.stderr)
        sys.exit(1)
