# The platform seam on Windows: the system's own functions, brought into
# namespace platform by the seam headers. Only the standard output writer is
# ours. The system libraries are linked explicitly: mingw-w64 does not pick
# them up from pragmas. cfgmgr32 comes before setupapi: both import
# libraries carry the CM_ calls, and their home is CfgMgr32.dll (setupapi's
# are forwarders on Windows, and missing or stubs in other implementations).
set(KESTRANE_WINDOWS_DEFINITIONS
  UNICODE _UNICODE
  # Windows 8: the first with the Bluetooth LE GATT functions.
  _WIN32_WINNT=0x0602 WINVER=0x0602
  WIN32_LEAN_AND_MEAN NOMINMAX)

add_library(kestrane_platform STATIC
  ${CMAKE_CURRENT_LIST_DIR}/../text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/standard_output.cpp
)
target_include_directories(kestrane_platform PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_compile_definitions(kestrane_platform PUBLIC ${KESTRANE_WINDOWS_DEFINITIONS})
target_link_libraries(kestrane_platform PUBLIC Threads::Threads cfgmgr32 setupapi bluetoothapis uuid advapi32)

add_library(kestrane_platform_sockets STATIC ${CMAKE_CURRENT_LIST_DIR}/listen_address.cpp
                                              ${CMAKE_CURRENT_LIST_DIR}/descriptor_limit.cpp)
target_link_libraries(kestrane_platform_sockets PUBLIC kestrane_platform ws2_32 advapi32)

add_library(kestrane_platform_service INTERFACE)
target_link_libraries(kestrane_platform_service INTERFACE kestrane_platform advapi32)
