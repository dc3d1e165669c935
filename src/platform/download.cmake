# The URL download family: kestrane_platform_download. On the host,
# URLDownloadToFileW over libcurl; on Windows, urlmon's own. It also carries
# the cloud endpoint setting (environment on the host, inline on Windows).
if(WIN32)
  add_library(kestrane_platform_download INTERFACE)
  target_link_libraries(kestrane_platform_download INTERFACE kestrane_platform urlmon advapi32)
else()
  find_package(CURL REQUIRED)
  add_library(kestrane_platform_download STATIC host/url_download.cpp host/cloud_endpoint.cpp)
  target_link_libraries(kestrane_platform_download PUBLIC kestrane_platform PRIVATE CURL::libcurl)
endif()
