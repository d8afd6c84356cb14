"""Grouping a pandas frame of episodes, one row per episode.

Requests are built and answers read a column at a time: each column's
values become JSON text in one pass, the rows of a spell are joined, and
every grouping goes through the module's CS_Process. The columns follow the
conventions of the CSV host (docs/cli.md); which names are multi-valued comes
from the module's schema.
"""

import concurrent.futures
import ctypes
import difflib
import functools
import gc
import json
import math
import numbers
import operator
import re
import warnings

import numpy as np
import pandas as pd

try:
    from pandas._libs.missing import checknull as _checknull
except ImportError:  # pragma: no cover - older or newer pandas
    def _checknull(value):
        return _is_missing(value) or (pd.api.types.is_scalar(value) and bool(pd.isna(value)))

from orvane import _helper as helper_loading
from orvane.columns import (HeaderMismatchError, ModeFields, check_header,
                            mapping_of)
from orvane._module import OrvaneError
from orvane.grouper import NO_ANSWER, TOO_LONG, Grouper, thread_count

OUTPUT_COLUMNS = [
    "ServiceLine", "DominantServiceLine", "DominantNpoc", "Success",
    "SpellDominantServiceLine", "SpellDominantNpoc", "SpellSuccess", "Errors",
]

# The answer's texts that may be missing: pandas' text dtype, where absent
# and empty are one missing value, pd.NA.
_TEXTS = ("DominantServiceLine", "DominantNpoc", "SpellDominantServiceLine",
          "SpellDominantNpoc")
# Never missing in an answer: plain bool columns.
_FLAGS = ("Success", "SpellSuccess")

# Spells per round: requests of one round are grouped on the threads while
# the next round's are built, and memory stays bounded for any frame size.
_ROUND = 16384

# The compiled helper that builds requests and groups them without the
# interpreter lock; None: the Python path below does both.
_helper = helper_loading.load()

_escape = json.encoder.encode_basestring


class _Column:
    """One frame column as a request item: its position, the item name and
    whether it adds values to a multi-valued item."""

    def __init__(self, position, name, multi):
        self.position = position
        self.name = name
        self.multi = multi


def field_shapes(schema):
    """The multi-valued ("stringarray") and single-valued ("string") input
    field names of the schema, over every mode."""
    fields = ModeFields(schema, None)
    return fields.multi, fields.single


def plan_columns(labels, spell_key, columns, multi_fields, single_fields):
    """The key column's position and the _Column of every column sent, as
    the CSV host plans a header (docs/cli.md), without a mode to check it
    against: `columns` is a dict of FROM to TO rules or a mapping file's
    path, and the key may be named by the frame's own label or the mapped
    name. A frame without the key column, or with two columns of one name,
    raises HeaderMismatchError."""
    fields = _AnyMode(multi_fields, single_fields)
    key, planned, _ = plan_frame(labels, spell_key, columns, fields,
                                 accept_header_mismatch=True)
    return key, planned


class _AnyMode:
    """The fields of no mode in particular: every name is read as given."""

    def __init__(self, multi, single):
        self.mode, self.names, self.required = "", [], []
        self.multi, self.single, self.upper = set(multi), set(single), {}


def _mapping_for(columns, labels):
    """columns= as a ColumnMapping. A dict's entry for a single column the
    frame lacks (case aside) is refused: it would do nothing, silently."""
    mapping = mapping_of(columns)
    if hasattr(columns, "items"):
        texts = {str(label) for label in labels}
        folded = {label.lower() for label in texts}
        for source in mapping.exact:
            if source not in texts and source.lower() not in folded:
                raise ValueError(f"columns= names {source!r}, which the frame "
                                 "does not have")
    return mapping


def plan_frame(labels, spell_key, columns, fields, accept_header_mismatch=False):
    """The key column's position, the _Column of every column sent, and the
    HeaderPlan of the check against `fields` (a ModeFields). What the
    command line refuses raises HeaderMismatchError with its lines."""
    if not isinstance(spell_key, str) or not spell_key:
        raise ValueError(f"spell_key={spell_key!r}: give the key column's name")
    mapping = _mapping_for(columns, labels)
    header = ["" if label is None else str(label) for label in labels]
    plan = check_header(header, mapping, spell_key, fields,
                        accepting=accept_header_mismatch)
    if plan.error is not None or (plan.mismatch and not accept_header_mismatch):
        raise HeaderMismatchError(plan.lines)
    key = next(c.position for c in plan.columns if c.role == "Key")
    sent = [c for c in plan.columns if c.role in ("Single", "Multi")]
    # An item's values are gathered in the order of the planned columns, and
    # the item is written where its first column stands: each item's columns
    # trade places among themselves so that they come by rank.
    slots = {}
    for index, column in enumerate(sent):
        if column.multi:
            slots.setdefault(column.name, []).append(index)
    ordered = list(sent)
    for indexes in slots.values():
        for index, column in zip(indexes, sorted((sent[i] for i in indexes),
                                                 key=lambda c: c.rank)):
            ordered[index] = column
    planned = [_Column(c.position, c.name, c.multi) for c in ordered]
    return key, planned, plan


