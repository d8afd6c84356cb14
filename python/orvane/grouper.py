"""Grouping spells one request at a time, or a stream of them on threads."""

import collections
import concurrent.futures
import itertools
import json
import os
import threading
import weakref

from orvane import _module
from orvane._module import OrvaneError

# Requests travel to the threads in batches, a few batches per thread in
# flight, so that a stream of any length needs bounded memory.
_BATCH = 32
_BATCHES_PER_THREAD = 4

NO_ANSWER = ("the grouping module gave no answer (it ran out of memory, "
             "failed inside, or the answer is longer than it can count)")
TOO_LONG = "the answer is longer than the module can report (2 GiB)"


def reference_folder(reference):
    """The folder text the module expects: absolute, ending with the path
    separator (the module puts it straight in front of each file name)."""
    folder = os.path.abspath(os.fsdecode(os.fspath(reference)))
    return folder if folder.endswith(os.sep) else folder + os.sep


def default_threads():
    """The thread count a caller gets by default: the number of online
    cores, as `orvane group` counts them (std::thread::hardware_concurrency
    and os.cpu_count() both ask the system for its online processors), and
    at least 1."""
    return max(1, os.cpu_count() or 1)


def thread_count(threads):
    """`threads` when it is a positive integer, the default_threads() for
    None; ValueError otherwise."""
    if threads is None:
        return default_threads()
    if isinstance(threads, bool) or not isinstance(threads, int) or threads < 1:
        raise ValueError(f"threads must be a positive number, not {threads!r}")
    return threads


def request_bytes(request):
    """The request as the NUL-terminated UTF-8 text the module reads."""
    if isinstance(request, (dict, list)):
        return json.dumps(request, ensure_ascii=False,
                          separators=(",", ":")).encode("utf-8")
    if isinstance(request, str):
        request = request.encode("utf-8")
    elif not isinstance(request, (bytes, bytearray, memoryview)):
        raise TypeError("a request is a dict or JSON text, not "
                        f"{type(request).__name__}")
    request = bytes(request)
    if b"\0" in request:
        # The module would read only up to it and answer for the rest unseen.
        raise ValueError("the request text holds a NUL byte")
    return request


class _Failed:
    def __init__(self, error):
        self.error = error


def _answers_of(batch):
    for answer in batch:
        if isinstance(answer, _Failed):
            raise answer.error
        yield answer


class Grouper:
    """The grouping module prepared with one reference folder.

    `reference` is the folder of the six enciphered reference files; a
    missing trailing separator is added. `module` is the path of the built
    module (default: what orvane.find_module() finds: $ORVANE_MODULE, the
    build tree, else an installed module). Preparation happens once per
    folder and module in a process, whatever the number of Groupers, and
    again for a folder whose files have changed since; a folder that does not
    prepare raises PreparationError, which names it and how to find out why.

    Before its first grouping a folder gets the check `orvane group` makes
    (the command line's own, run by the `orvane` program of the module's
    build or installation): a folder it refuses, one the library loads with
    tables cut short or empty, raises DamagedReferenceError with its lines.
    `accept_damaged_reference=True` groups with it all the same, as
    --accept-damaged-reference does.

    A Grouper may be shared between threads: grouping only reads the
    prepared module, and each thread has its own answer buffer. Its copy of
    the module is never prepared again while it lives.
    """

    def __init__(self, reference, module=None, *, accept_damaged_reference=False):
        self.folder = reference_folder(reference)
        self._module = _module.prepared_module(
            self.folder, module, check=not accept_damaged_reference)
        self._fingerprint = self._module.fingerprint
        weakref.finalize(self, _module.release, self._module)
        self._local = threading.local()
        self._schema = None

    def is_current(self):
        """Whether the folder's files are those the Grouper was prepared
        with (a Grouper made now would share its preparation)."""
        return _module.folder_fingerprint(self.folder) == self._fingerprint

    @property
    def module_path(self):
        return self._module.path

    @property
    def schema(self):
        """The module's schema document, parsed."""
        if self._schema is None:
            self._schema = json.loads(self._module.schema_text())
        return self._schema

    @property
    def modes(self):
        """The names of the grouping modes, as the schema lists them."""
        return [mode["Name"] for mode in self.schema["SpellEpisode"]["Modes"]]

    def answer_text(self, request):
        """The module's answer to `request` (a dict, JSON text or UTF-8
        bytes), as the text it wrote."""
        return self._answer(request_bytes(request)).decode("utf-8")

    def group(self, request):
        """The parsed answer to `request` (a dict or JSON text). A request
        the module cannot read (not JSON, no "Group") is answered {}."""
        return json.loads(self._answer(request_bytes(request)))

    def group_many(self, requests, threads=None):
        """Answers to an iterable of requests, yielded in input order while
        later ones are still being grouped on `threads` threads (default:
        the core count; 1 groups in the calling thread)."""
        threads = thread_count(threads)
        if threads == 1:
            return map(self.group, requests)
        return self._group_threaded(requests, threads)

    def _group_threaded(self, requests, threads):
        batches = iter(lambda it=iter(requests): list(itertools.islice(it, _BATCH)),
                       [])
        with concurrent.futures.ThreadPoolExecutor(threads) as pool:
            pending = collections.deque()
            try:
                for batch in batches:
                    pending.append(pool.submit(self._group_batch, batch))
                    while len(pending) >= threads * _BATCHES_PER_THREAD:
                        yield from _answers_of(pending.popleft().result())
                while pending:
                    yield from _answers_of(pending.popleft().result())
            finally:
                for future in pending:
                    future.cancel()

    def _group_batch(self, batch):
        # A request that fails is kept in its place, so that the answers
        # before it are still handed out.
        answers = []
        for request in batch:
            try:
                answers.append(self.group(request))
            except Exception as error:
                answers.append(_Failed(error))
                break
        return answers

    def _answer(self, request):
        # A longer answer grows the thread's buffer for good.
        outcome, answer, self._local.buffer = _module.fetch_counted(
            lambda buffer, capacity: self._module.process(0, request, buffer,
                                                          capacity),
            getattr(self._local, "buffer", None))
        if outcome == _module.UNCOUNTED:
            raise OrvaneError(TOO_LONG)
        if outcome != _module.WHOLE:
            raise OrvaneError(NO_ANSWER)
        return answer
