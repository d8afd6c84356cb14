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
"""

import threading

import dask
import dask.dataframe as dd
import numpy as np
import pandas as pd

from orvane.columns import ColumnMapping, HeaderMismatchError, check_header
from orvane.frame import OUTPUT_COLUMNS, _AnyMode, _mapping_for
from orvane.frame import group_frame as _group_pandas
from orvane.grouper import Grouper, reference_folder

# Tags the rows of straddling spells carry while they travel; the frame's
# own columns cannot be named so.
_PART = "\0orvane-partition"
_ROW = "\0orvane-row"
_LABEL = "\0orvane-index"

_groupers = {}
_groupers_lock = threading.Lock()


def _grouper(folder, module):
    """This process's Grouper for `folder`, prepared on first use."""
    with _groupers_lock:
        grouper = _groupers.get((folder, module))
        if grouper is None:
            grouper = _groupers[(folder, module)] = Grouper(folder, module=module)
        return grouper


def _answers_meta(index):
    columns = {name: pd.Series([], dtype=object) for name in OUTPUT_COLUMNS}
    columns["Success"] = pd.Series([], dtype=bool)
    columns["SpellSuccess"] = pd.Series([], dtype=bool)
    return pd.DataFrame(columns, index=index[:0])


def _group_part(part, folder, module, options):
    return _group_pandas(part, grouper=_grouper(folder, module), **options)


def _group_untagged(part, folder, module, options):
    """Grouped as _group_part, the travel tags not sent as items."""
    columns = ColumnMapping()
    columns.add_all(options["columns"])
    columns.add(_PART + "=")
    columns.add(_ROW + "=")
    untagged = dict(options, columns=columns)
    return _group_part(part, folder, module, untagged)


def _keys_of(keys, partition_info=None):
    distinct = keys.dropna().drop_duplicates()
    return pd.DataFrame({"key": distinct.to_numpy(dtype=object),
                         "part": partition_info["number"]})


def _tagged(part, partition_info=None):
    part = part.copy()
    part[_PART] = partition_info["number"]
    part[_ROW] = np.arange(len(part))
    return part


def _group_gathered(part, folder, module, options):
    """Rows of whole spells in any order, with their tags: grouped in frame
    order, answers keeping the tags and the row's index label."""
    part = part.sort_values([_PART, _ROW], kind="stable")
    answers = _group_untagged(part, folder, module, options)
    answers[_LABEL] = part.index.to_numpy(dtype=object)
    answers[_PART] = part[_PART].to_numpy()
    answers[_ROW] = part[_ROW].to_numpy()
    return answers.reset_index(drop=True)


def _merged(staying, moved, meta_index):
    """A partition's answers in its row order: those grouped in place (with
    their row tags) and those of its rows that were gathered elsewhere."""
    moved = moved.reset_index(drop=True)
    index = pd.Index(moved.pop(_LABEL).tolist(), dtype=meta_index.dtype) \
        if len(moved) else meta_index[:0]
    moved.index = index
    moved = moved.drop(columns=[_PART])
    whole = pd.concat([staying, moved]) if len(moved) else staying
    return whole.sort_values(_ROW, kind="stable")[OUTPUT_COLUMNS]


def _group_staying(part, folder, module, options):
    answers = _group_untagged(part, folder, module, options)
    answers[_ROW] = part[_ROW].to_numpy()
    return answers


def straddling_keys(ddf, spell_key="SpellId"):
    """The spell keys found in more than one partition of `ddf` (computed)."""
    pairs = ddf[spell_key].map_partitions(
        _keys_of, meta=pd.DataFrame({"key": pd.Series([], dtype=object),
                                     "part": pd.Series([], dtype=np.int64)}))
    counts = pairs.groupby("key")["part"].count()
    return counts[counts > 1].index.compute().tolist()


def group_frame(ddf, reference, mode="APC", spell_key="SpellId", columns=None,
                *, module=None, threads=1, accept_header_mismatch=False,
                normalise_codes=False):
    """orvane.group_frame on a Dask frame of episodes: the same arguments,
    the same answers, one partition of answers per partition of `ddf`, each
    with its rows' index labels in its rows' order.

    `reference` (and `module`, if given) are paths as the workers see them:
    on a cluster of several machines, each needs the module and the
    reference folder at those paths. Nothing is prepared on the client, so
    the header is checked against the mode where the partitions are
    grouped (HeaderMismatchError, as group_frame raises it); a frame
    without the key column is refused here.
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
    label = labels[key]
    folder = reference_folder(reference)
    options = {"mode": mode, "spell_key": str(label), "columns": mapping,
               "threads": threads, "accept_header_mismatch": accept_header_mismatch,
               "normalise_codes": normalise_codes}
    meta = _answers_meta(ddf._meta.index)

    straddling = straddling_keys(ddf, label)
    if not straddling:
        return ddf.map_partitions(_group_part, folder, module, options, meta=meta)

    tagged = ddf.map_partitions(_tagged, meta=ddf._meta.assign(
        **{_PART: pd.Series([], dtype=np.int64), _ROW: pd.Series([], dtype=np.int64)}))
    moving = tagged[label].isin(straddling)
    staying = tagged[~moving].map_partitions(
        _group_staying, folder, module, options,
        meta=meta.assign(**{_ROW: pd.Series([], dtype=np.int64)}))
    gathered_meta = meta.reset_index(drop=True).assign(
        **{_LABEL: pd.Series([], dtype=object),
           _PART: pd.Series([], dtype=np.int64),
           _ROW: pd.Series([], dtype=np.int64)})
    gathered = tagged[moving].shuffle(label).map_partitions(
        _group_gathered, folder, module, options, meta=gathered_meta)
    count = ddf.npartitions
    # Partition i of the returned answers holds exactly partition number i.
    returned = gathered.set_index(_PART, drop=False,
                                  divisions=list(range(count)) + [count])
    merge = dask.delayed(_merged)
    parts = [merge(s, r, meta.index)
             for s, r in zip(staying.to_delayed(), returned.to_delayed())]
    return dd.from_delayed(parts, meta=meta, divisions=ddf.divisions)
