// ResetWorld: every piece of host state a test may have changed, back to new.
#include "platform/host/ble/simulated_world.h"
#include "platform/host/faults.h"
#include "platform/host/handles.h"
#include "platform/host/host_control.h"

namespace host {

void ResetWorld() {
    ForgetDevices();
    ResetHandles();
    ClearFaults();
    ClearRecordedCalls();
}

}  // namespace host
