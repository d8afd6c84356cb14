"""orvane.sql.group_table against a real PostgreSQL server, started here in
a temporary folder and removed afterwards."""

import json
import os
import pathlib
import random
import shutil
import signal
import subprocess
import sys
import warnings

import pandas as pd
import pytest

import orvane

from conftest import REPOSITORY, example_pairs
from frames import KEY, request_rows
import pgserver

psycopg = pytest.importorskip(
    "psycopg", reason="orvane.sql needs psycopg: install Debian's python3-psycopg")
from orvane import sql as orvane_sql  # noqa: E402

ORDER = "n"
EPISODES = 100_000


@pytest.fixture(scope="module")
def dsn():
    if pgserver.server_bin() is None:
        pytest.skip("no PostgreSQL server binaries in /usr/lib/postgresql/*/bin "
                    "(Debian's postgresql package; scripts/setup.sh installs it)")
    with pgserver.running_server() as dsn:
        yield dsn


def example_rows():
    """The episodes of examples/apc.jsonl as rows, the way the frame tests
    shape them (lists as NAME_1 list cells)."""
    spells = []
    for request, _ in example_pairs("apc"):
        request = json.loads(request)
        if request["Group"] == "APC":
            spells.append(request_rows(request))
    return spells


def generated_frame(count, seed):
    """`count` episodes: copies of the example spells under keys of their
    own, with a few rows without a key, the rows of different spells
    interleaved (each spell's episodes in their order), and column ORDER
    numbering the rows."""
    spells = example_rows()
    chosen, total, copy = [], 0, 0
    rng = random.Random(seed)
    while total < count:
        rows = [dict(r) for r in rng.choice(spells)][:count - total]
        copy += 1
        for number, row in enumerate(rows):
            row[KEY] = None if copy % 997 == 0 else f"{row[KEY]}#{copy}"
            row["Id"] = row.get("Id", f"E{number}")
            if row[KEY] is None:
                row["Id"] = f"{row['Id']}#{copy}"
        chosen.append(rows)
        total += len(rows)
    places = list(range(total))
    rng.shuffle(places)
    slots = iter(places)
    placed = []
    for rows in chosen:
        mine = sorted(next(slots) for _ in rows)
        placed += zip(mine, rows)
    placed.sort(key=lambda pair: pair[0])
    frame = pd.DataFrame([row for _, row in placed], dtype=object)
    frame = frame.astype(object).where(frame.notna(), None)
    frame.insert(0, ORDER, range(len(frame)))
    return frame


def load(dsn, table, frame):
    """Creates `table` holding the frame's rows, list columns as text[]."""
    lists = {c for c in frame.columns
             if frame[c].map(lambda v: isinstance(v, list)).any()}
    kinds = [psycopg.sql.SQL("{} {}").format(
        psycopg.sql.Identifier(c),
        psycopg.sql.SQL("bigint" if c == ORDER else "text[]" if c in lists else "text"))
        for c in frame.columns]
    name = psycopg.sql.Identifier(table)
    with psycopg.connect(dsn) as connection:
        connection.execute(psycopg.sql.SQL("DROP TABLE IF EXISTS {}").format(name))
        connection.execute(psycopg.sql.SQL("CREATE TABLE {} ({})").format(
            name, psycopg.sql.SQL(", ").join(kinds)))
        with connection.cursor().copy(psycopg.sql.SQL("COPY {} FROM STDIN").format(name)) \
                as stream:
            for row in frame.itertuples(index=False):
                stream.write_row(row)


def results(dsn, table):
    """The results table's rows keyed by (spell key, episode "Id")."""
    with psycopg.connect(dsn) as connection:
        rows = connection.execute(psycopg.sql.SQL("SELECT * FROM {}").format(
            psycopg.sql.Identifier(*table.split(".")))).fetchall()
    found = {(r[0], r[1]): list(r[2:]) for r in rows}
    assert len(found) == len(rows)
    return found


def expected(frame, grouper):
    """group_frame's answers on the same rows, keyed as results() keys them."""
    out = orvane.group_frame(frame.drop(columns=[ORDER]), grouper=grouper,
                             spell_key=KEY)
    # The table holds NULL where the frame holds a missing value.
    out = out.astype(object).where(out.notna(), None)
    return {(key, id_): list(answer) for key, id_, answer in
            zip(frame[KEY], frame["Id"], out.itertuples(index=False))}


