"""The stub generator refuses records that disagree with their class tables: the same
program, linked with a fixture of deliberately drifted tables and records, reports every
mismatch, fails, and leaves no stub behind (not even an older one)."""
import os
import subprocess

import pytest

BINARY_DIR = os.environ.get("LUMO_BINARY_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build", "rel"))
FIXTURE = os.path.join(BINARY_DIR, "bindings", "lumo_stubgen_fixture")

# The generator is built in the release build only.
pytestmark = pytest.mark.skipif("LUMO_SANITIZE" in os.environ, reason="the release build runs the generator")

EXPECTED = [
    "no module record is listed",
    "LumoDrifted.find result: type names 'LumoMissing', which is neither builtins, typing nor a recorded class",
    "LumoDrifted.__new__: recorded arguments (size=2) differ from the text signature (size=1)",
    "LumoDrifted.poke: method without a record",
    "LumoDrifted.make: static method recorded as an instance method",
    "LumoDrifted.send: recorded arguments (data) differ from the text signature (data, flags=0)",
    "LumoDrifted.__repr__: recorded, but the class does not define it",
    "LumoDrifted.find: recorded, but the class table has no such method",
    "LumoDrifted.level: writable property recorded as read-only",
    "LumoDrifted.gone: recorded, but the class table has no such property",
    "LumoUnrecordedSlots.untyped: no type recorded",
    "LumoUnrecordedSlots: constructor recorded, but the class has none",
    "LumoUnrecordedSlots.__repr__: the class defines it, but it has no record",
]


def test_drifted_records_fail_the_generator_and_write_nothing(tmp_path):
    stub = tmp_path / "lumo_voice.pyi"
    stub.write_text("# an older stub\n")
    result = subprocess.run([FIXTURE, str(stub)], capture_output=True, text=True, timeout=60)
    assert result.returncode == 1
    reported = [line.removeprefix("lumo_stubgen: ") for line in result.stderr.splitlines()]
    assert sorted(reported[:-1]) == sorted(EXPECTED)
    assert reported[-1] == f"{len(EXPECTED)} record error(s); no stub written"
    assert not stub.exists()
    assert not (tmp_path / "lumo_voice.pyi.tmp").exists()


def test_the_generator_needs_an_output_path():
    result = subprocess.run([FIXTURE], capture_output=True, text=True, timeout=60)
    assert result.returncode == 2
    assert "usage:" in result.stderr
