# The service family of the seam: service control (dispatcher and manager),
# event log, threads, the thread pool and events (Sleep and the program's own
# module stay in kestrane_platform).
add_library(kestrane_platform_service STATIC
  host/service_manager/dispatcher.cpp
  host/service_manager/client.cpp
  host/service_manager/manager.cpp
  host/service_manager/event_log.cpp
  host/threads.cpp
  host/thread_pool.cpp
)
target_link_libraries(kestrane_platform_service PUBLIC kestrane_platform PRIVATE nlohmann_json::nlohmann_json)

# The entry point: a program that defines wmain links this.
add_library(kestrane_platform_entry OBJECT host/entry_main.cpp)
target_link_libraries(kestrane_platform_entry PUBLIC kestrane_platform)
