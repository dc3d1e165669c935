# The sockets family of the host seam: kestrane_platform_sockets (not built yet).
