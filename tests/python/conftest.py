import os
import sys

import pytest

# Let `/usr/bin/python3 -m pytest tests/python` work straight from a source checkout after
# `make build`: find the module in the default build folder unless PYTHONPATH names one.
_here = os.path.dirname(os.path.abspath(__file__))
_default = os.path.join(_here, "..", "..", "build", "rel", "python")
if os.path.isdir(_default) and not any(os.path.isfile(os.path.join(p, "lumo_voice.py")) for p in sys.path):
    if os.environ.get("PYTHONPATH") is None:
        sys.path.insert(0, os.path.abspath(_default))


@pytest.fixture(scope="session", autouse=True)
def room_server(request):
    """One local room server for the session when any collected test needs it (None when it
    is not built), started before the first test so that its CA is trusted by every join."""
    users = ("test_python_room_server.py", "test_python_fork.py", "test_python_quiet_room.py",
             "test_python_pool_end_sockets.py")
    if not any(item.fspath.basename in users for item in request.session.items):
        yield None
        return
    from room_helpers import ROOM_SERVER, RoomServer
    if not os.path.isfile(ROOM_SERVER):
        yield None
        return
    server = RoomServer()
    yield server
    server.close()
