"""The simulator's adapter as BlueZ's documentation gives it, called over the
bus DBUS_SYSTEM_BUS_ADDRESS names (with dbus_fast, which bleak uses). Prints
one line per call: the call, then "ok" with what it returned, or the error
name. Exits 1 with the reason when the bus cannot be reached."""
import asyncio
import sys

from dbus_fast import BusType, Message, MessageType, Variant
from dbus_fast.aio import MessageBus

ADAPTER = "/org/bluez/hci0"


async def main(device_path):
    bus = await MessageBus(bus_type=BusType.SYSTEM).connect()

    async def call(member, signature="", body=(), path=ADAPTER, interface="org.bluez.Adapter1"):
        reply = await bus.call(Message(destination="org.bluez", path=path, interface=interface,
                                       member=member, signature=signature, body=list(body)))
        if reply.message_type == MessageType.ERROR:
            return reply.error_name
        return "ok" + ("" if not reply.body else " " + repr(reply.body[0]))

    async def objects():
        reply = await bus.call(Message(destination="org.bluez", path="/", interface="org.freedesktop.DBus.ObjectManager",
                                       member="GetManagedObjects"))
        return reply.body[0]

    print("GetDiscoveryFilters", await call("GetDiscoveryFilters"))
    print("SetDiscoveryFilter Transport=le", await call("SetDiscoveryFilter", "a{sv}", [{"Transport": Variant("s", "le")}]))
    print("SetDiscoveryFilter Transport=radio", await call("SetDiscoveryFilter", "a{sv}", [{"Transport": Variant("s", "radio")}]))
    print("SetDiscoveryFilter Colour=red", await call("SetDiscoveryFilter", "a{sv}", [{"Colour": Variant("s", "red")}]))
    print("StopDiscovery before a start", await call("StopDiscovery"))
    print("StartDiscovery", await call("StartDiscovery"))
    print("StartDiscovery again", await call("StartDiscovery"))
    print("StopDiscovery", await call("StopDiscovery"))
    print("RemoveDevice", await call("RemoveDevice", "o", [device_path]))
    print("the device is gone", device_path not in await objects())
    print("RemoveDevice again", await call("RemoveDevice", "o", [device_path]))
    print("StartDiscovery", await call("StartDiscovery"))
    for _ in range(40):
        found = await objects()
        if device_path in found:
            break
        await asyncio.sleep(0.05)
    device = found.get(device_path, {}).get("org.bluez.Device1", {})
    print("discovery finds it again, unpaired", bool(device) and device["Paired"].value is False)
    print("StopDiscovery", await call("StopDiscovery"))
    print("Powered off", await call("Set", "ssv", ["org.bluez.Adapter1", "Powered", Variant("b", False)],
                                    interface="org.freedesktop.DBus.Properties"))
    print("StartDiscovery while off", await call("StartDiscovery"))
    bus.disconnect()


if __name__ == "__main__":
    try:
        asyncio.run(main(sys.argv[1]))
    except Exception as e:  # the test shows the reason
        print("failed:", type(e).__name__, e, file=sys.stderr)
        sys.exit(1)
