# The sockets family of the host seam: Winsock names over POSIX sockets, and
# the host's loopback client for tools and tests, and the listening address
# setting.
add_library(kestrane_platform_sockets STATIC
  ${CMAKE_CURRENT_LIST_DIR}/host/sockets/sockets.cpp
  ${CMAKE_CURRENT_LIST_DIR}/host/sockets/sockets_posix.cpp
  ${CMAKE_CURRENT_LIST_DIR}/host/sockets/sockets_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/host/listen_address.cpp
)
target_link_libraries(kestrane_platform_sockets PUBLIC kestrane_platform PRIVATE nlohmann_json::nlohmann_json)