@pytest.fixture(scope="module")
def episodes(dsn):
    frame = generated_frame(EPISODES, seed=19)
    load(dsn, "episodes", frame)
    with psycopg.connect(dsn) as connection:
        connection.execute("CREATE SCHEMA results")
    return frame


QUERY = f'SELECT * FROM episodes ORDER BY "{ORDER}"'


def below(rows):
    return f'SELECT * FROM episodes WHERE "{ORDER}" < {rows} ORDER BY "{ORDER}"'


def run(dsn, grouper, query=QUERY, into="results.apc", **options):
    return orvane_sql.group_table(dsn, query, grouper=grouper, spell_key=KEY,
                                  into=into, columns={ORDER: None},
                                  **options)


def test_a_table_groups_as_group_frame_groups_its_rows(dsn, grouper, episodes):
    # A first run into a table that does not exist yet, then a run of the
    # whole table over it: the second replaces the first's results.
    first = episodes[episodes[ORDER] < 1000]
    assert run(dsn, grouper, query=below(1000),
               chunk_rows=333) == len(first)
    assert results(dsn, "results.apc") == expected(first, grouper)
    assert run(dsn, grouper, chunk_rows=7919) == EPISODES
    assert results(dsn, "results.apc") == expected(episodes, grouper)


# Rows of texts and text arrays come through COPY; a query with parameters
# (or columns of other types) row by row through a cursor.
READS = {"copied": ("TABLE small;", None),
         "fetched": ('SELECT * FROM small WHERE "Id" <> %s', ["no such episode"])}


@pytest.mark.parametrize("read", sorted(READS))
@pytest.mark.parametrize("chunk_rows", [1, 2, 3, 5, 100_000])
def test_spells_stay_whole_across_chunks(dsn, grouper, chunk_rows, read):
    # Every example spell of several episodes, interleaved, and rows without
    # a key: whatever the chunk, each spell is grouped once and whole.
    frame = generated_frame(400, seed=chunk_rows)
    load(dsn, "small", frame)
    query, params = READS[read]
    run(dsn, grouper, query=query, params=params, into="small_results",
        chunk_rows=chunk_rows)
    assert results(dsn, "small_results") == expected(frame, grouper)


AWKWARD = ["a\tb", 'say "x"', "back\\slash", "line\nbreak\r", "\\N", "NULL", "{1,2}",
           "", " ", "é€😀"]


@pytest.mark.parametrize("read", sorted(READS))
def test_awkward_texts_come_through_as_they_are(dsn, grouper, read):
    # Texts that COPY's text form and array literals must escape, in the
    # key, the "Id", single-valued items and array elements: the module
    # echoes invalid values in its errors, so they go back out as well.
    rows = []
    for number, text in enumerate(AWKWARD):
        rows.append({KEY: f"S{text}", "Id": text, "PROCODET": "RQ7", "Age": text,
                     "SEX": "1", "CLASSPAT": "1", "ADMIMETH": "11", "MAINSPEF": "300",
                     "TRETSPEF": text, "Diagnosis_1": [text, None, "Q7A1", text]})
        rows.append({KEY: f"S{text}", "Id": f"{text}2", "PROCODET": text, "Age": "40",
                     "SEX": "1", "CLASSPAT": "1", "ADMIMETH": "11", "MAINSPEF": "300",
                     "TRETSPEF": "300", "Diagnosis_1": []})
    frame = pd.DataFrame(rows, dtype=object)
    frame.insert(0, ORDER, range(len(frame)))
    load(dsn, "small", frame)
    query, params = READS[read]
    run(dsn, grouper, query=query, params=params, into="small_results", chunk_rows=3)
    assert results(dsn, "small_results") == expected(frame, grouper)


def frame_refusal(grouper, names, **options):
    with pytest.raises(ValueError) as refused:
        orvane.group_frame(pd.DataFrame(columns=names), grouper=grouper, **options)
    return str(refused.value)