def _is_missing(value):
    return value is None or value is pd.NA or value is pd.NaT or (
        isinstance(value, float) and math.isnan(value))


def _number_text(value):
    # Integral floats come from integer columns that hold a missing value;
    # "54.0" would be an invalid age where "54" is meant.
    if isinstance(value, numbers.Integral):
        return str(int(value))
    if isinstance(value, numbers.Real) and float(value).is_integer():
        return str(int(value))
    return str(value)


def _text(value):
    """A cell as the text the module reads, or None when missing."""
    if isinstance(value, str):
        return value
    if _is_missing(value):
        return None
    if isinstance(value, (bool, np.bool_)):
        return str(bool(value))
    if isinstance(value, numbers.Number):
        return _number_text(value)
    if isinstance(value, (bytes, bytearray)):
        try:
            return bytes(value).decode("utf-8")
        except UnicodeDecodeError:
            raise ValueError(f"the bytes {bytes(value)!r} are not UTF-8 text") from None
    return str(value)


def _present_texts(values, column):
    """The rows of `values` that hold a value, and each one's text; numbers
    are converted a column at a time where the dtype allows. List-like
    cells are kept as they are for a multi-valued column and refused for a
    single-valued one."""
    kind = values.dtype.kind
    if kind in "iu":
        return np.arange(len(values)), values.astype(str).astype(object)
    if kind == "f":
        present = ~np.isnan(values)
        whole = present & np.isfinite(values) & (values == np.floor(values))
        whole &= np.abs(values) < 2.0**63
        texts = np.empty(len(values), dtype=object)
        texts[whole] = values[whole].astype(np.int64).astype(str)
        rest = present & ~whole
        texts[rest] = [str(v) for v in values[rest].tolist()]
        rows = np.flatnonzero(present)
        return rows, texts[rows]
    rows = np.flatnonzero(~pd.isna(values))
    texts = values[rows]
    if pd.api.types.infer_dtype(texts, skipna=False) != "string":
        texts = np.array([_cell(t, column) for t in texts.tolist()] + [None],
                         dtype=object)[:-1]
    return rows, texts


def _cell(value, column):
    if isinstance(value, (list, tuple, np.ndarray, pd.Series)):
        if column.multi:
            # A list is the item's values as written: only missing ones go.
            return [t for t in map(_text, value) if t is not None]
        raise ValueError(f"column {column.name!r} holds a list, but "
                         f"{column.name!r} is a single-valued item")
    return _text(value)


# What JSON text must escape, but for the NUL; most codes hold none of it.
_needs_escape = re.compile(r'["\\\x01-\x1f]')


def _quoted(texts, prefix):
    """`prefix` and each of `texts` (an object array) as a JSON string."""
    texts = texts.tolist()
    joined = "\0".join(texts)
    if joined.count("\0") == len(texts) - 1 and _needs_escape.search(joined) is None:
        # No text holds a NUL, so one join and one split quote them all.
        quoted = f'{prefix}"' + joined.replace("\0", f'"\0{prefix}"') + '"'
        return quoted.split("\0")
    return [prefix + _escape(t) for t in texts]


def _fragments(rows, texts, prefix, size):
    """`prefix` and each text as JSON at its row, the empty text elsewhere."""
    out = np.full(size, "", dtype=object)
    if len(rows):
        out[rows] = _quoted(texts, prefix)
    return out


def _values(rows, texts, size):
    """A multi-valued column's values at their rows, each after a comma;
    empty cells are left out, as in the CSV host."""
    out = np.full(size, "", dtype=object)
    lists = np.array([isinstance(t, list) for t in texts.tolist()], dtype=bool) \
        if texts.dtype == object and len(texts) and \
        pd.api.types.infer_dtype(texts, skipna=False) != "string" else None
    if lists is not None and lists.any():
        out[rows[lists]] = ["".join("," + _escape(v) for v in t)
                            for t in texts[lists].tolist()]
        rows, texts = rows[~lists], texts[~lists]
    filled = texts != ""
    rows, texts = rows[filled], texts[filled]
    if len(rows):
        out[rows] = _quoted(texts, ",")
    return out


def _column_values(frame, position, rows):
    series = frame.iloc[:, position].take(rows)
    if isinstance(series.dtype, np.dtype) and series.dtype.kind in "iuf":
        return series.to_numpy()
    return series.to_numpy(dtype=object, na_value=None)


def _cells(frame, planned, rows):
    """Each sent column's present rows among `rows` (positions in `rows`)
    and their texts, skipping columns without any."""
    for column in planned:
        present, texts = _present_texts(
            _column_values(frame, column.position, rows), column)
        if len(present):
            yield column, present, texts


