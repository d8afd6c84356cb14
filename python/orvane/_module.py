"""Loading the grouping module through its exported functions.

The module keeps one processor per loaded copy of itself, prepared with one
reference folder. The dynamic loader hands back the copy already loaded for
any name of the same file (another path, a link, the bare name), so copies
are told apart by the identity of the file mapped (device and inode), never
by the text that named it. A copy is prepared only while no live Grouper
holds it: a folder wanted while its copy is in use (another folder, or the
same folder whose files changed) gets a private copy of the module file, so
that preparing it cannot disturb groupers already working on the first.
CS_Prepare must never overlap CS_Process or CS_GetSchema on one copy; the
Grouper count per copy, read and changed only under one lock that
preparation also holds, is what keeps them apart.
"""

import ctypes
import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import threading
import warnings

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

    def __reduce__(self):
        # As it is raised, so that it crosses from a Dask worker whole.
        return type(self), (str(self), self.folder)


class DamagedReferenceError(PreparationError):
    """The reference folder prepares, but is damaged in a way the library
    accepts (a file it stops reading early, an empty table): the command
    line refuses to group with it, and so does the package, unless
    accept_damaged_reference=True."""


class ReferenceCheckWarning(UserWarning):
    """What the check before grouping says of a folder it lets through
    (one it could not check, enciphered with another key than the
    program's)."""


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
        self.file, self.identity = _mapped_file(self.process, path)
        # The module file this copy was made from (for a private copy, the
        # original's: its own file is gone once mapped).
        self.source = self.file
        # What the copy's processor was prepared with: the folder text, the
        # folder's fingerprint then, and whether the check before grouping
        # passed it. Read and changed only under _lock.
        self.folder = None
        self.fingerprint = None
        self.checked = False
        # Live Groupers holding this copy; it is prepared only at 0.
        self.users = 0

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


def _mapped_file(function, path):
    """The path and identity (device, inode) of the file the dynamic loader
    mapped for the library that holds `function`: what it loaded, whatever
    name it was asked for. Read from /proc/self/maps; elsewhere, the named
    path's own."""
    address = ctypes.cast(function, ctypes.c_void_p).value
    try:
        with open("/proc/self/maps", encoding="utf-8",
                  errors="surrogateescape") as maps:
            for line in maps:
                fields = line.split(maxsplit=5)
                low, _, high = fields[0].partition("-")
                if int(low, 16) <= address < int(high, 16) and len(fields) > 4:
                    major, _, minor = fields[3].partition(":")
                    device = os.makedev(int(major, 16), int(minor, 16))
                    mapped = fields[5].rstrip("\n") if len(fields) > 5 else path
                    return mapped, (device, int(fields[4]))
    except (OSError, ValueError):
        pass
    status = os.stat(path)
    return path, (status.st_dev, status.st_ino)


def _private_copy(original):
    """Loads a copy of the module file `original` maps, which the dynamic
    loader keeps apart from it. The file is removed once mapped."""
    path = original.source
    if not os.path.isfile(path):
        raise ModuleLoadError(
            f"{original.path} is in use with {original.folder}, and a private "
            f"copy cannot be made of {path}, which is gone; use one Grouper "
            "at a time, or name a module file that is there with module=")
    try:
        folder = tempfile.mkdtemp(prefix="orvane-module-")
    except OSError as error:
        raise ModuleLoadError(f"cannot make a private copy of {path}: {error}; "
                              "set TMPDIR to a folder that can hold one") from None
    try:
        copy = os.path.join(folder, os.path.basename(path))
        try:
            shutil.copyfile(path, copy)
            loaded = LoadedModule(copy, shown_path=f"{original.path} (private copy)")
        except (OSError, ModuleLoadError) as error:
            # A temporary folder mounted noexec cannot map a library.
            raise ModuleLoadError(
                f"{original.path} is in use with {original.folder}, and a "
                f"private copy of it in {folder} would not load ({error}); "
                "set TMPDIR to a folder where programs may run (not one "
                "mounted noexec), or use one Grouper at a time") from None
        loaded.source = path
        return loaded
    finally:
        shutil.rmtree(folder, ignore_errors=True)


# Reentrant: a Grouper's finalizer hands its copy back under it, and the
# collector may run one in the thread that holds it.
_lock = threading.RLock()
# Identity of the module file -> every loaded copy of it, the original first.
_loaded = {}


def folder_fingerprint(folder):
    """What tells a folder's files apart from the ones it held before: each
    entry's name, identity, size and change times, and the folder's own
    identity. A file replaced (a new inode), rewritten (new times) or
    removed changes it; reading the files does not. A folder that may be
    searched but not listed has only its own identity and times, which a
    file renamed into it or removed changes. None when it cannot be seen."""
    try:
        own = os.stat(folder)
    except OSError:
        return None
    entries = []
    try:
        with os.scandir(folder) as listing:
            for entry in listing:
                try:
                    status = entry.stat()
                except OSError:
                    status = None
                entries.append((entry.name, None if status is None else (
                    status.st_dev, status.st_ino, status.st_size,
                    status.st_mtime_ns, status.st_ctime_ns)))
    except OSError:
        return (own.st_dev, own.st_ino, own.st_mtime_ns, own.st_ctime_ns, None)
    return (own.st_dev, own.st_ino, tuple(sorted(entries)))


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


