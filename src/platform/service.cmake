# The service family of the seam: service control, event log, threads and
# events (Sleep stays in kestrane_platform).
add_library(kestrane_platform_service STATIC
  host/service_dispatcher.cpp
  host/service_client.cpp
  host/event_log.cpp
  host/threads.cpp
)
target_link_libraries(kestrane_platform_service PUBLIC kestrane_platform PRIVATE nlohmann_json::nlohmann_json)