def _episode_texts(frame, planned, rows):
    """The JSON object of each row in `rows`, in that order."""
    size = len(rows)
    parts = []
    multi = {}
    for column, present, texts in _cells(frame, planned, rows):
        if not column.multi:
            parts.append(_fragments(present, texts,
                                    "," + _escape(column.name) + ":", size))
        elif column.name in multi:
            multi[column.name] += _values(present, texts, size)
        else:
            multi[column.name] = _values(present, texts, size)
            # Written once, where its first column stands.
            parts.append(column.name)
    for index, part in enumerate(parts):
        if isinstance(part, str):
            prefix = "," + _escape(part) + ":["
            parts[index] = [prefix + v[1:] + "]" if v else ""
                            for v in multi[part].tolist()]
    if not parts:
        return ["{}"] * size
    return ["{" + row[1:] + "}" for row in map("".join, zip(*parts))]


def _round_requests(frame, planned, rows, head, spell_ids, offsets):
    """The request texts of a round's spells, built in Python."""
    episodes = _episode_texts(frame, planned, rows)
    return [_request_bytes(
        head + ("" if spell_id is None else '"Id":' + spell_id + ",")
        + '"Episodes":[' + ",".join(episodes[a:b]) + "]}}")
        for spell_id, a, b in zip(spell_ids, offsets, offsets[1:])]


def _process_address(grouper):
    """The address of CS_Process in the grouper's module; None when the
    grouper answers some other way (a stand-in, or a subclass with answers
    of its own), which only the Python path can honour."""
    if not isinstance(grouper, Grouper) or \
            getattr(type(grouper), "_answer", None) is not Grouper._answer:
        return None
    return ctypes.cast(grouper._module.process, ctypes.c_void_p).value


def _convert(value, column):
    """A cell that is neither text nor None as the helper sends it: None
    when missing, else its text (or a multi-valued column's list)."""
    return None if _checknull(value) else _cell(value, column)


def _whole_column(frame, column):
    """Every cell of a sent column as one object array in frame order:
    texts, lists and missing values as they stand, numbers already texts."""
    series = frame.iloc[:, column.position]
    if isinstance(series.dtype, np.dtype) and series.dtype.kind in "iuf":
        rows, texts = _present_texts(series.to_numpy(), column)
        cells = np.full(len(series), None, dtype=object)
        cells[rows] = texts
        return cells
    if series.dtype == object:
        return np.ascontiguousarray(series.to_numpy(), dtype=object)
    return np.ascontiguousarray(series.to_numpy(dtype=object, na_value=None),
                                dtype=object)


def _helper_parts(frame, planned):
    """The items of the episode objects for the helper, in the order the
    Python path writes them: each with its columns' cells and conversion."""
    parts = []
    multi = {}
    for column in planned:
        cells = (_whole_column(frame, column),
                 functools.partial(_convert, column=column))
        if not column.multi:
            parts.append((column.name, False, [cells]))
        elif column.name in multi:
            multi[column.name].append(cells)
        else:
            multi[column.name] = [cells]
            parts.append((column.name, True, multi[column.name]))
    return parts


def _helper_answers(helper, process, parts, size, rows, head, spell_ids,
                    offsets, threads):
    """The answers of a round's spells, built and grouped by the helper with
    the interpreter lock released; None when a cell needs the Python path,
    which then says what is wrong with it."""
    outcome, answers = helper.group_round(process, head, spell_ids, offsets,
                                          rows, size, parts, threads)
    if outcome == helper.REBUILD:
        return None
    if outcome == helper.NO_ANSWER:
        raise OrvaneError(NO_ANSWER)
    if outcome == helper.TOO_LONG:
        raise OrvaneError(TOO_LONG)
    return answers


def spell_key_texts(column):
    """Each row's spell key as the text its spell's "Id" is, or None for a
    row without a key. Keys are compared by that text, as the command line
    compares the bytes of a CSV cell: 1, 1.0 and "1" are one spell, "1";
    True ("True") and 1 are two. An empty text is no key, as a missing
    value is: each such row is a spell of its own."""
    kind = column.dtype.kind if isinstance(column.dtype, np.dtype) else "O"
    if kind in "iuf":
        rows, texts = _present_texts(column.to_numpy(), None)
        keys = np.full(len(column), None, dtype=object)
        keys[rows] = texts
        return keys
    keys = column.to_numpy(dtype=object, na_value=None)
    if pd.api.types.infer_dtype(keys, skipna=True) not in ("string", "empty"):
        keys = np.array([_key_text(v) for v in keys.tolist()] + [None],
                        dtype=object)[:-1]
    else:
        keys = keys.copy()
        keys[pd.isna(keys)] = None
    keys[keys == ""] = None
    return keys


def _key_text(value):
    if isinstance(value, (list, tuple, np.ndarray, pd.Series, dict, set)):
        raise ValueError(f"the spell key column holds {type(value).__name__} "
                         f"{value!r:.100}: a key is one value")
    return _text(value)


