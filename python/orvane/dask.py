"""Grouping a Dask frame of episodes on a cluster.

Each worker process prepares the module once (the first partition it groups
does it) and groups whole spells with orvane.group_frame, partition by
partition. A spell whose rows lie in several partitions is gathered first:

1. the key column is read once to find the keys found in more than one
   partition (each partition's distinct keys, counted over the frame);
2. only the rows of those spells are shuffled by key, so that each spell
   lies in one partition, where they are put back in frame order and
   grouped;
3. their answers are shuffled once more, back to the partitions their rows
   came from, and merged there in row order.

When no spell straddles, nothing moves and each partition is grouped where
it lies. A frame that is not ordered by spell makes nearly every spell of
several episodes straddle, and then nearly the whole frame crosses the
network twice: order extracts by spell where that is cheap.

Nothing is read or grouped until the answers are computed: the count of
keys is part of the one lazy graph, so each partition read is held until
every partition's keys are counted, unless the caller hands over the keys
counted beforehand (straddling=).
"""

import threading

import dask
import dask.dataframe as dd
import numpy as np
import pandas as pd

from orvane.columns import HeaderMismatchError, check_header
from orvane.frame import (_AnyMode, _mapping_for, empty_answers, kept_positions,
                          spell_key_texts)
from orvane.frame import group_frame as _group_pandas
from orvane.grouper import Grouper, reference_folder

# Tags the rows of straddling spells carry while they travel; the frame's
# own columns cannot be named so.
_PART = "\0orvane-partition"
_ROW = "\0orvane-row"
_LABEL = "\0orvane-index"
# The spell key's text, which the straddling rows are shuffled by: keys
# are compared by their text (orvane.frame.spell_key_texts), so 1 and "1",
# which hash apart, must travel together.
_KEY = "\0orvane-key"

_groupers = {}
_groupers_lock = threading.Lock()


def _grouper(folder, module, accept_damaged_reference):
    """This process's Grouper for `folder`, prepared on first use and again
    once the folder's files have changed."""
    key = (folder, module, accept_damaged_reference)
    with _groupers_lock:
        grouper = _groupers.get(key)
        if grouper is None or not grouper.is_current():
            # Dropped first, so that its copy of the module is free to be
            # prepared with the new files.
            grouper = None
            _groupers.pop(key, None)
            grouper = _groupers[key] = Grouper(
                folder, module=module,
                accept_damaged_reference=accept_damaged_reference)
        return grouper


def _answers_meta(meta, keep):
    """The empty frame of the answers: the kept input columns, then the
    answer columns with group_frame's dtypes."""
    answers = empty_answers(meta.index)
    positions = kept_positions(meta.columns, keep)
    if not positions:
        return answers
    kept = meta.iloc[:0, positions]
    return pd.concat([kept, answers], axis=1)


def _group_part(part, folder, module, options):
    options = dict(options)
    accept = options.pop("accept_damaged_reference")
    return _group_pandas(part, grouper=_grouper(folder, module, accept), **options)


def _keys_of(keys, partition_info=None):
    # Rows without a key are spells of their own, which never straddle.
    distinct = pd.Series(spell_key_texts(keys), dtype=object).dropna() \
        .drop_duplicates()
    return pd.DataFrame({"key": distinct.to_numpy(dtype=object),
                         "part": partition_info["number"]})


def _straddling(ddf, spell_key):
    """The keys found in more than one partition (a Dask Index)."""
    pairs = ddf[spell_key].map_partitions(
        _keys_of, meta=pd.DataFrame({"key": pd.Series([], dtype=object),
                                     "part": pd.Series([], dtype=np.int64)}))
    counts = pairs.groupby("key")["part"].count()
    return counts[counts > 1].index


def _index_of(keys):
    return pd.Index(keys, dtype=object)


def _crossing(part, spell_key, keys):
    texts = spell_key_texts(part[spell_key])
    return texts, pd.Series(texts, dtype=object).isin(keys).to_numpy()


def _staying(part, spell_key, keys, folder, module, options):
    """The answers of a partition's rows whose spells lie wholly in it, each
    with its row's place in the partition."""
    rows = np.flatnonzero(~_crossing(part, spell_key, keys)[1])
    answers = _group_part(part if len(rows) == len(part) else part.iloc[rows],
                          folder, module, options)
    answers[_ROW] = rows
    return answers


def _moving(part, spell_key, keys, partition_info=None):
    """A partition's rows of spells that straddle, tagged with where they
    stand, to be gathered with the rest of their spells."""
    texts, crossing = _crossing(part, spell_key, keys)
    rows = np.flatnonzero(crossing)
    moving = part.iloc[rows].copy()
    moving[_PART] = partition_info["number"]
    moving[_ROW] = rows
    moving[_KEY] = texts[rows]
    return moving


def _group_gathered(part, folder, module, options):
    """Rows of whole spells in any order, with their tags: grouped in frame
    order, answers keeping the tags and the row's index label."""
    part = part.sort_values([_PART, _ROW], kind="stable")
    answers = _group_part(part.drop(columns=[_PART, _ROW, _KEY]), folder,
                          module, options)
    answers[_LABEL] = part.index.to_numpy(dtype=object)
    answers[_PART] = part[_PART].to_numpy()
    answers[_ROW] = part[_ROW].to_numpy()
    return answers.reset_index(drop=True)


