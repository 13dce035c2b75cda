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


def pytest_addoption(parser):
    parser.addoption("--shard", default="1/1", metavar="I/N",
                     help="run only the I-th of N shares of the selected tests (every N-th test, "
                          "from the I-th on, of what -k and -m kept), so that a long file can run "
                          "as N processes at once")
    parser.addoption("--repeat", default=1, type=int, metavar="N",
                     help="run each collected test N times (a fault that shows once in a thousand "
                          "runs of a program shows only so); with --shard, the N runs of a test "
                          "are spread over the shares")


def pytest_generate_tests(metafunc):
    count = metafunc.config.getoption("repeat")
    if count < 1:
        raise pytest.UsageError(f"--repeat {count}: N must be at least 1")
    if count > 1:
        metafunc.fixturenames.append("repeat_run")
        metafunc.parametrize("repeat_run", range(count), indirect=True, ids=lambda run: f"run{run}")


@pytest.fixture
def repeat_run(request):
    """Which of --repeat's runs of a test this is (0 without --repeat)."""
    return getattr(request, "param", 0)


@pytest.hookimpl(trylast=True)  # shares what -k and -m selected, not what was collected
def pytest_collection_modifyitems(config, items):
    index, count = (int(part) for part in config.getoption("shard").split("/"))
    if not 1 <= index <= count:
        raise pytest.UsageError(f"--shard {index}/{count}: I must be between 1 and N")
    if count == 1:
        return
    kept, dropped = [], []
    for position, item in enumerate(items):
        (kept if position % count == index - 1 else dropped).append(item)
    config.hook.pytest_deselected(items=dropped)
    items[:] = kept


@pytest.fixture(scope="session", autouse=True)
def room_server(request):
    """One local room server for the session when any collected test needs it (takes the
    `server` fixture; None when it is not built), started before the first test so that its
    CA is trusted by every join."""
    if not any("server" in getattr(item, "fixturenames", ()) for item in request.session.items):
        yield None
        return
    from room_helpers import ROOM_SERVER, RoomServer
    if not os.path.isfile(ROOM_SERVER):
        yield None
        return
    server = RoomServer()
    yield server
    server.close()


@pytest.fixture(scope="module")
def server(room_server):
    """The session's local room server; the test is skipped when it is not built."""
    if room_server is None:
        pytest.skip("lumo-room-server is not built")
    return room_server