@pytest.mark.parametrize("query, options, names", [
    # No spell key column.
    ('SELECT "Id", "Age" FROM episodes', {"spell_key": KEY}, ["Id", "Age"]),
    # A spell key named that the query lacks.
    ('SELECT * FROM episodes', {"spell_key": "SpellNumber"}, None),
    # columns= naming a column the query lacks.
    (f'SELECT "{KEY}", "Age" FROM episodes', {"spell_key": KEY, "columns": {"Sex": "SEX"}},
     [KEY, "Age"]),
    # Two columns of one name.
    (f'SELECT "{KEY}", "Age", "SEX" AS "Age" FROM episodes', {"spell_key": KEY},
     [KEY, "Age", "Age"]),
])
def test_a_query_group_frame_refuses_fails_with_its_message(
        dsn, grouper, episodes, query, options, names):
    with psycopg.connect(dsn) as connection:
        names = names or [d.name for d in
                          connection.execute(query + " LIMIT 0").description]
    message = frame_refusal(grouper, names, **options)
    with pytest.raises(ValueError) as refused:
        orvane_sql.group_table(dsn, query, grouper=grouper, into="refused", **options)
    assert str(refused.value) == message
    with psycopg.connect(dsn) as connection:
        assert connection.execute("SELECT to_regclass('refused')").fetchone() == (None,)


class Stop(Exception):
    pass


def stop_after_first_chunk(staged):
    raise Stop(f"stopped with {staged} staged")


@pytest.mark.parametrize("query, progress, error", [
    # A row the server cannot compute.
    (f'SELECT *, 1 / ("{ORDER}" - 60000) AS "Bad" FROM episodes', None,
     psycopg.errors.DivisionByZero),
    # The caller stopping it after the first chunk.
    (QUERY, stop_after_first_chunk, Stop),
])
def test_a_run_that_stops_leaves_the_previous_results(
        dsn, grouper, episodes, query, progress, error):
    previous = episodes[episodes[ORDER] < 500]
    run(dsn, grouper, query=below(500),
        into="results.stopped")
    with pytest.raises(error) as stopped:
        run(dsn, grouper, query=query, into="results.stopped", chunk_rows=10_000,
            progress=progress)
    assert any("nothing was written to results.stopped" in note
               for note in stopped.value.__notes__)
    assert results(dsn, "results.stopped") == expected(previous, grouper)


KILLED_RUN = """
import sys, time
sys.path.insert(0, sys.argv[1])
from orvane import sql

def first_chunk(staged):
    print(staged, flush=True)
    time.sleep(600)

sql.group_table(sys.argv[2], sys.argv[3], reference=sys.argv[4], module=sys.argv[5],
                spell_key=sys.argv[6], into="results.killed", chunk_rows=5000,
                columns={sys.argv[7]: None}, progress=first_chunk)
"""


def test_a_run_killed_mid_way_leaves_the_previous_results(
        dsn, grouper, episodes, module_path, sample_reference):
    previous = episodes[episodes[ORDER] < 700]
    run(dsn, grouper, query=below(700),
        into="results.killed")
    child = subprocess.Popen(
        [sys.executable, "-c", KILLED_RUN, str(REPOSITORY / "python"), dsn, QUERY,
         sample_reference, module_path, KEY, ORDER],
        stdout=subprocess.PIPE, text=True)
    try:
        staged = child.stdout.readline()
        assert staged.strip().isdigit() and int(staged) >= 4000, staged
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait()
    assert results(dsn, "results.killed") == expected(previous, grouper)
    # Nothing was left locked or half-made: the next run goes through.
    assert run(dsn, grouper, into="results.killed") == EPISODES


@pytest.mark.parametrize("dsn_text, shown", [
    ("host=db port=5432 user=me password=s3cret dbname=w",
     "host=db port=5432 user=me dbname=w"),
    ("postgresql://me:s3cret@db:5432/w", "user=me host=db port=5432 dbname=w"),
])
def test_a_dsn_in_a_message_has_no_password(dsn_text, shown):
    assert sorted(orvane_sql.safe_dsn(dsn_text).split()) == sorted(shown.split())


