"""The build of the Python package qvx (pyproject.toml has its metadata):
CMake builds the extension qvx._qvx and the render server QVX.exe, which
is installed into the environment's bin, where the module looks for it
(qvx/../../../../bin) and where it is on the environment's PATH.

The CMake build is Release, without tests, in setuptools' temporary folder;
QVX_PIP_JOBS sets its parallel jobs (default: the CPUs, at most 6)."""

import glob
import os
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))
# Where the server waits for install_data, relative to ROOT as data_files
# wants it.
SERVER_STAGE = os.path.join("build", "pip-server")


def version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        return re.search(r"project\(\w+ VERSION ([0-9.]+)", f.read()).group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = os.path.abspath(os.path.join(self.build_temp, "cmake"))
        jobs = os.environ.get("QVX_PIP_JOBS", str(min(6, os.cpu_count() or 2)))
        configure = ["cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                     "-DQVX_BUILD_TESTS=OFF", f"-DPython_EXECUTABLE={sys.executable}"]
        if shutil.which("ninja"):
            configure += ["-G", "Ninja"]
        subprocess.run(configure, check=True)
        subprocess.run(["cmake", "--build", build, "-j", jobs, "--target", "qvx_python",
                        "qvx_server"], check=True)
        built = glob.glob(os.path.join(build, "lib", "python3", "dist-packages", "qvx",
                                       "_qvx*"))
        if len(built) != 1:
            raise RuntimeError(f"the CMake build made {built}, not one qvx/_qvx extension")
        target = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(built[0], target)
        os.makedirs(os.path.join(ROOT, SERVER_STAGE), exist_ok=True)
        shutil.copy2(os.path.join(build, "bin", "QVX.exe"), os.path.join(ROOT, SERVER_STAGE))


setup(
    version=version(),
    ext_modules=[Extension("qvx._qvx", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    data_files=[("bin", [os.path.join(SERVER_STAGE, "QVX.exe")])],
)
