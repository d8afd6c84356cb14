import csv
import shutil

import dask
import dask.dataframe as dd
import numpy as np
import pandas as pd
import pytest
from distributed import Client, LocalCluster

import orvane
import orvane.dask

from frames import KEY
from test_frame import example_frame, first_spell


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

    inputs = client.compute(ddf.to_delayed(), sync=True)
    # The keys counted in the graph, or given as counted beforehand.
    for straddling in (None, orvane.dask.straddling_keys(ddf, KEY)):
        out = orvane.dask.group_frame(ddf, reference=grouper.folder, mode=mode,
                                      spell_key=KEY, module=module_path,
                                      straddling=straddling)
        assert out.npartitions == ddf.npartitions
        parts = client.compute(out.to_delayed(), sync=True)
        for part, source in zip(parts, inputs):
            assert part.index.equals(source.index)
        whole = pd.concat(parts)
        assert whole.equals(expected)
    # Every worker prepared the module for itself.
    workers = client.run(lambda: sorted(
        f for (f, *_) in __import__("orvane.dask").dask._groupers))
    assert all(folders == [grouper.folder] for folders in workers.values())


def test_a_frame_without_the_key_is_refused_before_anything_runs(grouper):
    ddf = dd.from_pandas(pd.DataFrame({"Age": ["1"]}), npartitions=1)
    with pytest.raises(ValueError, match='no spell key column "SpellId"'):
        orvane.dask.group_frame(ddf, reference=grouper.folder)
    with pytest.raises(TypeError, match="Dask DataFrame"):
        orvane.dask.group_frame(pd.DataFrame(), reference=grouper.folder)


def extract_files(grouper, folder, pieces):
    """The example spells as CSV files of text cells (lists spread over
    NAME_N columns), cut into `pieces` files between rows, so that some
    spells have rows in two files, written as other tools write them (line
    ends of either kind, every field quoted or only where needed); and the
    frame of all their rows."""
    frame, _, _ = example_frame(grouper, "apc", seed=7)
    frame = frame.sort_values(KEY, kind="stable").reset_index(drop=True)
    columns = {}
    for label in frame.columns:
        values = frame[label]
        if label.endswith("_1") and values.map(lambda v: isinstance(v, list)).any():
            base = label[:-2]
            width = int(values.map(lambda v: len(v) if isinstance(v, list) else 0).max())
            for i in range(width):
                columns[f"{base}_{i + 1}"] = values.map(
                    lambda v, i=i: v[i] if isinstance(v, list) and i < len(v) else "")
        else:
            columns[label] = values.fillna("")
    flat = pd.DataFrame(columns)
    paths = []
    for number, piece in enumerate(np.array_split(flat, pieces)):
        path = folder / f"extract-{number}.csv"
        piece.to_csv(path, index=False, lineterminator="\r\n" if number % 2 else "\n",
                     quoting=csv.QUOTE_ALL if number == 1 else csv.QUOTE_MINIMAL)
        paths.append(path)
    return paths, pd.concat([pd.read_csv(p, dtype=str, keep_default_na=False)
                             for p in paths], ignore_index=True)


