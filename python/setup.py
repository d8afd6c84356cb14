"""Builds the package with group_frame's compiled helper, orvane._fast.

The rest of the build is declared in pyproject.toml. On Debian, with no
network: `pip install --no-build-isolation ./python`, with Debian's
python3-setuptools, python3-pybind11, python3-dev and rapidjson-dev.
"""

import os

from pybind11.setup_helpers import Pybind11Extension, build_ext
from setuptools import setup

# The helper fetches answers with the hosts' own fetch, a header that
# host/answer_fetch.h links in from the checkout (a copy of this folder copies
# the file), so the package builds wherever this folder is.
HERE = os.path.dirname(os.path.abspath(__file__))

setup(
    ext_modules=[Pybind11Extension("orvane._fast", ["orvane/_fast.cc"],
                                   include_dirs=[HERE], cxx_std=17)],
    cmdclass={"build_ext": build_ext},
)
