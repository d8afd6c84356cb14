import dask.dataframe as dd
import numpy as np
import pandas as pd
import pytest
from distributed import Client, LocalCluster

import orvane
import orvane.dask

from frames import KEY
from test_frame import example_frame


@pytest.fixture(scope="module")
def client():
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                      dashboard_address=":0") as cluster, Client(cluster) as client:
        client.wait_for_workers(2)
        yield client


def partitioned(frame, shape):
    """Four partitions: of interleaved spells (most straddle), of adjacent
    spells cut by row count (a few straddle), or cut between spells."""
    if shape == "interleaved":
        return dd.from_pandas(frame, npartitions=4, sort=False)
    frame = frame.sort_values(KEY, kind="stable")
    if shape == "adjacent":
        return dd.from_pandas(frame, npartitions=4, sort=False)
    keys = frame[KEY].unique()
    pieces = [frame[frame[KEY].isin(part)] for part in np.array_split(keys, 4)]
    return dd.concat([dd.from_pandas(p, npartitions=1, sort=False) for p in pieces])


@pytest.mark.parametrize("name, mode", [("apc", "APC"), ("nac", "NAC")])
@pytest.mark.parametrize("shape, straddle", [
    ("interleaved", range(4, 100)), ("adjacent", range(1, 4)), ("cut", [0])])
def test_a_cluster_answers_as_one_process(client, grouper, module_path, name,
                                          mode, shape, straddle):
    frame, _, _ = example_frame(grouper, name, seed=3)
    ddf = partitioned(frame, shape)
    frame = ddf.compute()
    expected = orvane.group_frame(frame, grouper=grouper, mode=mode, spell_key=KEY)
    if name == "apc":
        assert len(orvane.dask.straddling_keys(ddf, KEY)) in straddle

    out = orvane.dask.group_frame(ddf, reference=grouper.folder, mode=mode,
                                  spell_key=KEY, module=module_path)
    assert out.npartitions == ddf.npartitions
    parts = client.compute(out.to_delayed(), sync=True)
    inputs = client.compute(ddf.to_delayed(), sync=True)
    for part, source in zip(parts, inputs):
        assert part.index.equals(source.index)
    whole = pd.concat(parts)
    assert whole.equals(expected)
    # Every worker prepared the module for itself.
    workers = client.run(lambda: sorted(
        f for (f, _) in __import__("orvane.dask").dask._groupers))
    assert all(folders == [grouper.folder] for folders in workers.values())


def test_a_frame_without_the_key_is_refused_before_anything_runs(grouper):
    ddf = dd.from_pandas(pd.DataFrame({"Age": ["1"]}), npartitions=1)
    with pytest.raises(ValueError, match='no spell key column "SpellId"'):
        orvane.dask.group_frame(ddf, reference=grouper.folder)
    with pytest.raises(TypeError, match="Dask DataFrame"):
        orvane.dask.group_frame(pd.DataFrame(), reference=grouper.folder)


def test_a_new_layout_is_checked_mapped_and_normalised_as_in_pandas(client, grouper, module_path,
                                                                     tmp_path):
    from test_columns import NEW_LAYOUT, NEW_ROWS, fix_of
    frame = pd.DataFrame(NEW_ROWS * 3, columns=NEW_LAYOUT)
    frame["HOSPITAL_SPELL"] = [f"{k}#{i // len(NEW_ROWS)}" for i, k in
                               enumerate(frame["HOSPITAL_SPELL"])]
    # Lower-case names, as a warehouse gives them, and a spell cut between
    # partitions.
    frame.columns = [c.lower() for c in frame.columns]
    ddf = dd.from_pandas(frame, npartitions=3, sort=False)
    # Without its key the frame is refused on the client, which has no
    # module, with the first of the lines a module's schema gives.
    with pytest.raises(orvane.HeaderMismatchError) as refused:
        orvane.group_frame(frame, grouper=grouper)
    with pytest.raises(orvane.HeaderMismatchError) as early:
        orvane.dask.group_frame(ddf, reference=grouper.folder, module=module_path)
    assert early.value.lines == refused.value.lines[:1]
    # With it, where the partitions are grouped, with every line.
    key = {"spell_key": "hospital_spell"}
    with pytest.raises(orvane.HeaderMismatchError) as refused:
        orvane.group_frame(frame, grouper=grouper, **key)
    unmapped = orvane.dask.group_frame(ddf, reference=grouper.folder, module=module_path, **key)
    with pytest.raises(orvane.HeaderMismatchError) as late:
        unmapped.compute()
    assert late.value.lines == refused.value.lines
    rules = tmp_path / "layout.txt"
    rules.write_text("".join(f"{source}={target}\n"
                             for source, target in fix_of(refused.value).items()))
    expected = orvane.group_frame(frame, grouper=grouper, columns=str(rules),
                                  normalise_codes=True, **key)
    assert expected["Success"].all()
    out = orvane.dask.group_frame(ddf, reference=grouper.folder, module=module_path,
                                  columns=str(rules), normalise_codes=True, **key)
    assert out.compute().equals(expected)
