"""Installation as a Python package: `pip install --no-build-isolation .` into a fresh virtual
environment (system site packages visible, no package index), then the module and its stub
from outside the source tree: the module imports and works, and mypy inside the environment
finds the stub by itself (no MYPYPATH) and passes the README's example under --strict. The
build reuses the test's own build tree through LUMO_CMAKE_BUILD_DIR, so it builds nothing
new.

Installs for several interpreters from one clone, and a build tree of another interpreter, are
checked with the project's setup.py and pyproject.toml on a clone whose CMake project is small
(a module that says which Python's headers it was built with, found as the project finds them),
so that each build takes seconds."""
import glob
import importlib.machinery
import json
import os
import shutil
import subprocess
import sys
import textwrap
import zipfile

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


# The CMake project of a small clone: LUMO_PYTHON and the module's targets as the project has
# them, the module built for LUMO_PYTHON with that interpreter's headers.
SMALL_PROJECT = """\
cmake_minimum_required(VERSION 3.25)
project(small_lumo_voice C)
set(LUMO_PYTHON "/usr/bin/python3" CACHE FILEPATH "Python interpreter the module is built for")
set(LUMO_MODELS_DIR "" CACHE PATH "Folder with the model data")
set(Python3_EXECUTABLE "${LUMO_PYTHON}")
find_package(Python3 REQUIRED COMPONENTS Interpreter Development.Module Development.Embed)
Python3_add_library(lumo_voice MODULE WITH_SOABI module.c)
set_target_properties(lumo_voice PROPERTIES LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/python")
add_custom_target(lumo_voice_stub ALL COMMAND "${CMAKE_COMMAND}" -E touch "${CMAKE_BINARY_DIR}/python/lumo_voice.pyi")
"""
SMALL_MODULE = """\
#include <Python.h>
static struct PyModuleDef definition = {PyModuleDef_HEAD_INIT, "lumo_voice", NULL, -1, NULL};
PyMODINIT_FUNC PyInit_lumo_voice(void) {
  PyObject *module = PyModule_Create(&definition);
  if (module != NULL && PyModule_AddStringConstant(module, "headers", PY_VERSION) < 0) {
    Py_DECREF(module);
    return NULL;
  }
  return module;
}
"""


def small_clone(path):
    """A clone with the project's setup.py and pyproject.toml and the small CMake project."""
    os.makedirs(path)
    for name in ("setup.py", "pyproject.toml"):
        shutil.copy(os.path.join(SOURCE_DIR, name), path)
    for name, text in (("README.md", "lumo_voice\n"), ("CMakeLists.txt", SMALL_PROJECT), ("module.c", SMALL_MODULE)):
        with open(os.path.join(path, name), "w") as f:
            f.write(text)
    return str(path)


PROBE = """\
import json, os, platform, sys, sysconfig
try:
    import setuptools, wheel
    tools = True
except ImportError:
    tools = False
print(json.dumps({"executable": os.path.realpath(sys.executable), "version": platform.python_version(),
                  "free_threaded": bool(sysconfig.get_config_var("Py_GIL_DISABLED")),
                  "headers": sysconfig.get_paths()["include"], "stdlib": sysconfig.get_paths()["stdlib"],
                  "tools": tools}))
"""


def version_key(version):
    return tuple(int(part) if part.isdigit() else 0 for part in version.split("."))


def other_interpreters():
    """Interpreters of the versions the package admits besides Debian's (on PATH, or pyenv's) that
    have their headers: the newest of another version than Debian's, and one of Debian's version
    installed elsewhere (whose modules have the same name as Debian's); and the wheels of
    setuptools and wheel that their standard libraries carry (pyenv's keep some for their own
    tests), for those that do not have them."""
    pyenv = os.environ.get("PYENV_ROOT") or os.path.expanduser("~/.pyenv")
    candidates = sorted(glob.glob(os.path.join(pyenv, "versions", "3.1[123].*", "bin", "python3")))
    # (pyenv's shims on PATH run one of those.)
    candidates += [path for path in map(shutil.which, ("python3.11", "python3.12", "python3.13"))
                   if path and os.path.basename(os.path.dirname(path)) != "shims"]
    usable, seen, wheels = [], {os.path.realpath("/usr/bin/python3")}, {}
    for path in candidates:
        if os.path.realpath(path) in seen:
            continue
        probe = subprocess.run([path, "-c", PROBE], capture_output=True, text=True, timeout=60, env=clean_env())
        if probe.returncode != 0 or json.loads(probe.stdout)["executable"] in seen:
            continue
        info = json.loads(probe.stdout)
        seen.add(info["executable"])
        for wheel in glob.glob(os.path.join(info["stdlib"], "test", "**", "*-py3-none-any.whl"), recursive=True):
            name, version = os.path.basename(wheel).split("-")[:2]
            if name in ("setuptools", "wheel") and (name not in wheels or version_key(version) > wheels[name][0]):
                wheels[name] = (version_key(version), wheel)
        if not info["free_threaded"] and os.path.isfile(os.path.join(info["headers"], "Python.h")):
            usable.append(info)
    debian = json.loads(subprocess.run(["/usr/bin/python3", "-c", PROBE], capture_output=True, text=True, timeout=60,
                                       check=True, env=clean_env()).stdout)
    minor = version_key(debian["version"])[:2]
    others = sorted((info for info in usable if version_key(info["version"])[:2] != minor),
                    key=lambda info: version_key(info["version"]))
    same = [info for info in usable if version_key(info["version"])[:2] == minor]
    return others[-1:] + same[:1], {name: wheel for name, (_, wheel) in wheels.items()}