@pytest.mark.parametrize("dsn_text", [
    "host=db user=me password s3cret dbname=w",
    "host=db password='s3cret",
    "postgresql://me:s3cret@db:5432/w?sslmode=s3cret&x",
    "postgresql://me:s3cret@[db/w",
])
def test_a_dsn_that_does_not_parse_is_never_quoted(grouper, dsn_text):
    # libpq's reason quotes the text around the fault: it was the message.
    with pytest.raises(orvane_sql.GroupTableError, match="does not parse") as failed:
        orvane_sql.group_table(dsn_text, "SELECT 1", grouper=grouper, into="nowhere")
    assert "s3cret" not in str(failed.value)
    assert failed.value.__cause__ is None and failed.value.__context__ is None


def test_a_failed_connection_says_where_without_the_password(grouper, dsn):
    port = pgserver._free_port()
    with pytest.raises(orvane_sql.GroupTableError) as failed:
        orvane_sql.group_table(f"host=127.0.0.1 port={port} user=me password=s3cret "
                               "connect_timeout=5", "SELECT 1", grouper=grouper,
                               into="nowhere")
    assert f"port={port}" in str(failed.value)
    assert "s3cret" not in str(failed.value)


@pytest.mark.parametrize("into, chunk_rows, error, says", [
    ("a.b.c", 10, ValueError, "is not a table name"),
    ("", 10, ValueError, "is not a table name"),
    (None, 10, ValueError, "needs into="),
    ("fine", 0, ValueError, "chunk_rows=0"),
])
def test_bad_arguments_are_refused_before_connecting(grouper, into, chunk_rows, error, says):
    with pytest.raises(error, match=says):
        orvane_sql.group_table("host=127.0.0.1 port=1", "SELECT 1", grouper=grouper,
                               into=into, chunk_rows=chunk_rows)


def test_a_target_of_other_columns_is_refused_and_kept(dsn, grouper, episodes):
    with psycopg.connect(dsn) as connection:
        connection.execute('CREATE TABLE results.other ("x" int)')
        connection.execute('INSERT INTO results.other VALUES (1)')
    with pytest.raises(orvane_sql.GroupTableError, match="has the columns x"):
        run(dsn, grouper, query=below(50),
            into="results.other")
    with psycopg.connect(dsn) as connection:
        assert connection.execute("SELECT * FROM results.other").fetchall() == [(1,)]


def test_an_unmapped_lower_case_extract_is_refused_with_the_command_lines_lines_then_groups(
        dsn, grouper, tmp_path):
    # PostgreSQL folds the unquoted names of a new layout to lower case.
    from test_columns import NEW_LAYOUT, NEW_ROWS, fix_of
    from conftest import BUILD
    names = [name.lower() for name in NEW_LAYOUT]
    with psycopg.connect(dsn) as connection:
        connection.execute("DROP TABLE IF EXISTS extract")
        connection.execute("CREATE TABLE extract (%s)" % ", ".join(f"{n} text" for n in names))
        with connection.cursor().copy("COPY extract FROM STDIN") as stream:
            for row in NEW_ROWS:
                stream.write_row(row)
    query = "SELECT * FROM extract ORDER BY hospital_spell, epikey"
    with pytest.raises(orvane.HeaderMismatchError) as refused:
        orvane_sql.group_table(dsn, query, grouper=grouper, into="extract_results")
    path = tmp_path / "extract.csv"
    path.write_text(",".join(names) + "\n")
    said = subprocess.run([str(BUILD / "orvane"), "group", "--reference", grouper.folder,
                           "--mode", "APC", str(path)], capture_output=True, text=True)
    prefix = f"orvane: {path}: "
    assert refused.value.lines == [line[len(prefix):] for line in said.stderr.splitlines()
                                   if line.startswith(prefix)]
    columns = fix_of(refused.value)
    assert "hospital_spell" in columns and "icd_4_NN" in columns
    with pytest.warns(orvane.frame.NormalisableWarning):
        orvane_sql.group_table(dsn, query, grouper=grouper, into="extract_results",
                               columns=columns)
    orvane_sql.group_table(dsn, query, grouper=grouper, into="extract_results",
                           columns=columns, normalise_codes=True)
    clean = [json.loads(grouper.answer_text(request)) for request, _ in example_pairs("apc")[:2]]
    with psycopg.connect(dsn) as connection:
        rows = connection.execute(
            'SELECT hospital_spell, "Id", "ServiceLine", "DominantServiceLine", "DominantNpoc",'
            ' "Success", "SpellDominantServiceLine", "Errors" FROM extract_results'
            ' ORDER BY 1, 2').fetchall()
    assert rows == [(answer["Id"], episode["Id"], episode["ServiceLine"],
                     episode["DominantServiceLine"], episode.get("DominantNpoc"),
                     episode["Success"], answer["DominantServiceLine"], [])
                    for answer in clean for episode in answer["Episodes"]]