def _spell_ids(column):
    """Spell codes of a key column in first-appearance order of the key
    texts (spell_key_texts; -1: no key), and each spell's "Id" JSON text.
    Equal numbers have equal texts and distinct ones distinct texts, and
    texts are their own: only the other cells are made texts before the
    codes are counted."""
    kind = column.dtype.kind if isinstance(column.dtype, np.dtype) else "O"
    if kind in "iuf":
        codes, uniques = pd.factorize(column.to_numpy(), use_na_sentinel=True)
        texts = _present_texts(uniques, None)[1].tolist()
    else:
        keys = column.to_numpy(dtype=object, na_value=None)
        if pd.api.types.infer_dtype(keys, skipna=True) not in ("string", "empty"):
            keys = spell_key_texts(column)
        codes, uniques = pd.factorize(keys, use_na_sentinel=True)
        texts = uniques.tolist()
        if "" in texts:
            # The empty text is no key; its code is left unused.
            codes[codes == texts.index("")] = -1
    return codes, [_escape(t) for t in texts]


def _with_spells_alone(codes, ids):
    """The codes with each row of code -1 given a spell of its own, and the
    ids with None (no "Id") for each of them."""
    alone = codes < 0
    if alone.any():
        codes = codes.copy()
        codes[alone] = len(ids) + np.arange(int(alone.sum()))
        ids = ids + [None] * int(alone.sum())
    return codes, ids


class SpellKeyWarning(UserWarning):
    """Rows without a spell key (an empty text or a missing value), each
    grouped as a spell of its own without "Id"."""


def keyless_text(rows):
    what = "1 row has" if rows == 1 else f"{rows} rows have"
    return (f"{what} no spell key (an empty text or a missing value): each "
            "is grouped as a spell of its own, without \"Id\"")


def _objects(values):
    """A one-dimensional object array of `values`, lists staying elements."""
    array = np.empty(len(values), dtype=object)
    for i, value in enumerate(values):
        array[i] = value
    return array


