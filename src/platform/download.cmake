# The download family of the host seam: kestrane_platform_download (not built yet).
