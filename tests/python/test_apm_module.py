"""The WebRTC audio processing module inside shared objects.

The Python module links the module's archive through the adapter: it must load in this
interpreter, export nothing but its init function and carry no text relocations. The small
test shared object built with the same recipe (one C entry point) is loaded here with ctypes
and driven, so the adapter is shown to work inside a shared object in a plain interpreter.
"""

import ctypes
import os
import random
import shutil
import subprocess

import pytest

import lumo_voice

BINARY_DIR = os.environ.get(
    "LUMO_BINARY_DIR",
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "build", "rel"),
)
PROBE = os.path.join(BINARY_DIR, "apm_probe", "lumo_apm_probe.so")
FRAME = 960
BAD_DATA_LENGTH = 8


def pack(*values):
    return sum(v << (8 * i) for i, v in enumerate(values))


ALL_OFF = pack(0, 0, 0, 0, 0, 2, 0xFF, 0xFF)
EVERYTHING = pack(1, 1, 1, 1, 1, 1, 0, 2)


def defined_dynamic_symbols(path):
    out = subprocess.run(["nm", "-D", "--defined-only", path], check=True, capture_output=True, text=True).stdout
    return [line.split()[-1] for line in out.splitlines() if line.strip()]


def dynamic_section(path):
    return subprocess.run(["readelf", "-d", path], check=True, capture_output=True, text=True).stdout


needs_binutils = pytest.mark.skipif(shutil.which("nm") is None or shutil.which("readelf") is None,
                                    reason="binutils missing")


@needs_binutils
def test_module_exports_only_its_init_function():
    assert defined_dynamic_symbols(lumo_voice.__file__) == ["PyInit_lumo_voice"]


@needs_binutils
def test_module_has_no_text_relocations():
    dynamic = dynamic_section(lumo_voice.__file__)
    assert "NEEDED" in dynamic
    assert "TEXTREL" not in dynamic


@pytest.fixture(scope="module")
def probe():
    if not os.path.exists(PROBE):
        pytest.fail(f"test shared object not built: {PROBE}")
    lib = ctypes.CDLL(PROBE, mode=os.RTLD_LOCAL)
    run = lib.lumo_apm_probe_run
    run.restype = ctypes.c_int
    run.argtypes = [ctypes.c_uint64, ctypes.POINTER(ctypes.c_float), ctypes.POINTER(ctypes.c_float),
                    ctypes.c_size_t, ctypes.c_int]
    return run


def floats(values):
    return (ctypes.c_float * len(values))(*values)


def noise(n, seed):
    rng = random.Random(seed)
    return [rng.uniform(-0.5, 0.5) for _ in range(n)]


@needs_binutils
def test_probe_exports_only_its_entry_point_and_has_no_text_relocations():
    assert defined_dynamic_symbols(PROBE) == ["lumo_apm_probe_run"]
    assert "TEXTREL" not in dynamic_section(PROBE)


def test_probe_all_off_passes_audio_bit_identical(probe):
    original = floats(noise(FRAME * 10, 1))
    render = floats(noise(FRAME * 10, 2))
    capture = floats(list(original))
    assert probe(ALL_OFF, render, capture, len(capture), 0) == 0
    assert bytes(capture) == bytes(original)


def test_probe_everything_on_processes(probe):
    original = floats(noise(FRAME * 10, 3))
    render = floats(noise(FRAME * 10, 4))
    capture = floats(list(original))
    assert probe(EVERYTHING, render, capture, len(capture), 0) == 0
    assert bytes(capture) != bytes(original)


def test_probe_short_frame_is_bad_data_length_and_left_alone(probe):
    capture = floats(noise(FRAME + 959, 5))
    before = bytes(capture)
    # 959 samples after one whole frame: the frame is processed, the piece is refused.
    assert probe(EVERYTHING, None, capture, FRAME + 959, 0) == BAD_DATA_LENGTH
    assert bytes(capture)[:FRAME * 4] != before[:FRAME * 4]
    assert bytes(capture)[FRAME * 4:] == before[FRAME * 4:]


def test_probe_module_logging_reaches_stderr(probe, capfd):
    capture = floats([0.0] * FRAME)
    assert probe(ALL_OFF, None, capture, FRAME, 1) == 0
    assert "lumo apm probe: module logging reaches stderr" in capfd.readouterr().err
