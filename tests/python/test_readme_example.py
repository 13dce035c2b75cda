"""The usage example of README.md, run as written against the local room server."""
import os
import re
import subprocess
import sys

import pytest

import lumo_voice

from room_helpers import ROOM_SERVER, RoomServer, readme_usage_example

pytestmark = pytest.mark.skipif(bool(os.environ.get("LUMO_SANITIZE")),
                                reason="the example runs against the release build")


def module_env():
    """The environment with the module under test first on the path, whatever the folder."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [os.path.dirname(lumo_voice.__file__), env.get("PYTHONPATH")]))
    return env


def test_readme_example_joins_sends_and_receives_voice(tmp_path):
    code = readme_usage_example()
    if not os.path.isfile(ROOM_SERVER):
        pytest.skip("lumo-room-server is not built")
    script = tmp_path / "example.py"
    script.write_text(code)
    server = RoomServer()  # trusts its CA through SSL_CERT_FILE, which the example inherits
    try:
        result = subprocess.run(
            [sys.executable, str(script), server.gateway, server.token("talker"), server.token("listener")],
            capture_output=True, text=True, timeout=120, cwd=str(tmp_path), env=module_env())
    finally:
        server.close()
    assert result.returncode == 0, result.stdout + result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "both joined room lobby"
    heard = re.fullmatch(r"heard peer (\d+) \(talker (\d+)\), peak level ([\d.]+)", lines[1])
    assert heard, lines
    assert heard.group(1) == heard.group(2)
    assert 0.15 < float(heard.group(3)) < 0.5  # the tone's 0.3, through the codec
    assert lines[2:] == [f"socket message b'hello' from peer {heard.group(2)}"]


@pytest.mark.parametrize("args", [[], ["https://127.0.0.1:9/rpc", "one token"]], ids=["none", "too few"])
def test_readme_example_without_its_arguments_prints_its_usage_line(tmp_path, args):
    script = tmp_path / "example.py"
    script.write_text(readme_usage_example())
    result = subprocess.run([sys.executable, str(script), *args], capture_output=True, text=True, timeout=60,
                            cwd=str(tmp_path), env=module_env())
    assert (result.returncode, result.stdout, result.stderr) == (
        1, "", "usage: example.py GATEWAY TALKER_TOKEN LISTENER_TOKEN\n")
