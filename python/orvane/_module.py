"""Loading the grouping module through its exported functions.

The module keeps one processor per loaded copy of itself, prepared with one
reference folder. A second folder in the same process therefore gets a
private copy of the module file, so that preparing it cannot disturb groupers
already working on the first.
"""

import ctypes
import os
import pathlib
import shutil
import sys
import sysconfig
import tempfile
import threading

MODULE_NAME = "ProcessorOrvane_1819_x64.so"
INTERFACE_VERSION = 11

# The module refuses answer buffers below this size.
MINIMUM_CAPACITY = 256
# Counts saturate here: an answer this long cannot be told from a longer one.
COUNT_LIMIT = 2**31 - 1


class OrvaneError(Exception):
    """Something the grouping module or its data could not do."""


class ModuleLoadError(OrvaneError):
    """The grouping module cannot be found or is not a grouping module."""


class PreparationError(OrvaneError):
    """The reference folder did not prepare; `folder` names it."""

    def __init__(self, message, folder):
        super().__init__(message)
        self.folder = folder


def _installed_prefixes():
    """The installation prefixes the module may be under, most particular
    first: the one this package is installed in, the interpreter's (a
    virtual environment's and its base's), CMake's default and Debian's."""
    here = pathlib.Path(__file__).resolve().parent
    # PREFIX/lib/python3.11/site-packages/orvane, PREFIX/lib/python3/dist-packages/orvane
    own = [p.parent for p in here.parents if p.name in ("lib", "lib64")][:1]
    seen = []
    for prefix in own + [sys.prefix, sys.base_prefix, "/usr/local", "/usr"]:
        prefix = os.fspath(prefix)
        if prefix not in seen:
            seen.append(prefix)
    return seen


def _installed_folders():
    """The module's own folder under each library folder of each prefix:
    lib/<multiarch>/orvane (Debian's packages and `cmake --install` to /usr),
    lib/orvane (`cmake --install` elsewhere), lib64/orvane. It is loaded by
    path, never linked, so it is kept off the dynamic loader's path."""
    multiarch = sysconfig.get_config_var("MULTIARCH")
    libraries = ([f"lib/{multiarch}"] if multiarch else []) + ["lib", "lib64"]
    for prefix in _installed_prefixes():
        for library in libraries:
            yield os.path.join(prefix, library, "orvane")


def _candidate_paths(module):
    if module is not None:
        yield os.fspath(module)
        return
    named = os.environ.get("ORVANE_MODULE")
    if named:
        yield named
        return
    build = os.environ.get("ORVANE_BUILD")
    if build:
        yield os.path.join(build, MODULE_NAME)
    here = os.path.dirname(os.path.abspath(__file__))
    # A checkout: python/orvane/ beside the build tree's build/.
    if os.path.exists(os.path.join(here, os.pardir, "pyproject.toml")):
        yield os.path.join(here, os.pardir, os.pardir, "build", MODULE_NAME)
    for folder in _installed_folders():
        yield os.path.join(folder, MODULE_NAME)
    # A module placed on the dynamic loader's search path by hand.
    yield MODULE_NAME


def find_module(module=None):
    """The path of the module to load: `module`, else $ORVANE_MODULE, else
    the module of $ORVANE_BUILD, else the checkout's build tree, else an
    installed module, else the bare name for the dynamic loader."""
    for path in _candidate_paths(module):
        if os.sep not in path or os.path.exists(path):
            return os.path.realpath(path) if os.sep in path else path
    return path


class LoadedModule:
    """One loaded copy of the module with its exports typed, and the
    reference folder its processor was prepared with (None until then)."""

    def __init__(self, path, shown_path=None):
        self.path = shown_path or path
        try:
            self.library = ctypes.CDLL(path)
        except OSError as error:
            raise ModuleLoadError(
                f"cannot load the grouping module {self.path}: {error}; build it "
                "with cmake, or name it with module= or $ORVANE_MODULE") from None
        try:
            self.process = self._export("CS_Process", ctypes.c_int,
                                        [ctypes.c_int, ctypes.c_char_p,
                                         ctypes.c_char_p, ctypes.c_uint64])
            self.prepare = self._export("CS_Prepare", ctypes.c_bool,
                                        [ctypes.c_char_p])
            self.get_schema = self._export("CS_GetSchema", ctypes.c_int,
                                           [ctypes.c_char_p, ctypes.c_uint64])
            version = self._export("GetVersion", ctypes.c_int, [])()
        except AttributeError as error:
            raise ModuleLoadError(
                f"{self.path} is not a grouping module: {error}") from None
        if version != INTERFACE_VERSION:
            raise ModuleLoadError(
                f"{self.path} speaks interface version {version}; this package "
                f"speaks {INTERFACE_VERSION}")
        self.folder = None

    def _export(self, name, result, arguments):
        function = getattr(self.library, name)
        function.restype = result
        function.argtypes = arguments
        return function

    def schema_text(self):
        size = 1 << 14
        while True:
            buffer = ctypes.create_string_buffer(size)
            count = self.get_schema(buffer, size)
            if 0 < count < size:
                return buffer.raw[:count - 1].decode("utf-8")
            if count <= 0:
                raise OrvaneError(f"{self.path} wrote no schema document")
            size = count + 1


def _private_copy(path):
    """Loads a copy of the module file, which the dynamic loader keeps apart
    from the original. The file is removed once mapped."""
    folder = tempfile.mkdtemp(prefix="orvane-module-")
    try:
        copy = os.path.join(folder, os.path.basename(path))
        shutil.copyfile(path, copy)
        return LoadedModule(copy, shown_path=f"{path} (private copy)")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


_lock = threading.Lock()
# Module path -> every loaded copy of it, the original first.
_loaded = {}


def _describe_failure(folder):
    path = folder.rstrip(os.sep) or os.sep
    if not os.path.exists(path):
        reason = "the folder does not exist"
    elif not os.path.isdir(path):
        reason = "it is not a folder"
    else:
        reason = ("a reference file is missing, unreadable, enciphered with "
                  "another key, or lacks what a grouping mode needs")
    return (f"cannot prepare the grouping module with the reference folder "
            f"{folder}: {reason}; `orvane refdata check {folder}` says which "
            "file and record")


def prepared_module(folder, module=None):
    """A loaded module prepared with `folder` (a text ending in the path
    separator). Preparation happens once per folder and module in a process;
    raises PreparationError when the folder does not prepare."""
    path = find_module(module)
    with _lock:
        copies = _loaded.get(path)
        if copies is None:
            copies = _loaded[path] = [LoadedModule(path)]
        for loaded in copies:
            if loaded.folder == folder:
                return loaded
        free = next((c for c in copies if c.folder is None), None)
        if free is None:
            if os.sep not in path:
                raise ModuleLoadError(
                    f"{path} is already prepared with {copies[0].folder}; name "
                    "the module file with module= to prepare a second folder")
            free = _private_copy(path)
            copies.append(free)
        if not free.prepare(os.fsencode(folder)):
            raise PreparationError(_describe_failure(folder), folder)
        free.folder = folder
        return free