@pytest.mark.parametrize("reading", ["files", "blocks", "repeated labels"])
def test_the_documented_merge_keeps_one_row_per_episode(client, grouper, module_path,
                                                        tmp_path, reading):
    paths, whole = extract_files(grouper, tmp_path, pieces=3)
    if reading == "files":
        ddf = dd.read_csv(str(tmp_path / "extract-*.csv"), dtype=str,
                          keep_default_na=False)
    elif reading == "blocks":
        # One file cut into blocks of bytes: each block's index restarts.
        joined = tmp_path / "joined.csv"
        whole.to_csv(joined, index=False)
        ddf = dd.read_csv(str(joined), dtype=str, keep_default_na=False,
                          blocksize=joined.stat().st_size // 4)
    else:
        # Each label stands in several rows of a partition, and in several
        # partitions.
        ddf = dd.from_pandas(whole.set_axis(np.arange(len(whole)) // 3 % 4),
                             npartitions=3, sort=False)
    assert ddf.npartitions >= 3
    assert orvane.dask.straddling_keys(ddf, KEY)
    answers = orvane.dask.group_frame(ddf, reference=grouper.folder, spell_key=KEY,
                                      module=module_path)
    # The merge by label multiplies rows, which is why keep= exists.
    assert len(ddf.join(answers).compute()) > len(whole)

    out = orvane.dask.group_frame(ddf, reference=grouper.folder, spell_key=KEY,
                                  module=module_path, keep=True).compute()
    expected = orvane.group_frame(whole, grouper=grouper, spell_key=KEY, keep=True)
    assert len(out) == len(whole)
    assert list(out.dtypes) == list(expected.dtypes)
    assert out.reset_index(drop=True).equals(expected)
    kept = orvane.dask.group_frame(ddf, reference=grouper.folder, spell_key=KEY,
                                   module=module_path, keep=[KEY, "Id"]).compute()
    assert list(kept.columns) == [KEY, "Id"] + orvane.OUTPUT_COLUMNS
    assert kept.reset_index(drop=True).equals(expected[list(kept.columns)])


def test_nothing_is_read_or_grouped_until_the_answers_are_computed(
        client, grouper, module_path, tmp_path):
    frame, _, _ = example_frame(grouper, "apc", seed=2)
    pieces = np.array_split(frame, 3)

    def piece(number):
        (tmp_path / f"read-{number}").touch()
        return pieces[number]
    ddf = dd.from_delayed([dask.delayed(piece)(n) for n in range(3)],
                          meta=frame.iloc[:0])
    out = orvane.dask.group_frame(ddf, reference=grouper.folder, spell_key=KEY,
                                  module=module_path, keep=["Id"])
    assert list(out.columns) == ["Id"] + orvane.OUTPUT_COLUMNS
    assert list(out.dtypes) == list(out._meta.dtypes)
    assert not list(tmp_path.glob("read-*"))
    computed = out.compute()
    assert len(list(tmp_path.glob("read-*"))) == 3
    expected = orvane.group_frame(frame, grouper=grouper, spell_key=KEY, keep=["Id"])
    assert computed.equals(expected)
    assert list(computed.dtypes) == list(out._meta.dtypes)


def test_a_keep_the_frame_cannot_honour_is_refused_before_anything_runs(grouper):
    ddf = dd.from_pandas(pd.DataFrame({"SpellId": ["1"], "Success": ["x"]}),
                         npartitions=1)
    with pytest.raises(ValueError, match="did you mean 'SpellId'"):
        orvane.dask.group_frame(ddf, reference=grouper.folder, keep=["spellid"])
    with pytest.raises(ValueError, match="beside the answer's column"):
        orvane.dask.group_frame(ddf, reference=grouper.folder, keep=True)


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


def test_keys_of_other_types_in_other_partitions_are_one_spell(client, grouper,
                                                               module_path):
    # 1 and "1" hash apart: counted and shuffled by value, the halves of the
    # spell "1" were grouped apart, and every empty key of a partition was
    # one spell.
    spell = [dict(first_spell(), Id=f"E{i}") for i in range(4)]
    first = pd.DataFrame([dict(spell[0], **{KEY: "1"}), dict(spell[1], **{KEY: ""}),
                          dict(spell[2], **{KEY: ""})], dtype=object)
    second = pd.DataFrame([dict(spell[3], **{KEY: 1}), dict(spell[1], **{KEY: ""})],
                          dtype=object)
    ddf = dd.concat([dd.from_pandas(first, npartitions=1, sort=False),
                     dd.from_pandas(second, npartitions=1, sort=False)])
    assert orvane.dask.straddling_keys(ddf, KEY) == ["1"]
    out = orvane.dask.group_frame(ddf, reference=grouper.folder, spell_key=KEY,
                                  module=module_path).compute()
    expected = orvane.group_frame(pd.concat([first, second]), grouper=grouper,
                                  spell_key=KEY)
    assert out.equals(expected)
    # The spell "1" was grouped whole (its dominant service line is the
    # spell's), the rows without a key each alone ("Id" is blank).
    assert [bool(e) for e in out["Errors"]] == [False, True, True, False, True]


def test_workers_refuse_a_damaged_folder_unless_told(client, grouper, module_path,
                                                     tmp_path):
    # A 0-byte output-code table prepared, and "23C" was answered for CAN23.
    folder = tmp_path / "emptied"
    shutil.copytree(grouper.folder, folder)
    (folder / "ServiceLineToOutputCode.csv.enc").write_bytes(b"")
    frame = pd.DataFrame([dict(first_spell(), **{KEY: "S1"})])
    ddf = dd.from_pandas(frame, npartitions=1, sort=False)
    with pytest.raises(orvane.DamagedReferenceError, match="holds no records"):
        orvane.dask.group_frame(ddf, reference=folder, spell_key=KEY,
                                module=module_path).compute()
    out = orvane.dask.group_frame(ddf, reference=folder, spell_key=KEY,
                                  module=module_path,
                                  accept_damaged_reference=True).compute()
    assert list(out["ServiceLine"]) == [["23C"]]
