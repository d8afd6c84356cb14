"""Finding group_frame's compiled helper (python/orvane/_fast.cc).

The helper is optional: without it group_frame builds requests and groups
them in Python, with the same answers. It is looked for beside the package
(an installed copy), then in the build tree: $ORVANE_BUILD, else the
checkout's build/, each under python/orvane/. ORVANE_NO_HELPER set to a
non-empty text keeps it out.
"""

import importlib.machinery
import importlib.util
import os
import sys

# What the package expects of the helper's functions; a helper of another
# version is left unused rather than called wrongly.
VERSION = 1


def _from_file(path):
    # An extension module initialises once a process: a second load of the
    # same file would share, and later free twice, what the first set up.
    loaded = sys.modules.get("orvane._fast")
    if loaded is not None:
        return loaded
    located = importlib.util.spec_from_file_location("orvane._fast", path)
    module = importlib.util.module_from_spec(located)
    located.loader.exec_module(module)
    sys.modules["orvane._fast"] = module
    return module


def _candidates():
    try:
        from orvane import _fast
        yield _fast
    except ImportError:
        pass
    here = os.path.dirname(os.path.abspath(__file__))
    builds = [os.environ.get("ORVANE_BUILD"),
              os.path.join(here, os.pardir, os.pardir, "build")]
    for build in filter(None, builds):
        folder = os.path.join(build, "python", "orvane")
        for suffix in importlib.machinery.EXTENSION_SUFFIXES:
            path = os.path.join(folder, "_fast" + suffix)
            if os.path.exists(path):
                try:
                    yield _from_file(path)
                except ImportError:
                    # Built for another interpreter: not this one's helper.
                    pass


def load():
    """The helper module, or None when it is not built, is kept out, or is
    of another version."""
    if os.environ.get("ORVANE_NO_HELPER"):
        return None
    for module in _candidates():
        if getattr(module, "VERSION", None) == VERSION:
            return module
    return None