def test_a_table_in_lower_case_names_groups_without_a_mapping(dsn, grouper):
    with psycopg.connect(dsn) as connection:
        connection.execute("DROP TABLE IF EXISTS lower_episodes")
        connection.execute(
            "CREATE TABLE lower_episodes (spellid text, id text, procodet text, age text,"
            " sex text, classpat text, admimeth text, mainspef text, tretspef text,"
            " diagnosis text[], procedure text[], wardsec text[])")
        spells = [json.loads(request)["Spell"] for request, _ in example_pairs("apc")[:2]]
        with connection.cursor().copy("COPY lower_episodes FROM STDIN") as stream:
            for spell in spells:
                for e in spell["Episodes"]:
                    stream.write_row([spell["Id"], e["Id"], e["PROCODET"], e["Age"], e["SEX"],
                                      e["CLASSPAT"], e["ADMIMETH"], e["MAINSPEF"], e["TRETSPEF"],
                                      e.get("Diagnosis"), e.get("Procedure"), e.get("WardSec")])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        orvane_sql.group_table(dsn, "SELECT * FROM lower_episodes", grouper=grouper,
                               into="lower_results")
    clean = [json.loads(grouper.answer_text(request)) for request, _ in example_pairs("apc")[:2]]
    with psycopg.connect(dsn) as connection:
        rows = connection.execute('SELECT spellid, "Id", "ServiceLine", "Success"'
                                  " FROM lower_results ORDER BY 1, 2").fetchall()
    assert rows == [(a["Id"], e["Id"], e["ServiceLine"], e["Success"])
                    for a in clean for e in a["Episodes"]]


def test_the_staging_tables_name_is_a_target_like_any_other(dsn, grouper, episodes):
    # The temporary staging table of that name shadowed the target: the
    # results went into it and the target was left empty.
    frame = episodes[episodes[ORDER] < 300]
    assert run(dsn, grouper, query=below(300), into="orvane_staging") == len(frame)
    assert results(dsn, "public.orvane_staging") == expected(frame, grouper)
    assert run(dsn, grouper, query=below(300), into="results.orvane_staging") == \
        len(frame)
    assert results(dsn, "results.orvane_staging") == expected(frame, grouper)
    with pytest.raises(ValueError, match="temporary table"):
        run(dsn, grouper, query=below(300), into="pg_temp.orvane_staging")


def test_a_bare_target_is_the_one_the_search_path_finds(dsn, grouper, episodes):
    frame = episodes[episodes[ORDER] < 200]
    with psycopg.connect(dsn) as connection:
        connection.execute("CREATE SCHEMA IF NOT EXISTS second")
        connection.execute("DROP TABLE IF EXISTS public.found")
    dsn_path = dsn + " options='-c search_path=second,public'"
    run(dsn, grouper, query=below(200), into="results.found")
    with psycopg.connect(dsn) as connection:
        connection.execute("CREATE TABLE second.found (LIKE results.found)")
    run(dsn_path, grouper, query=below(200), into="found")
    assert results(dsn, "second.found") == expected(frame, grouper)
    with psycopg.connect(dsn) as connection:
        assert connection.execute("SELECT to_regclass('public.found')").fetchone() \
            == (None,)


def test_readers_of_older_snapshots_still_see_the_previous_results(
        dsn, grouper, episodes):
    # TRUNCATE is not MVCC-safe: a REPEATABLE READ reader that began before
    # the run committed saw an empty table after it.
    run(dsn, grouper, query=below(400), into="results.snapshot")
    with psycopg.connect(dsn) as reader:
        reader.execute("BEGIN ISOLATION LEVEL REPEATABLE READ")
        reader.execute("SELECT 1 FROM episodes LIMIT 1").fetchall()
        assert run(dsn, grouper, query=below(900), into="results.snapshot") == 900
        old = reader.execute('SELECT count(*) FROM results.snapshot').fetchone()
        assert old == (400,)
        reader.rollback()
        assert reader.execute('SELECT count(*) FROM results.snapshot').fetchone() \
            == (900,)