def _answers(grouper, requests, pool, threads):
    if pool is None:
        return [grouper._answer(r) for r in requests]
    step = -(-len(requests) // threads)
    return [pool.submit(lambda part: list(map(grouper._answer, part)),
                        requests[i:i + step])
            for i in range(0, len(requests), step)]


def _collect(pending, out):
    answers = pending["answers"]
    if answers and isinstance(answers[0], concurrent.futures.Future):
        answers = [a for future in answers for a in future.result()]
    sizes = pending["sizes"]
    # One document of all the answers parses faster than each on its own.
    parsed = json.loads(b"[" + b",".join(answers) + b"]")
    episodes = []
    for answer, size in zip(parsed, sizes):
        found = answer.get("Episodes")
        if not isinstance(found, list) or len(found) != size:
            raise OrvaneError("the module answered a spell with another number "
                              "of episodes than it was sent")
        episodes.extend(found)
    for name in ("ServiceLine", "DominantServiceLine", "DominantNpoc", "Success"):
        out[name].extend(map(operator.methodcaller("get", name), episodes))
    for name in ("DominantServiceLine", "DominantNpoc", "Success"):
        spell = map(operator.methodcaller("get", name), parsed)
        out["Spell" + name].extend(np.repeat(_objects(list(spell)), sizes))
    errors = [e.get("Errors") or [] for e in episodes]
    spell_errors = [a.get("Errors") for a in parsed]
    if any(spell_errors):
        repeated = np.repeat(_objects(spell_errors), sizes).tolist()
        errors = [own + spell if spell else own
                  for own, spell in zip(errors, repeated)]
    out["Errors"].extend(errors)


def _request_bytes(text):
    try:
        return text.encode("utf-8")
    except UnicodeEncodeError as error:
        raise ValueError(f"the frame holds text that is not valid Unicode "
                         f"({error.object[error.start:error.end]!r} in "
                         f"{error.object[:200]!r})") from None


def _read_round(helper, answers, rows, offsets, size, outputs):
    """Puts a round's answers at their frame rows: the helper's way, else
    (an answer of a shape it does not take as it stands) the Python way."""
    if helper.read_round(answers, rows, offsets, size, outputs):
        return
    out = {name: [] for name in OUTPUT_COLUMNS}
    _collect({"answers": answers, "sizes": np.diff(offsets)}, out)
    for name, column in zip(OUTPUT_COLUMNS, outputs):
        column[rows] = np.array(out[name], dtype=bool) \
            if name in _FLAGS else _objects(out[name])


def _output_frame(columns, index):
    """The answer frame from each output column's cells in frame order.

    The module leaves a text out, or writes it empty, where there is none
    (an episode with no service line has "DominantServiceLine" "" and no
    "DominantNpoc"): both are pd.NA in a "string" column. A missing
    "ServiceLine" list (NAC answers have none) is None, the missing value
    of an object column that pandas keeps as it is (pd.concat turns a
    column of pd.NA into NaN). Every present value is the module's own,
    unchanged."""
    result = {}
    for name, cells in zip(OUTPUT_COLUMNS, columns):
        if name in _FLAGS:
            result[name] = np.asarray(cells, dtype=bool)
            continue
        if name in _TEXTS:
            # Texts and None only: numpy makes the array at C speed.
            cells = np.asarray(cells, dtype=object)
            cells[cells == ""] = None
            result[name] = pd.array(cells, dtype="string")
        else:
            # Lists as cells, which pandas keeps as they are.
            result[name] = cells
    return pd.DataFrame(result, index=index, columns=OUTPUT_COLUMNS)


def empty_answers(index):
    """The answer frame of no rows, with group_frame's columns and dtypes,
    under an empty index of `index`'s kind."""
    return _output_frame([np.zeros(0, dtype=bool) if name in _FLAGS
                          else np.empty(0, dtype=object)
                          for name in OUTPUT_COLUMNS], index[:0])


def _group_with_helper(helper, process, grouper, frame, planned, order, bounds,
                       sorted_codes, ids, head, threads, report):
    """group_frame's rounds through the helper: it builds the requests,
    groups them on `threads` threads and puts each episode's answer at its
    frame row. A round it cannot build or read as it stands goes the Python
    way, which answers (or refuses) it exactly as without the helper."""
    size = len(frame)
    parts = _helper_parts(frame, planned)
    outputs = tuple(np.zeros(size, dtype=bool) if name in _FLAGS
                    else np.full(size, None, dtype=object)
                    for name in OUTPUT_COLUMNS)
    pending = None
    collecting = gc.isenabled()
    gc.disable()
    try:
        for first in range(0, len(bounds) - 1, _ROUND):
            last = min(first + _ROUND, len(bounds) - 1)
            rows = np.ascontiguousarray(order[bounds[first]:bounds[last]],
                                        dtype=np.int64)
            offsets = (bounds[first:last + 1] - bounds[first]).astype(np.int64)
            spell_ids = [ids[sorted_codes[bounds[spell]]]
                         for spell in range(first, last)]
            answers = _helper_answers(helper, process, parts, size, rows, head,
                                      spell_ids, offsets, threads)
            if answers is None:
                answers = _answers(grouper, _round_requests(
                    frame, planned, rows, head, spell_ids, offsets.tolist()),
                    None, 1)
            # Read a round once the next is built, as the Python path does,
            # so that either way the same error is raised first.
            if pending is not None:
                _read_round(helper, *pending, size, outputs)
                report(len(pending[1]))
            pending = answers, rows, offsets
        if pending is not None:
            _read_round(helper, *pending, size, outputs)
            report(len(pending[1]))
    finally:
        if collecting:
            gc.enable()
    return _output_frame(outputs, frame.index)


def kept_positions(labels, keep):
    """The positions of the input columns `keep` carries into the answer
    frame: all of them for True, none for None or False, else those of the
    label or list of labels given, in that order. A label the frame lacks,
    or one an answer column has, is refused: the answer frame would hold two
    columns of one name."""
    if keep is None or keep is False:
        return []
    labels = list(labels)
    if keep is True:
        positions = list(range(len(labels)))
    else:
        wanted = [keep] if isinstance(keep, str) or not _is_list_like(keep) \
            else list(keep)
        positions = []
        for label in wanted:
            found = [i for i, own in enumerate(labels) if own == label]
            if not found:
                # Case aside, as "id" is near "Id".
                folded = {str(own).casefold(): own for own in labels}
                near = difflib.get_close_matches(str(label).casefold(),
                                                 list(folded), n=1)
                hint = f"; did you mean {folded[near[0]]!r}?" if near else ""
                raise ValueError(f"keep= names {label!r}, which the frame "
                                 f"does not have{hint}")
            positions += found
    for position in positions:
        if labels[position] in OUTPUT_COLUMNS:
            raise ValueError(
                f"keep= would carry the input column {labels[position]!r} "
                "beside the answer's column of that name; rename it, or name "
                "the columns to keep (keep=[...]) without it")
    return positions


def _is_list_like(value):
    return pd.api.types.is_list_like(value) and not isinstance(value, dict)


def beside(df, positions, out):
    """The input columns at `positions`, then the answers, row by row: the
    i-th answer beside the i-th input row whatever the index holds
    (duplicate labels, an index restarting in each partition), under the
    input's index."""
    # Both are frames of our own, whose indexes may be set in place; the
    # concatenation copies, so that nothing is shared with the caller's.
    kept = df.iloc[:, positions]
    kept.index = out.index = pd.RangeIndex(len(df))
    whole = pd.concat([kept, out], axis=1)
    whole.index = df.index
    return whole


def progress_reporter(progress, total):
    """A function to call with each count of newly grouped episodes, and
    one to call when the run ends, for `progress` as group_frame takes it:
    None, a function of the number of episodes grouped so far, or True for
    a tqdm bar of `total` episodes (tqdm is optional: asked for and not
    installed, it is an ImportError before anything is grouped)."""
    if progress is None or progress is False:
        return (lambda count: None), (lambda: None)
    if progress is True:
        try:
            from tqdm.auto import tqdm
        except ImportError as missing:
            raise ImportError(
                "progress=True shows a tqdm bar, and tqdm is not installed "
                f"({missing}; Debian: python3-tqdm); pass progress= a function "
                "of the episodes grouped so far instead") from None
        bar = tqdm(total=total, unit="episode")
        return bar.update, bar.close
    if not callable(progress):
        raise TypeError("progress= takes a function of the number of episodes "
                        f"grouped so far, or True for a tqdm bar, not "
                        f"{type(progress).__name__}")
    done = 0

    def report(count):
        nonlocal done
        done += count
        progress(done)
    return report, (lambda: None)


def group_frame(df, reference=None, mode="APC", spell_key="SpellId",
                columns=None, *, grouper=None, module=None, threads=None,
                keep=None, progress=None, accept_header_mismatch=False,
                normalise_codes=False, accept_damaged_reference=False):
    """Groups a frame of episodes, one row per episode.

    The rows sharing a value of `spell_key` form one spell, in row order,
    wherever they stand; the key becomes the spell's "Id" and is not sent as
    an episode item. A row without a key is a spell of its own without "Id".
    Every other column is an item named by its label, or by `columns`: a
    dict of FROM to TO rules (None or "" leaving a column out, FROM ending
    in NN naming a numbered family) or the path of a mapping file, read as
    the CSV host reads `--columns` (docs/cli.md). Names and rules match
    with case aside when only one does. The columns are read with the CSV
    host's conventions: `Diagnosis_1`, `Diagnosis_2`, ... (or a
    column named like a multi-valued field) add values to the multi-valued
    item by their numbers (the item's own name first), wherever the columns
    stand; a cell may also hold a list of values. Numbers are sent as
    text ("54", not "54.0"), missing values (None, NaN, NA) are left out;
    an empty text is sent as it is in a single-valued item and left out of
    a multi-valued one (unless it stands in a list).

    Returns a frame with the input's index, one row per input row in the
    same order, and the columns OUTPUT_COLUMNS: the episode's
    "ServiceLine" (a list; pd.NA where the answer has none),
    "DominantServiceLine", "DominantNpoc" ("string" columns, pd.NA where
    there is none) and "Success" (bool), the spell's "DominantServiceLine",
    "DominantNpoc" and "Success", and "Errors": the episode's errors
    followed by its spell's, each a dict with the answer's keys.

    `keep` puts input columns before the answers, row beside row: True for
    all of them, or a label or list of labels. That is the merge that
    cannot multiply rows; `df.join(out)` matches index labels, and
    duplicate labels (or an index that restarts, as in each file read by
    dd.read_csv) give more rows than episodes.

    The header is checked against the mode as the CSV host checks it: a
    column or family that looks like a field no column supplies, or a
    required field without a column, raises HeaderMismatchError (a
    ValueError) whose text is the command line's lines, the last naming
    the fix; `accept_header_mismatch=True` groups all the same, with the
    lines as a warning. Columns that resemble no field are named in a
    HeaderWarning; they are sent, and the module ignores them.

    `normalise_codes=True` does what `--normalise-codes` does: the values
    of the mode's fields lose their leading and trailing spaces and tabs,
    and those of fields the schema marks "uppercase" have their ASCII
    letters upper-cased. Without it, when invalid values would validate
    normalised, a NormalisableWarning says how many (measured by grouping
    those spells again, normalised).

    `reference` is the reference folder (or pass a prepared `grouper`); a
    folder the command line's check refuses raises DamagedReferenceError
    unless `accept_damaged_reference=True` (see Grouper).
    `threads` (default: the number of cores, as `orvane group` uses) runs
    the module's calls on that many threads. With the compiled helper
    (docs/python.md) they run with the interpreter lock released while the
    lock's holder waits; without it, while the next round of requests is
    built, which pays only where grouping a spell costs more than building
    its request (large reference tables). The answers are the same with the
    helper and without it, and for any `threads`.

    `progress` is called with the number of episodes grouped so far as
    each round of spells is done; True shows a tqdm bar instead, where
    tqdm is installed. An exception it raises stops the run.
    """
    if grouper is None:
        if reference is None:
            raise ValueError("group_frame needs reference= (or grouper=)")
        grouper = Grouper(reference, module=module,
                          accept_damaged_reference=accept_damaged_reference)
    if not isinstance(df, pd.DataFrame):
        raise TypeError(f"group_frame takes a pandas DataFrame, not {type(df).__name__}")
    if mode not in grouper.modes:
        raise ValueError(f"mode {mode!r} is not one the module offers: "
                         f"{', '.join(grouper.modes) or 'none'}")
    threads = thread_count(threads)
    fields = ModeFields(grouper.schema, mode)
    key, planned, plan = plan_frame(list(df.columns), spell_key, columns, fields,
                                    accept_header_mismatch)
    if plan.lines:
        warnings.warn(HeaderWarning("\n".join(plan.lines)), stacklevel=2)
    positions = kept_positions(df.columns, keep)
    report, finish = progress_reporter(progress, len(df))
    try:
        out = _group_checked(df, grouper, mode, key, planned, fields, threads,
                             normalise_codes, warn=True, report=report)
    finally:
        finish()
    # The input's own cells, not the normalised ones, go beside the answers.
    return beside(df, positions, out) if positions else out


class HeaderWarning(UserWarning):
    """What the header check says of a frame it lets through: the columns
    that resemble no field, or (accepted) the mismatch."""


class NormalisableWarning(UserWarning):
    """Invalid values that normalise_codes=True would mend, counted."""


def _group_checked(df, grouper, mode, key, planned, fields, threads,
                   normalise_codes, warn=False, mended=None, report=None,
                   keyless=None):
    """Groups a planned frame; without normalise_codes, counts what it
    would mend (into `mended`, {key: [episodes, mended]}) and, with `warn`,
    says so, as it says how many rows have no key (else counted into the
    list `keyless`). `report` hears of the episodes grouped, round by
    round."""
    if normalise_codes:
        df = normalised_frame(df, planned, fields)
    counted = [] if keyless is None else keyless
    out = _group_planned(df, grouper, mode, key, planned, threads, report,
                         counted)
    if warn and keyless is None and counted[0]:
        warnings.warn(SpellKeyWarning(keyless_text(counted[0])), stacklevel=3)
    if not normalise_codes:
        counts = _normalisable(df, out, grouper, mode, key, planned, fields,
                               threads)
        if mended is not None:
            for name, (episodes, mendable) in counts.items():
                total = mended.setdefault(name, [0, 0])
                total[0] += episodes
                total[1] += mendable
        if warn and counts:
            warnings.warn(NormalisableWarning(normalisable_text(counts)),
                          stacklevel=3)
    return out


def _ignore_progress(count):
    pass


def _group_planned(df, grouper, mode, key, planned, threads, report=None,
                   keyless=None):
    """The answer frame of a frame whose columns are planned; `keyless`,
    a list, is given the count of rows without a key."""
    if report is None:
        report = _ignore_progress
    codes, ids = _spell_ids(df.iloc[:, key])
    if keyless is not None:
        keyless.append(int(np.count_nonzero(codes < 0)))
    codes, ids = _with_spells_alone(codes, ids)
    order = np.argsort(codes, kind="stable")
    sorted_codes = codes[order]
    starts = np.flatnonzero(np.r_[True, sorted_codes[1:] != sorted_codes[:-1]]) \
        if len(order) else np.zeros(0, dtype=np.int64)
    bounds = np.r_[starts, len(order)]
    head = '{"Group":' + _escape(mode) + ',"Spell":{'

    if _helper is None:
        helper_loading.warn_if_missing(stacklevel=4)
    process = None if _helper is None else _process_address(grouper)
    if process is not None:
        return _group_with_helper(_helper, process, grouper, df, planned, order,
                                  bounds, sorted_codes, ids, head, threads,
                                  report)

    out = {name: [] for name in OUTPUT_COLUMNS}
    pool = concurrent.futures.ThreadPoolExecutor(threads) if threads > 1 else None
    pending = None
    # Millions of answer lists and dicts, none in a cycle: the collector's
    # passes over them would cost a fifth of the time.
    collecting = gc.isenabled()
    gc.disable()
    try:
        for first in range(0, len(starts), _ROUND):
            last = min(first + _ROUND, len(starts))
            rows = order[bounds[first]:bounds[last]]
            sizes = np.diff(bounds[first:last + 1])
            offsets = (bounds[first:last + 1] - bounds[first]).tolist()
            spell_ids = [ids[sorted_codes[bounds[spell]]]
                         for spell in range(first, last)]
            requests = _round_requests(df, planned, rows, head, spell_ids,
                                       offsets)
            answers = _answers(grouper, requests, pool, threads)
            if pending is not None:
                _collect(pending, out)
                report(int(pending["sizes"].sum()))
            pending = {"answers": answers, "sizes": sizes}
        if pending is not None:
            _collect(pending, out)
            report(int(pending["sizes"].sum()))
    finally:
        if collecting:
            gc.enable()
        if pool is not None:
            pool.shutdown(cancel_futures=True)

    # Back from spell order to the frame's row order.
    inverse = np.empty(len(order), dtype=np.int64)
    inverse[order] = np.arange(len(order))
    back = inverse.tolist()
    return _output_frame([list(map(out[name].__getitem__, back))
                          for name in OUTPUT_COLUMNS], df.index)


_ASCII_UPPER = str.maketrans("abcdefghijklmnopqrstuvwxyz", "ABCDEFGHIJKLMNOPQRSTUVWXYZ")
_LISTS = (list, tuple, np.ndarray)


def _normalised_text(value, upper):
    if not isinstance(value, str):
        return value
    value = value.strip(" \t")
    return value.translate(_ASCII_UPPER) if upper else value


_UPPER_BYTES = bytes.maketrans(b"abcdefghijklmnopqrstuvwxyz", b"ABCDEFGHIJKLMNOPQRSTUVWXYZ")


def _normalised_texts(texts, upper):
    """A list of texts normalised. Joined by NULs, a column is looked at
    for blanks and upper-cased by one byte translation, many times faster
    than a call per text; a text holding a NUL goes one by one."""
    if not texts:
        return texts
    joined = "\0".join(texts)
    if joined.count("\0") != len(texts) - 1:
        return [_normalised_text(t, upper) for t in texts]
    if " " in joined or "\t" in joined:
        texts = [t.strip(" \t") for t in texts]
        joined = "\0".join(texts)
    if upper:
        # ASCII letters only: in UTF-8 every byte of another letter is 0x80
        # or more, which the table leaves alone.
        raised = joined.encode("utf-8", "surrogatepass").translate(
            _UPPER_BYTES).decode("utf-8", "surrogatepass")
        if raised != joined:
            texts = raised.split("\0")
    return texts


def _normalised_series(series, upper):
    """A column's texts without leading and trailing spaces and tabs, and
    with `upper` their ASCII letters upper-cased, as --normalise-codes
    does; other values (numbers, missing ones) as they are; a list cell's
    texts each so. The series itself when it holds no text."""
    if isinstance(series.dtype, np.dtype) and series.dtype.kind != "O":
        return series
    values = series.to_numpy(dtype=object, na_value=None)
    texts = np.fromiter((isinstance(v, str) for v in values.tolist()), dtype=bool,
                        count=len(values))
    result = values.copy()
    if texts.any():
        result[texts] = _normalised_texts(values[texts].tolist(), upper)
    for i in np.flatnonzero(~texts).tolist():
        if isinstance(values[i], _LISTS):
            result[i] = [_normalised_text(v, upper) for v in values[i]]
    return pd.Series(result, index=series.index, name=series.name)


def normalised_frame(df, planned, fields):
    """`df` with the columns read as the mode's fields ("Id" aside)
    normalised as --normalise-codes normalises them: a shallow copy, or
    `df` itself when no column is one."""
    changed = {}
    for column in planned:
        if column.name in fields.upper:
            changed[column.position] = _normalised_series(
                df.iloc[:, column.position], fields.upper[column.name])
    if not changed:
        return df
    out = df.copy(deep=False)
    for position, values in changed.items():
        out.isetitem(position, values.to_numpy(dtype=object)
                     if values.dtype == object else values)
    return out


def _error_keys(errors):
    keys = []
    for error in errors or []:
        key = f"{error.get('Field', '')}: {error.get('Message', '')}"
        if key not in keys:
            keys.append(key)
    return keys


_INVALID = ": is invalid"


def _normalisable(df, out, grouper, mode, key, planned, fields, threads):
    """{"Field: is invalid": (episodes with it, episodes normalise_codes
    would mend)} for the fields it would mend: the spells with invalid
    values that normalising changes are grouped again, normalised, and the
    errors that go away are counted, as the command line counts them."""
    errors = out["Errors"].tolist()
    invalid = np.array([any(e.get("Message") == "is invalid" for e in row or [])
                        for row in errors], dtype=bool)
    if not invalid.any():
        return {}
    # Normalising is a cell's own affair: only the rows with an invalid
    # value, then only the spells found to change, are normalised, not the
    # whole frame (which took four fifths of a run).
    suspects = np.flatnonzero(invalid)
    before_frame = df.iloc[suspects]
    normalised = normalised_frame(before_frame, planned, fields)
    if normalised is before_frame:
        return {}
    changed = np.zeros(len(suspects), dtype=bool)
    for column in planned:
        if column.name in fields.upper:
            before = before_frame.iloc[:, column.position].to_numpy(dtype=object)
            after = normalised.iloc[:, column.position].to_numpy(dtype=object)
            changed |= np.array([a is not b and not (isinstance(a, str) and a == b)
                                 for a, b in zip(before.tolist(), after.tolist())],
                                dtype=bool)
    keys = pd.Series(spell_key_texts(df.iloc[:, key]), dtype=object)
    wanted = np.zeros(len(df), dtype=bool)
    wanted[suspects[changed]] = True
    spells = set(keys[wanted & keys.notna().to_numpy()].tolist())
    rows = np.flatnonzero((keys.isin(spells) & keys.notna()).to_numpy() |
                          (wanted & keys.isna().to_numpy()))
    counts = {}
    for row in np.flatnonzero(invalid).tolist():
        for name in _error_keys(errors[row]):
            if name.endswith(_INVALID):
                counts.setdefault(name, [0, 0])[0] += 1
    if len(rows):
        again = _group_planned(normalised_frame(df.iloc[rows], planned, fields),
                               grouper, mode, key, planned, threads)["Errors"].tolist()
        for row, after in zip(rows.tolist(), again):
            still = set(_error_keys(after))
            for name in _error_keys(errors[row]):
                if name.endswith(_INVALID) and name not in still:
                    counts[name][1] += 1
    return {name: tuple(c) for name, c in counts.items() if c[1]}


def normalisable_text(counts):
    """The lines that say what normalise_codes=True would mend."""
    order = sorted(counts.items(), key=lambda item: (-item[1][1], item[0]))
    return "\n".join(
        f'{episodes} episodes have an invalid "{name[:-len(_INVALID)]}"; '
        f"{mended} of them would validate with normalise_codes=True "
        "(--normalise-codes)"
        for name, (episodes, mended) in order)
