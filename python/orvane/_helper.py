"""Finding group_frame's compiled helper (python/orvane/_fast.cc).

`pip install ./python` compiles the helper into the installed package, and
the Debian package python3-orvane ships it there. Without it group_frame
builds requests and groups them in Python, with the same answers, more
slowly, and says so once. It is looked for beside the package (an installed
copy), then in the build tree: $ORVANE_BUILD, else the checkout's build/,
each under python/orvane/. ORVANE_NO_HELPER set to a non-empty text keeps it
out, and silences the warning.
"""

import importlib.machinery
import importlib.util
import os
import sys
import threading
import warnings

# What the package expects of the helper's functions; a helper of another
# version is left unused rather than called wrongly.
VERSION = 1


class HelperMissingWarning(UserWarning):
    """group_frame runs without its compiled helper, on the slower path."""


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


def _candidates(passed):
    """The helpers found, in the order they are preferred; what was found
    and not taken is told to `passed`."""
    try:
        from orvane import _fast
        yield _fast
    except ImportError as error:
        if getattr(error, "name", None) != "orvane._fast":
            passed.append(f"the installed orvane._fast does not load: {error}")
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
                except ImportError as error:
                    # Built for another interpreter: not this one's helper.
                    passed.append(f"{path} does not load: {error}")


_lock = threading.Lock()
_loaded = False
_helper = None
# Why the helper is not in use, when it is wanted and missing; None when it
# is loaded or was kept out on purpose.
_why_missing = None
_warned = False


def find():
    """(helper, why): the helper module, or None with why it is missing (None
    too when ORVANE_NO_HELPER keeps it out)."""
    if os.environ.get("ORVANE_NO_HELPER"):
        return None, None
    passed = []
    for module in _candidates(passed):
        version = getattr(module, "VERSION", None)
        if version == VERSION:
            return module, None
        passed.append(f"{getattr(module, '__file__', module)} is of "
                      f"version {version}, not {VERSION}")
    return None, "; ".join(passed) or "orvane._fast is not installed"


def load():
    """The helper module, or None when it is not built, is kept out, or is
    of another version. Looked for once a process."""
    global _loaded, _helper, _why_missing
    with _lock:
        if not _loaded:
            _helper, _why_missing = find()
            _loaded = True
        return _helper


def loaded():
    """Whether the helper is in use (loading it if not yet looked for)."""
    return load() is not None


def warn_if_missing(stacklevel=2):
    """Warns, once a process, that the helper is wanted and missing."""
    global _warned
    load()
    if _why_missing is None or _warned:
        return
    _warned = True
    warnings.warn(HelperMissingWarning(
        "orvane: group_frame runs without its compiled helper, on its "
        f"slower Python path ({_why_missing}); install the package with "
        "`pip install --no-build-isolation ./python` (which needs "
        "python3-pybind11 and python3-dev), or set ORVANE_NO_HELPER=1 to "
        "group without it and silence this"), stacklevel=stacklevel + 1)