def test_keys_are_ordered_bytewise_whatever_their_collation(dsn, grouper):
    # Under a case-insensitive collation "a" and "A" sort as equals, and the
    # rows of key "a" came apart around those of "A": two spells "a".
    with psycopg.connect(dsn) as connection:
        connection.execute("DROP TABLE IF EXISTS folded")
        connection.execute(
            "CREATE COLLATION IF NOT EXISTS folding (provider = icu, "
            "locale = 'und-u-ks-level2', deterministic = false)")
        connection.execute(f'CREATE TABLE folded ("{KEY}" text COLLATE folding, '
                           f'"Id" text, "{ORDER}" int)')
        connection.execute(
            f'INSERT INTO folded SELECT k, \'E\' || n, n FROM unnest('
            "array['a','A','a','A','a','b','B'], array[1,2,3,4,5,6,7]) AS t(k, n)")
    sent = []

    class Recording(orvane.Grouper):
        def _answer(self, request):
            spell = json.loads(request)["Spell"]
            sent.append((spell.get("Id"), [e["Id"] for e in spell["Episodes"]]))
            return super()._answer(request)

    recording = Recording(grouper.folder, module=grouper.module_path)
    for chunk_rows in (1, 2, 100):
        sent.clear()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            orvane_sql.group_table(dsn, f'SELECT * FROM folded ORDER BY "{ORDER}"',
                                   grouper=recording, spell_key=KEY,
                                   into="folded_results", chunk_rows=chunk_rows,
                                   columns={ORDER: None},
                                   accept_header_mismatch=True)
        assert sorted(sent) == [("A", ["E2", "E4"]), ("B", ["E7"]),
                                ("a", ["E1", "E3", "E5"]), ("b", ["E6"])]


@pytest.mark.parametrize("read", sorted(READS))
def test_empty_keys_are_spells_of_their_own(dsn, grouper, read):
    rows = [dict(row, **{KEY: key, "Id": f"E{i}"}) for i, (row, key) in enumerate(
        zip(example_rows()[0] * 5, ["", "S", "", None, ""]))]
    frame = pd.DataFrame(rows, dtype=object)
    frame.insert(0, ORDER, range(len(frame)))
    load(dsn, "small", frame)
    query, params = READS[read]
    with pytest.warns(orvane.frame.SpellKeyWarning, match="^4 rows have no spell key"):
        assert run(dsn, grouper, query=query, params=params, into="small_results",
                   chunk_rows=2) == 5
    found = results(dsn, "small_results")
    assert found == expected(frame, grouper)
    # Each row without a key failed alone ("Id" is blank), not as one spell.
    assert sum(answer[-1] != [] for answer in found.values()) == 4


@pytest.mark.parametrize("tail", ["\n-- a comment on a line of its own",
                                  "  -- a comment on the last line",
                                  " /* a block comment */"])
def test_a_query_may_end_in_a_comment(dsn, grouper, episodes, tail):
    frame = episodes[episodes[ORDER] < 100]
    assert run(dsn, grouper, query=below(100) + tail, into="results.commented") \
        == len(frame)
    assert results(dsn, "results.commented") == expected(frame, grouper)


def test_a_damaged_folder_is_refused_before_anything_is_read(dsn, sample_reference,
                                                             module_path, tmp_path):
    folder = tmp_path / "emptied"
    shutil.copytree(sample_reference, folder)
    (folder / "ServiceLineToOutputCode.csv.enc").write_bytes(b"")
    with pytest.raises(orvane.DamagedReferenceError, match="holds no records"):
        orvane_sql.group_table(dsn, "SELECT 1 AS x", reference=folder,
                               module=module_path, into="damaged")
    with psycopg.connect(dsn) as connection:
        assert connection.execute("SELECT to_regclass('damaged')").fetchone() == (None,)
