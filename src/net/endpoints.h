// The service's local socket endpoints, as the rest of the service uses them.
// (Declarations agreed between the layers; implemented in net/.)
#pragma once

#include <string>
#include <string_view>

namespace kestrane {

// Each starts its listener on a detached thread of its own and returns at
// once; a set-up failure logs its line and ends only that thread.
void StartNameChannel();          // port 19999
void StartDataSocketListener();   // port 20000
void StartSubscriberListener();   // port 20001

// TargetDeviceName: at most 7 bytes; readers always see a whole value.
std::string ReadTargetDeviceName();
void SetTargetDeviceName(std::string_view name);

}  // namespace kestrane
