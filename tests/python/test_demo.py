"""examples/demo.py end to end with a short phrase: the room server program, two encrypted
clients, voice through the effects, messages both ways, the WAV files and the report."""
import os
import re
import subprocess
import sys
import wave

import pytest

import lumo_voice

from room_helpers import ROOM_SERVER, SOURCE_DIR

DEMO = os.path.join(SOURCE_DIR, "examples", "demo.py")

pytestmark = pytest.mark.skipif(bool(os.environ.get("LUMO_SANITIZE")),
                                reason="the demo runs against the release build")


def module_env():
    """The environment with the module under test first on the path, whatever the folder."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [os.path.dirname(lumo_voice.__file__), env.get("PYTHONPATH")]))
    return env


def run_demo(*args, timeout=300):
    return subprocess.run([sys.executable, DEMO, *args], capture_output=True, text=True, timeout=timeout, env=module_env())


@pytest.fixture(scope="module")
def demo(tmp_path_factory):
    if not os.path.isfile(ROOM_SERVER):
        pytest.skip("lumo-room-server is not built")
    out = tmp_path_factory.mktemp("demo") / "out"
    result = run_demo("--phrase", "Hello room.", "--out", str(out), "--server", ROOM_SERVER)
    return result, out


def report_value(report, pattern):
    found = re.search(pattern, report, re.MULTILINE)
    assert found, f"{pattern!r} not in the report:\n{report}"
    return found.groups()


def wav_frames(path):
    with wave.open(str(path), "rb") as f:
        assert (f.getnchannels(), f.getsampwidth(), f.getframerate()) == (1, 2, 48000)
        return f.getnframes()


def test_demo_exits_0_and_writes_the_files(demo):
    result, out = demo
    assert result.returncode == 0, result.stdout + result.stderr
    clean = wav_frames(out / "clean.wav")
    assert clean > 48000  # the phrase and its padding
    for name in ("received.wav", "received-without-vi.wav", "noisy.wav"):
        assert wav_frames(out / name) == clean


def test_demo_report(demo):
    result, _ = demo
    assert result.returncode == 0, result.stdout + result.stderr
    report = result.stdout.split("\nreport\n", 1)[1]
    # Progress lines for the long steps came before the report.
    for step in ("loading the voice isolation model", "encoding: 100 %", "sending speech with voice isolation"):
        assert f"... {step}" in result.stdout

    assert report_value(report, r"peers: (\d+) present")[0] == "2"
    assert "alice sees bob as Encrypted" in report and "bob sees alice as Encrypted" in report
    assert '"text": "hi bob"' in report and '"text": "hi alice"' in report
    assert "alice -> bob 'ping over a peer socket', bob -> alice 'pong'" in report

    sent, sent_bytes, received, received_bytes = map(int, report_value(
        report, r"voice alice -> bob: sent (\d+) datagrams \((\d+) bytes\), received (\d+) \((\d+) bytes\)"))
    assert sent > 10 and sent_bytes > sent * 20
    assert received >= 0.9 * sent and received_bytes <= sent_bytes  # loopback: next to no loss
    server_count = int(report_value(report, r"alice \(peer \d+, (\d+) datagrams")[0])
    assert 0.9 * sent <= server_count <= sent

    for who in ("alice", "bob"):
        join_ms = int(report_value(report, rf"join time {who}: (\d+) ms")[0])
        assert 0 < join_ms < 15000
        rtt, tx, rx = report_value(report, rf"connection {who}: rtt ([\d.]+) ms, .*udp tx (\d+) datagrams.* rx (\d+) /")
        assert float(rtt) > 0 and int(tx) > 0 and int(rx) > 0

    assert abs(float(report_value(report, r"noise added at (-?[\d.]+) dB SNR")[0]) - 5.0) < 0.1
    noisy = float(report_value(report, r"noisy input: (-?[\d.]+) dB")[0])
    ceiling = float(report_value(report, r"through the codec alone: (-?[\d.]+) dB")[0])
    assert ceiling > noisy
    for kind in ("without", "with"):
        snr, delay = map(float, report_value(report, rf"received speech {kind} voice isolation: (-?[\d.]+) dB "
                                                     r".*delay (-?\d+) ms"))
        assert 0.0 < snr < ceiling + 1.0
        assert 0 <= delay < 1000
    for effect in ("APM", "VAD", "voice isolation"):
        assert re.search(rf"effect {effect}.*: real-time factor ([\d.]+|too small)", report)


def test_demo_without_the_server_program_fails_clearly(tmp_path):
    missing = str(tmp_path / "lumo-room-server")
    result = run_demo("--server", missing, "--out", str(tmp_path / "out"), timeout=60)
    assert result.returncode == 1
    assert result.stderr.startswith("demo: the room server program lumo-room-server was not found")
    assert missing in result.stderr and "Traceback" not in result.stderr


def test_demo_help_needs_no_module_and_a_missing_module_is_one_clear_line(tmp_path):
    # Without the module's folder on the path; for --help not even the site packages (numpy).
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME")}
    helped = subprocess.run([sys.executable, "-S", DEMO, "--help"], capture_output=True, text=True, timeout=60,
                            cwd=str(tmp_path), env=env)
    assert helped.returncode == 0, helped.stderr
    for option in ("--phrase", "--out", "--snr", "--server", "--password"):
        assert option in helped.stdout
    failed = subprocess.run([sys.executable, DEMO, "--out", str(tmp_path / "out")], capture_output=True,
                            text=True, timeout=60, cwd=str(tmp_path), env=env)
    assert failed.returncode == 1
    assert failed.stderr.startswith("demo: cannot import lumo_voice"), failed.stderr
    assert "PYTHONPATH=build/rel/python" in failed.stderr and "Traceback" not in failed.stderr
    assert not (tmp_path / "out").exists()
