"""Builds the package with group_frame's compiled helper, orvane._fast.

The rest of the build is declared in pyproject.toml. On Debian, with no
network: `pip install --no-build-isolation ./python`, with Debian's
python3-setuptools, python3-pybind11, python3-dev and rapidjson-dev.
"""

from pybind11.setup_helpers import Pybind11Extension, build_ext
from setuptools import setup

setup(
    ext_modules=[Pybind11Extension("orvane._fast", ["orvane/_fast.cc"],
                                   cxx_std=17)],
    cmdclass={"build_ext": build_ext},
)
