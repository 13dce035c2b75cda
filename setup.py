"""Builds the lumo_voice extension module with CMake for `pip install`.

The module and its type stub come out of the project's CMake build: `cmake --build` of the
targets lumo_voice and lumo_voice_stub in a build tree, then both files are copied where
setuptools collects the wheel's contents (the module without debug information). The build
tree is LUMO_CMAKE_BUILD_DIR when set (a tree configured before, e.g. build/rel: an up-to-date
tree builds nothing), otherwise a Release tree of its own under build/python-package/cmake.

The stub is installed as the stub-only package lumo_voice-stubs (its __init__.pyi): a single
lumo_voice.pyi at the top of site-packages is not looked at by mypy, while a "-stubs" package
is found by mypy and editors with no setting.
"""
import os
import shutil
import subprocess
import sys
import sysconfig

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

SOURCE_DIR = os.path.dirname(os.path.abspath(__file__))


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build_dir = os.environ.get("LUMO_CMAKE_BUILD_DIR")
        if build_dir:
            build_dir = os.path.abspath(build_dir)
            if not os.path.isfile(os.path.join(build_dir, "CMakeCache.txt")):
                sys.exit(f"LUMO_CMAKE_BUILD_DIR={build_dir} is not a configured CMake build tree")
        else:
            build_dir = os.path.join(SOURCE_DIR, "build", "python-package", "cmake")
            models = os.environ.get("LUMO_MODELS_DIR", os.path.join(SOURCE_DIR, "..", "shared", "models"))
            self.spawn(["cmake", "-S", SOURCE_DIR, "-B", build_dir, "-G", "Ninja",
                        "-DCMAKE_BUILD_TYPE=Release", "-DLUMO_BUILD_TESTS=OFF", "-DLUMO_BUILD_MODULE=ON",
                        f"-DLUMO_PYTHON={os.path.realpath(sys.executable)}",
                        f"-DLUMO_MODELS_DIR={os.path.abspath(models)}"])
        build = ["cmake", "--build", build_dir, "--target", "lumo_voice", "lumo_voice_stub"]
        if os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") is None and self.parallel:
            build += ["-j", str(self.parallel)]
        self.spawn(build)

        suffix = sysconfig.get_config_var("EXT_SUFFIX")
        module = os.path.join(build_dir, "python", "lumo_voice" + suffix)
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