PROGRAM_NAME = "orvane"


def find_program(loaded):
    """The `orvane` program that checks reference folders for `loaded`:
    $ORVANE_PROGRAM, else the one of the module's own build tree or
    installation (beside it, or PREFIX/bin for PREFIX/lib/orvane/), else the
    checkout's build tree (when the package runs from the checkout, as for
    the module), else the first on PATH; None when there is none."""
    named = os.environ.get("ORVANE_PROGRAM")
    if named:
        return named
    module_folder = os.path.dirname(loaded.source)
    here = os.path.dirname(os.path.abspath(__file__))
    for candidate in (os.path.join(module_folder, PROGRAM_NAME),
                      os.path.join(module_folder, os.pardir, os.pardir, "bin",
                                   PROGRAM_NAME),
                      os.path.join(here, os.pardir, os.pardir, "build",
                                   PROGRAM_NAME)):
        if os.path.isfile(candidate) and os.access(candidate, os.X_OK):
            return os.path.realpath(candidate)
    return shutil.which(PROGRAM_NAME)


def _program_lines(text):
    return [line[len("orvane: "):] if line.startswith("orvane: ") else line
            for line in text.splitlines() if line.strip()]


def check_reference(folder, loaded):
    """Runs the check `orvane group` makes before grouping
    (`orvane refdata check --before-grouping`, the command line's own code)
    on `folder`. Raises DamagedReferenceError with its lines when the
    command line would refuse the folder; returns what it said of a folder
    it lets through (one it could not check), else an empty list."""
    program = find_program(loaded)
    opt_out = ("accept_damaged_reference=True groups with the folder as the "
               "library loads it, unchecked (--accept-damaged-reference)")
    if program is None:
        raise PreparationError(
            f"cannot check the reference folder {folder} before grouping: no "
            f"`{PROGRAM_NAME}` program beside {loaded.path}, none on PATH and "
            f"no $ORVANE_PROGRAM; install it with the module, or "
            f"{opt_out}", folder)
    try:
        run = subprocess.run(
            [program, "refdata", "check", "--before-grouping", "--", folder],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, timeout=3600, check=False)
    except (OSError, subprocess.SubprocessError) as error:
        raise PreparationError(
            f"cannot check the reference folder {folder} before grouping: "
            f"running {program} failed ({error}); {opt_out}", folder) from None
    said = _program_lines((run.stderr + run.stdout).decode("utf-8", "replace"))
    if run.returncode == 0:
        return said
    if run.returncode != 1 or not said:
        raise PreparationError(
            f"cannot check the reference folder {folder} before grouping: "
            f"{program} answered exit code {run.returncode}"
            + (f" ({' '.join(said)})" if said else "")
            + f"; is it the program of this module's build? {opt_out}", folder)
    # The program's last line names its own flag; the package's is named
    # after it.
    raise DamagedReferenceError("\n".join(said + [opt_out]), folder)


def prepared_module(folder, module=None, check=True):
    """A loaded module prepared with `folder` (a text ending in the path
    separator), for one new Grouper, which must hand it back with release()
    when it goes. A copy prepared with the folder as it is now is shared;
    otherwise one no Grouper holds is prepared (the module's original
    first, then private copies). With `check`, the folder must pass the
    check the command line makes before grouping. Raises PreparationError
    (DamagedReferenceError for a folder the check refuses) when the folder
    does not prepare; warns (ReferenceCheckWarning) with what the check
    says of a folder it could not check."""
    path = find_module(module)
    with _lock:
        loaded = LoadedModule(path)
        copies = _loaded.setdefault(loaded.identity, [loaded])
        fingerprint = folder_fingerprint(folder)
        for copy in copies:
            if copy.folder == folder and copy.fingerprint == fingerprint \
                    and fingerprint is not None:
                if check and not copy.checked:
                    _warn_of(check_reference(folder, copy))
                    copy.checked = True
                copy.users += 1
                return copy
        free = next((c for c in copies if c.users == 0 and c.folder is None),
                    None) or next((c for c in copies if c.users == 0), None)
        if free is None:
            free = _private_copy(copies[0])
            copies.append(free)
        # Whatever happens from here, the copy holds no folder it could be
        # taken for until it is known to be prepared with it.
        free.folder = free.fingerprint = None
        free.checked = False
        if not free.prepare(os.fsencode(folder)):
            raise PreparationError(_describe_failure(folder), folder)
        said = check_reference(folder, free) if check else []
        if folder_fingerprint(folder) != fingerprint:
            raise PreparationError(
                f"the reference folder {folder} changed while the module was "
                "being prepared with it; make the Grouper again once its "
                "files are in place", folder)
        _warn_of(said)
        free.folder, free.fingerprint, free.checked = folder, fingerprint, check
        free.users += 1
        return free


def _warn_of(lines):
    if lines:
        warnings.warn(ReferenceCheckWarning("\n".join(lines)), stacklevel=4)


def release(loaded):
    """Hands back a copy prepared_module gave a Grouper that has gone."""
    with _lock:
        loaded.users -= 1
