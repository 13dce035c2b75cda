"""The helpers that read what a child program writes (the room server's answers, a stopped
receiver's reports) hand over each line as soon as it is written, also when the child wrote
several lines at once. Small fixtures stand in for the programs."""
import json
import os
import sys

import room_helpers

# The wait for a line the fixture has written already: far longer than handing it over takes.
WRITTEN = 2.0


class FixtureServer:
    """What StoppedReceiver takes of a room server: a gateway and tokens."""
    gateway = "unused"

    def token(self, user, room="unused"):
        return f"{user}@{room}"


def test_a_receiver_s_lines_written_at_once_are_each_read_at_once(monkeypatch):
    # Its peer id and two reports in one write, then nothing more until it is ended.
    monkeypatch.setattr(room_helpers, "RECEIVER", "import sys, time\n"
                        "sys.stdout.write('7\\nmessage 1000 1\\nleft 8\\n'); sys.stdout.flush()\n"
                        "time.sleep(600)\n")
    with room_helpers.StoppedReceiver(FixtureServer(), "rx") as receiver:
        assert receiver.peer == 7
        receiver.resume()
        monkeypatch.setattr(room_helpers, "TIMEOUT", WRITTEN)
        assert [receiver.line(), receiver.line()] == ["message 1000 1", "left 8"]


def test_a_room_server_s_answer_written_with_its_ready_line_is_read_at_once(monkeypatch, tmp_path):
    # The ready line and an answer in one write, then it only reads its commands.
    program = tmp_path / "room-server"
    ready = {"gateway": "unused", "ca_file": "unused"}
    program.write_text(f"#!{sys.executable}\nimport sys\n"
                       f"sys.stdout.write({json.dumps(ready)!r} + '\\n' + '{{\"ok\": true, \"n\": 1}}\\n')\n"
                       "sys.stdout.flush()\nfor _ in sys.stdin: pass\n")
    program.chmod(0o755)
    monkeypatch.setattr(room_helpers, "ROOM_SERVER", str(program))
    # Starting it trusts its CA: the process's trust is put back afterwards.
    for name in ("SSL_CERT_FILE", "SSL_CERT_DIR"):
        if name in os.environ:
            monkeypatch.setenv(name, os.environ[name])
        else:
            monkeypatch.delenv(name, raising=False)
    server = room_helpers.RoomServer()
    try:
        monkeypatch.setattr(room_helpers, "TIMEOUT", WRITTEN)
        assert server.command("peers") == {"ok": True, "n": 1}
    finally:
        server.close()