def venv_for(python, path, tools=None):
    """A virtual environment of the interpreter that sees its system site packages (its pip), and
    the folder `tools` (setuptools and wheel for one that has none)."""
    subprocess.run([python, "-m", "venv", "--system-site-packages", "--without-pip", str(path)], check=True,
                   timeout=300, env=clean_env())
    if tools:
        [site] = glob.glob(str(path / "lib" / "python3*" / "site-packages"))
        with open(os.path.join(site, "tools.pth"), "w") as f:
            f.write(tools + "\n")
    return str(path / "bin" / "python")


def pip_install(python, clone, **env):
    return subprocess.run([python, "-m", "pip", "install", "--no-build-isolation", "--no-index",
                           "--disable-pip-version-check", "."], cwd=clone, capture_output=True, text=True,
                          timeout=600, env=clean_env(PIP_NO_CACHE_DIR="1", **env))


def built_for(python):
    """The Python version of the headers the installed module was built with, and the
    interpreter's own; imported from outside the clone."""
    probe = subprocess.run([python, "-c", "import lumo_voice, platform; print(lumo_voice.headers, "
                            "platform.python_version())"], cwd="/", capture_output=True, text=True, timeout=60,
                           env=clean_env())
    assert probe.returncode == 0, probe.stderr
    return probe.stdout.split()


def test_installs_for_several_interpreters_from_one_clone_in_any_order(tmp_path):
    """Debian's interpreter, the newest of another version found on the machine, another install
    of Debian's version, and Debian's again, in turn (skipped where there is none besides
    Debian's): CMake's cache of a tree keeps the interpreter it was first configured for, so a
    tree shared by all would refuse the second ("Could NOT find Python3"), or build the module of
    one with the headers of another of the same version. Each install builds its module with its
    own interpreter's headers."""
    others, wheels = other_interpreters()
    tools = None
    if "setuptools" in wheels and "wheel" in wheels:
        # Wheels of pure Python packages, unpacked, are importable as they are.
        tools = str(tmp_path / "tools")
        for wheel in wheels.values():
            with zipfile.ZipFile(wheel) as archive:
                archive.extractall(tools)
    interpreters = [(info["executable"], None if info["tools"] else tools) for info in others
                    if info["tools"] or tools]
    if not interpreters:
        pytest.skip("no interpreter of Python 3.11 to 3.13 besides Debian's with its headers, setuptools and wheel")
    clone = small_clone(tmp_path / "clone")
    debian = venv_for("/usr/bin/python3", tmp_path / "venv-debian")
    venvs = [debian] + [venv_for(python, tmp_path / f"venv-{number}", its_tools)
                        for number, (python, its_tools) in enumerate(interpreters)] + [debian]
    for python in venvs:
        install = pip_install(python, clone)
        assert install.returncode == 0, f"{python}: {install.stdout + install.stderr}"
        headers, version = built_for(python)
        assert headers == version, python


def test_a_build_tree_of_another_interpreter_is_refused(tmp_path):
    """LUMO_CMAKE_BUILD_DIR names a tree configured for another interpreter, in which an earlier
    build left a module of this one (the release tree's, copied there): the install stops and
    says so, instead of installing that module as the one it built."""
    if not os.path.isfile(os.path.join(BINARY_DIR, "CMakeCache.txt")):
        pytest.skip("no configured build tree")
    clone = small_clone(tmp_path / "clone")
    tree = tmp_path / "tree"
    other = "/opt/python3.13/bin/python3.13"
    with open(os.path.join(clone, "CMakeLists.txt"), "w") as f:
        f.write("cmake_minimum_required(VERSION 3.25)\nproject(small_lumo_voice NONE)\n"
                'set(LUMO_PYTHON "/usr/bin/python3" CACHE FILEPATH "")\n'
                "add_custom_target(lumo_voice)\nadd_custom_target(lumo_voice_stub)\n")
    subprocess.run(["cmake", "-S", clone, "-B", str(tree), f"-DLUMO_PYTHON={other}"], check=True, capture_output=True,
                   timeout=120)
    suffix = importlib.machinery.EXTENSION_SUFFIXES[0]
    os.makedirs(tree / "python")
    shutil.copy(os.path.join(BINARY_DIR, "python", "lumo_voice" + suffix), tree / "python")
    shutil.copy(os.path.join(BINARY_DIR, "python", "lumo_voice.pyi"), tree / "python")
    venv = tmp_path / "venv"
    python = venv_for("/usr/bin/python3", venv)
    install = pip_install(python, clone, LUMO_CMAKE_BUILD_DIR=str(tree))
    assert install.returncode != 0, install.stdout
    assert (f"LUMO_CMAKE_BUILD_DIR={tree} is configured for the interpreter {other}, not for the one that runs this "
            f"build ({os.path.realpath('/usr/bin/python3')})") in install.stdout + install.stderr, install.stderr
    assert not list(venv.rglob("lumo_voice*"))
