# The URL download family: kestrane_platform_download. On the host,
# URLDownloadToFileW over libcurl; on Windows, urlmon's own. It also carries
# the cloud endpoint setting (environment on the host, the registry on
# Windows) and the network libraries' lifetime.
if(WIN32)
  add_library(kestrane_platform_download STATIC
    ${CMAKE_CURRENT_LIST_DIR}/windows/cloud_endpoint.cpp
    ${CMAKE_CURRENT_LIST_DIR}/windows/network_libraries.cpp)
  target_link_libraries(kestrane_platform_download PUBLIC kestrane_platform urlmon advapi32)
else()
  find_package(CURL REQUIRED)
  find_package(OpenSSL REQUIRED)
  add_library(kestrane_platform_download STATIC
    ${CMAKE_CURRENT_LIST_DIR}/host/url_download.cpp
    ${CMAKE_CURRENT_LIST_DIR}/host/cloud_endpoint.cpp
    ${CMAKE_CURRENT_LIST_DIR}/host/network_libraries.cpp)
  target_link_libraries(kestrane_platform_download PUBLIC kestrane_platform PRIVATE CURL::libcurl OpenSSL::Crypto)
endif()
