"""Builds the lumo_voice extension module with CMake for `pip install`.

The module and its type stub come out of the project's CMake build: `cmake --build` of the
targets lumo_voice and lumo_voice_stub in a build tree, then both files are copied where
setuptools collects the wheel's contents (the module without debug information). The build
tree is LUMO_CMAKE_BUILD_DIR when set (a tree configured before, e.g. build/rel, for the
interpreter that runs the build: an up-to-date tree builds nothing), otherwise a Release tree of
its own for each interpreter, build/python-package/cmake-TAG, TAG being the interpreter's ABI tag
(cpython-311-x86_64-linux-gnu for Debian's python3): CMake keeps the interpreter a tree was first
configured for, so installs for several interpreters from one clone each build in their own
tree, in any order. Only the module of the interpreter that runs the build is copied: a tree
holds the modules of every interpreter it was ever built for.

The stub is installed as the stub-only package lumo_voice-stubs (its __init__.pyi): a single
lumo_voice.pyi at the top of site-packages is not looked at by mypy, while a "-stubs" package
is found by mypy and editors with no setting.
"""
import importlib.machinery
import os
import re
import shutil
import sys
import sysconfig

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

SOURCE_DIR = os.path.dirname(os.path.abspath(__file__))


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


def configured_python(build_dir):
    """The interpreter the build tree is configured for (LUMO_PYTHON in its cache), or None."""
    try:
        with open(os.path.join(build_dir, "CMakeCache.txt"), encoding="utf-8", errors="replace") as f:
            for line in f:
                found = re.fullmatch(r"LUMO_PYTHON(?::[A-Z]+)?=(.*)", line.rstrip("\n"))
                if found:
                    return found.group(1)
    except FileNotFoundError:
        pass
    return None


def is_this_python(path):
    """Whether the path is the interpreter that runs the build (a virtual environment's python
    is a link to it)."""
    try:
        return os.path.samefile(path, sys.executable)
    except (OSError, TypeError):
        return False


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        python = os.path.realpath(sys.executable)
        build_dir = os.environ.get("LUMO_CMAKE_BUILD_DIR")
        if build_dir:
            build_dir = os.path.abspath(build_dir)
            if not os.path.isfile(os.path.join(build_dir, "CMakeCache.txt")):
                sys.exit(f"LUMO_CMAKE_BUILD_DIR={build_dir} is not a configured CMake build tree")
            configured = configured_python(build_dir)
            if not is_this_python(configured):
                sys.exit(f"LUMO_CMAKE_BUILD_DIR={build_dir} is configured for the interpreter {configured}, not for "
                         f"the one that runs this build ({python}): the module it builds would not fit. Configure a "
                         f"tree with -DLUMO_PYTHON={python} and name that one, or leave LUMO_CMAKE_BUILD_DIR unset "
                         "to build in a tree of this interpreter's own.")
        else:
            tag = sysconfig.get_config_var("SOABI") or sys.implementation.cache_tag
            build_dir = os.path.join(SOURCE_DIR, "build", "python-package", f"cmake-{tag}")
            models = os.environ.get("LUMO_MODELS_DIR", os.path.join(SOURCE_DIR, "..", "shared", "models"))
            configure = ["cmake", "-S", SOURCE_DIR, "-B", build_dir, "-G", "Ninja",
                         "-DCMAKE_BUILD_TYPE=Release", "-DLUMO_BUILD_TESTS=OFF", "-DLUMO_BUILD_MODULE=ON",
                         f"-DLUMO_PYTHON={python}", f"-DLUMO_MODELS_DIR={os.path.abspath(models)}"]
            # Another interpreter of the same tag (a build of the same version installed elsewhere)
            # configured the tree: its cache is dropped, what it built is kept where it still fits.
            configured = configured_python(build_dir)
            if configured is not None and not is_this_python(configured):
                configure.append("--fresh")
            self.spawn(configure)
        build = ["cmake", "--build", build_dir, "--target", "lumo_voice", "lumo_voice_stub"]
        if os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") is None and self.parallel:
            build += ["-j", str(self.parallel)]
        self.spawn(build)

        # The module of this interpreter, which the tree (configured for it) has just built or
        # found up to date; a module of another interpreter beside it is not this build's.
        module = os.path.join(build_dir, "python", "lumo_voice" + importlib.machinery.EXTENSION_SUFFIXES[0])
        stub = os.path.join(build_dir, "python", "lumo_voice.pyi")
        for path in (module, stub):
            if not os.path.isfile(path):
                sys.exit(f"the CMake build did not produce {path}")
        target = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(module, target)
        # A tree built with debug information (build/rel) would make a wheel five times larger.
        strip = shutil.which("strip")
        if strip:
            self.spawn([strip, "--strip-debug", target])
        stubs = os.path.join(os.path.dirname(target), "lumo_voice-stubs")
        os.makedirs(stubs, exist_ok=True)
        shutil.copyfile(stub, os.path.join(stubs, "__init__.pyi"))


setup(
    ext_modules=[CMakeExtension("lumo_voice")],
    cmdclass={"build_ext": CMakeBuild},
    packages=[],
    py_modules=[],
    # setuptools' own work files stay inside the project's build folder.
    options={"build": {"build_base": os.path.join("build", "python-package")}},
)
