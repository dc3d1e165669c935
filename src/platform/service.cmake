# The service family of the host seam: kestrane_platform_service (not built yet).