def _merged(staying, moved, meta):
    """A partition's answers in its row order: those grouped in place (with
    their row tags) and those of its rows that were gathered elsewhere."""
    moved = moved.reset_index(drop=True)
    index = pd.Index(moved.pop(_LABEL).tolist(), dtype=meta.index.dtype) \
        if len(moved) else meta.index[:0]
    moved.index = index
    moved = moved.drop(columns=[_PART])
    whole = pd.concat([staying, moved]) if len(moved) else staying
    return whole.sort_values(_ROW, kind="stable").drop(columns=[_ROW])


def straddling_keys(ddf, spell_key="SpellId"):
    """The spell keys found in more than one partition of `ddf` (computed)."""
    return _straddling(ddf, spell_key).compute().tolist()


def group_frame(ddf, reference, mode="APC", spell_key="SpellId", columns=None,
                *, module=None, threads=1, keep=None, straddling=None,
                accept_header_mismatch=False, normalise_codes=False,
                accept_damaged_reference=False):
    """orvane.group_frame on a Dask frame of episodes: the same arguments,
    the same answers, one partition of answers per partition of `ddf`, each
    with its rows' index labels in its rows' order. Nothing is computed
    until the answers are.

    `keep` puts input columns before the answers, row beside row, as
    orvane.group_frame's does: the merge that stays right when each
    partition's index restarts at 0 (dd.read_csv over several files), where
    `ddf.join(answers)` matches every row 0 with every other.

    `threads` is each partition's: a cluster's parallelism comes from its
    worker processes, so the default is 1.

    `straddling` is None (the keys found in more than one partition are
    counted in the graph, and each partition waits in memory until all are
    counted) or those keys as already known: straddling_keys(ddf), or []
    for a frame cut between spells. Keys found in more than one partition
    and not given would have their spells grouped in pieces.

    `reference` (and `module`, if given) are paths as the workers see them:
    on a cluster of several machines, each needs the module and the
    reference folder at those paths. Nothing is prepared on the client, so
    the header is checked against the mode where the partitions are
    grouped (HeaderMismatchError, as group_frame raises it), and so is the
    reference folder (DamagedReferenceError, unless
    `accept_damaged_reference=True`); a frame without the key column is
    refused here. A worker whose folder's files change prepares again.
    """
    if not isinstance(ddf, dd.DataFrame):
        raise TypeError(f"orvane.dask.group_frame takes a Dask DataFrame, not "
                        f"{type(ddf).__name__}")
    labels = list(ddf.columns)
    mapping = _mapping_for(columns, labels)
    plan = check_header([str(label) for label in labels], mapping, spell_key,
                        _AnyMode(set(), set()), shipped=[])
    key = next((c.position for c in plan.columns if c.role == "Key"), None)
    if plan.error is not None or key is None:
        raise HeaderMismatchError(plan.lines[:1])
    spell_key = labels[key]
    folder = reference_folder(reference)
    options = {"mode": mode, "spell_key": str(spell_key), "columns": mapping,
               "threads": threads, "keep": keep,
               "accept_header_mismatch": accept_header_mismatch,
               "normalise_codes": normalise_codes,
               "accept_damaged_reference": accept_damaged_reference}
    meta = _answers_meta(ddf._meta, keep)

    # Either way one object in the graph (a pandas Index) that every
    # partition's tasks read, not a frame to be aligned with the partitions.
    if straddling is None:
        keys = dask.delayed(_index_of)(_straddling(ddf, spell_key))
    else:
        given = _index_of(list(straddling))
        if not len(given):
            return ddf.map_partitions(_group_part, folder, module, options,
                                      meta=meta)
        keys = dask.delayed(given, traverse=False)
    staying = ddf.map_partitions(
        _staying, spell_key, keys, folder, module, options,
        meta=meta.assign(**{_ROW: pd.Series([], dtype=np.int64)}))
    moving = ddf.map_partitions(
        _moving, spell_key, keys, meta=ddf._meta.assign(
            **{_PART: pd.Series([], dtype=np.int64),
               _ROW: pd.Series([], dtype=np.int64),
               _KEY: pd.Series([], dtype=object)}))
    gathered_meta = meta.reset_index(drop=True).assign(
        **{_LABEL: pd.Series([], dtype=object),
           _PART: pd.Series([], dtype=np.int64),
           _ROW: pd.Series([], dtype=np.int64)})
    gathered = moving.shuffle(_KEY).map_partitions(
        _group_gathered, folder, module, options, meta=gathered_meta)
    count = ddf.npartitions
    # Partition i of the returned answers holds exactly partition number i.
    returned = gathered.set_index(_PART, drop=False,
                                  divisions=list(range(count)) + [count])
    merge = dask.delayed(_merged)
    parts = [merge(s, r, meta)
             for s, r in zip(staying.to_delayed(), returned.to_delayed())]
    return dd.from_delayed(parts, meta=meta, divisions=ddf.divisions)
