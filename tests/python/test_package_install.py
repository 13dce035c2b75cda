"""Installation as a Python package: `pip install --no-build-isolation .` into a fresh virtual
environment (system site packages visible, no package index), then the module and its stub
from outside the source tree: the module imports and works, and mypy inside the environment
finds the stub by itself (no MYPYPATH) and passes the README's example under --strict. The
build reuses the test's own build tree through LUMO_CMAKE_BUILD_DIR, so it builds nothing
new."""
import os
import subprocess
import sys
import textwrap

import pytest

from room_helpers import BINARY_DIR, SOURCE_DIR, readme_usage_example

pytestmark = pytest.mark.skipif(bool(os.environ.get("LUMO_SANITIZE")),
                                reason="the package is built from the release tree")


def clean_env(**extra):
    """The environment without anything that points Python at the build tree."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONPATH", "PYTHONHOME", "LD_PRELOAD", "MYPYPATH")}
    env.update(extra)
    return env


def test_pip_install_into_a_venv_and_import_outside_the_source_tree(tmp_path):
    if not os.path.isfile(os.path.join(BINARY_DIR, "CMakeCache.txt")):
        pytest.skip("no configured build tree")
    venv = tmp_path / "venv"
    # Debian's own pip (python3-pip) serves the environment through its system site packages:
    # the same pip as the one `venv` would copy in, without the seconds that copying takes.
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", "--without-pip", str(venv)],
                   check=True, timeout=300)
    python = str(venv / "bin" / "python")
    install = subprocess.run(
        [python, "-m", "pip", "install", "--no-build-isolation", "--no-index", "--disable-pip-version-check", "."],
        cwd=SOURCE_DIR, capture_output=True, text=True, timeout=600,
        env=clean_env(LUMO_CMAKE_BUILD_DIR=BINARY_DIR, PIP_NO_CACHE_DIR="1"))
    assert install.returncode == 0, install.stdout + install.stderr
    assert "Successfully installed lumo-voice-2.0.0" in install.stdout

    outside = tmp_path / "elsewhere"
    outside.mkdir()
    probe = textwrap.dedent("""
        import os, sys, sysconfig
        import lumo_voice
        site = sysconfig.get_paths()["platlib"]
        assert os.path.dirname(lumo_voice.__file__) == site, (lumo_voice.__file__, site)
        assert sys.prefix != sys.base_prefix
        print(lumo_voice.__version__)
        stub = os.path.join(site, "lumo_voice-stubs", "__init__.pyi")
        print(open(stub).read().count("class Lumo"))
        encoder = lumo_voice.LumoEncoder(lumo_voice.LumoAudioEncoderConfig.voice_mono(48000))
        encoder.push([0.1] * 960)
        print(len(encoder.pop()[0]) > 3)
    """)
    result = subprocess.run([python, "-c", probe], cwd=str(outside), capture_output=True, text=True,
                            timeout=120, env=clean_env())
    assert result.returncode == 0, result.stderr
    version, classes, encoded = result.stdout.split()
    assert version == "2.0.0"
    assert int(classes) == 28  # the stub declares the 27 classes and LumoError
    assert encoded == "True"

    # mypy of the environment finds the installed stub package with no setting at all.
    example = outside / "example.py"
    example.write_text(readme_usage_example())
    checked = subprocess.run([python, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", os.devnull,
                              str(example)], cwd=str(outside), capture_output=True, text=True, timeout=300,
                             env=clean_env())
    assert checked.returncode == 0, checked.stdout + checked.stderr
    assert checked.stdout.startswith("Success: no issues found in 1 source file"), checked.stdout

    # Uninstalling takes the stub package with the module (pip's record lists both).
    removed = subprocess.run([python, "-m", "pip", "uninstall", "--yes", "lumo_voice"], cwd=str(outside),
                             capture_output=True, text=True, timeout=120, env=clean_env())
    assert removed.returncode == 0, removed.stdout + removed.stderr
    left = [str(path.relative_to(venv)) for path in venv.rglob("lumo_voice*")]
    assert not left, left
