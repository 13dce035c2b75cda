"""scripts/run-fuzz's choice of harnesses: the names `make fuzz` passes from FUZZ_TARGETS,
separated by spaces (FUZZ_TARGETS="json peer_json") or by commas (FUZZ_TARGETS=json,peer_json).
Nothing is built or fuzzed: the choice is read before the script looks for the harnesses."""
import importlib.machinery
import importlib.util
import os
import shlex
import subprocess

import pytest

SOURCE_DIR = os.environ.get("LUMO_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..")
SCRIPT = os.path.join(SOURCE_DIR, "scripts", "run-fuzz")

pytestmark = pytest.mark.skipif(bool(os.environ.get("LUMO_SANITIZE")),
                                reason="the script is checked once, from the release tree")

KNOWN = ["json", "msgpack", "peer_json"]


def load_script():
    loader = importlib.machinery.SourceFileLoader("run_fuzz", SCRIPT)
    spec = importlib.util.spec_from_loader("run_fuzz", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


@pytest.mark.parametrize("targets, names", [
    ("", KNOWN),
    ("peer_json", ["peer_json"]),
    ("json peer_json", ["json", "peer_json"]),
    ("json,peer_json", ["json", "peer_json"]),
    ("json, peer_json", ["json", "peer_json"]),
    ("json,msgpack peer_json,", ["json", "msgpack", "peer_json"]),
])
def test_names_separated_by_spaces_or_commas(targets, names):
    # make hands the script FUZZ_TARGETS split at its spaces, as a shell does.
    assert load_script().chosen(shlex.split(targets), KNOWN) == names


@pytest.mark.parametrize("targets", ["json,no_such", "json no_such", "no_such,json"])
def test_an_unknown_name_among_commas_is_named_alone(targets):
    result = subprocess.run(["/usr/bin/python3", SCRIPT, "--time", "1"] + shlex.split(targets),
                            capture_output=True, text=True, timeout=60)
    assert result.returncode != 0
    assert result.stderr.startswith("run-fuzz: no harness no_such (known: ")
    assert "json" in result.stderr.split("(known: ")[1]
