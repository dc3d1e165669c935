"""Runs a command in a network of its own with only loopback, when allowed,
as the other client tests do: the service it starts then cannot meet
another's on the fixed ports of a shared machine."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service_world import isolate_network  # noqa: E402

if not isolate_network():
    print("NOTE: running on the machine's network", file=sys.stderr)
os.execvp(sys.argv[1], sys.argv[1:])
