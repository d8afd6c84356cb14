"""Loading the grouping module through its exported functions.

The module keeps one processor per loaded copy of itself, prepared with one
reference folder. A second folder in the same process therefore gets a
private copy of the module file, so that preparing it cannot disturb groupers
already working on the first.
"""

import ctypes
import os
import shutil
import tempfile
import threading

MODULE_NAME = "ProcessorOrvane_1819_x64.so"
INTERFACE_VERSION = 11

# The module refuses answer buffers below this size.
MINIMUM_CAPACITY = 256
# Counts saturate here: an answer this long cannot be told from a longer one.
COUNT_LIMIT = 2**31 - 1
# The first room offered for an answer: large enough for typical answers.
FIRST_CAPACITY = 1 << 16

# What fetch_counted made of an answer (the compiled helper's outcomes too).
WHOLE, NO_ANSWER, UNCOUNTED = 0, 1, 2


def fetch_counted(write, buffer=None):
    """Fetches one answer of the counted-buffer protocol of CS_Process and
    CS_GetSchema, as the C++ hosts do (host/answer_fetch.h): `write(buffer,
    capacity)` is one call and returns the count. A count below the capacity
    is the answer's length + 1; otherwise it is the length, except that an
    answer of capacity - 1 bytes, which fits, also counts the capacity. So
    the second call, when one is needed, offers exactly the longest answer
    the count allows and its NUL, and its count always shows it whole.

    `buffer` is the ctypes buffer to offer first (a new one of
    FIRST_CAPACITY bytes when None). Returns (outcome, answer, buffer): the
    answer's bytes without the NUL when the outcome is WHOLE, else None
    (NO_ANSWER: a count of 0 or less, or two calls that disagree; UNCOUNTED:
    a saturated count), and the buffer last offered, to keep for the next
    answer."""
    if buffer is None:
        buffer = ctypes.create_string_buffer(FIRST_CAPACITY)
    offered = len(buffer)
    count = write(buffer, offered)
    if count <= 0:
        return NO_ANSWER, None, buffer
    if count >= offered:
        if count > offered and count >= COUNT_LIMIT:
            return UNCOUNTED, None, buffer
        buffer = ctypes.create_string_buffer(count + 1)
        offered = count + 1
        count = write(buffer, offered)
        if count <= 0 or count > offered:
            return NO_ANSWER, None, buffer
    return WHOLE, ctypes.string_at(buffer, count - 1), buffer


class OrvaneError(Exception):
    """Something the grouping module or its data could not do."""


class ModuleLoadError(OrvaneError):
    """The grouping module cannot be found or is not a grouping module."""


class PreparationError(OrvaneError):
    """The reference folder did not prepare; `folder` names it."""

    def __init__(self, message, folder):
        super().__init__(message)
        self.folder = folder


def _candidate_paths(module):
    if module is not None:
        yield os.fspath(module)
        return
    named = os.environ.get("ORVANE_MODULE")
    if named:
        yield named
        return
    here = os.path.dirname(os.path.abspath(__file__))
    # A checkout: python/orvane/ beside the build tree's build/.
    yield os.path.join(here, os.pardir, os.pardir, "build", MODULE_NAME)
    # Installed: the module's own folder under the library folder, where
    # the Debian package and `cmake --install` put it (it is loaded by path,
    # never linked, so it is kept off the dynamic loader's search path).
    for prefix in ("/usr/local", "/usr"):
        yield os.path.join(prefix, "lib", "orvane", MODULE_NAME)
    # A module placed on the dynamic loader's search path by hand.
    yield MODULE_NAME


def find_module(module=None):
    """The path of the module to load: `module`, else $ORVANE_MODULE, else the
    checkout's build tree, else an installed module, else the bare name for
    the dynamic loader."""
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
        outcome, text, _ = fetch_counted(self.get_schema)
        if outcome != WHOLE:
            raise OrvaneError(f"{self.path} wrote no schema document")
        return text.decode("utf-8")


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
