// The installer: registers the program as the automatically started service
// KestraneService, or stops and removes it. Both report to standard output
// and return nothing: a failure is one line naming the call and its code.
#pragma once

namespace kestrane {

void InstallService();
// Stops the service first when it runs, waiting as long as it takes.
void RemoveService();

}  // namespace kestrane
