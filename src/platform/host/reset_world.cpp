// ResetWorld: every piece of host state a test may have changed, back to new.
#include "platform/host/ble/device_world.h"
#include "platform/host/faults.h"
#include "platform/host/handles.h"
#include "platform/host/host_control.h"

namespace host {

void ResetWorld() {
    Devices().Forget();
    ResetHandles();
    ClearFaults();
    ClearRecordedCalls();
}

}  // namespace host
