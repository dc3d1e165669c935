# The service family of the seam: service control (dispatcher and manager),
# the program's own module, event log, threads and events (Sleep stays in
# kestrane_platform).
add_library(kestrane_platform_service STATIC
  host/service_dispatcher.cpp
  host/service_client.cpp
  host/service_control_manager.cpp
  host/service_module.cpp
  host/event_log.cpp
  host/threads.cpp
)
target_link_libraries(kestrane_platform_service PUBLIC kestrane_platform PRIVATE nlohmann_json::nlohmann_json)

# The entry point: a program that defines wmain links this.
add_library(kestrane_platform_entry OBJECT host/entry_main.cpp)
target_link_libraries(kestrane_platform_entry PUBLIC kestrane_platform)
