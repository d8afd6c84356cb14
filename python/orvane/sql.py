"""Grouping episodes held in PostgreSQL, with the results written back
beside them.

The query's rows are read through a server-side cursor a chunk at a time,
so memory is bounded by the chunk (and the longest spell), not the table.
The query is wrapped so that its rows come ordered by the spell key, each
spell's rows in the query's own order; a chunk's last spell may go on in the
next chunk, so its rows are held back and grouped with the next chunk's.
Every chunk is grouped with group_frame and its answers copied into a
temporary staging table; only at the end are they put in the target table,
in the same transaction, so a run that stops anywhere leaves the previous
results as they were. The old rows are deleted, not truncated, so that a
reader whose snapshot is older than the run's commit still sees them.
"""

import concurrent.futures
import csv
import functools
import io
import json
import re

import numpy as np
import pandas as pd

import warnings

from orvane.columns import ModeFields
from orvane.frame import (HeaderWarning, NormalisableWarning, SpellKeyWarning,
                          _group_checked, keyless_text, normalisable_text,
                          plan_frame, spell_key_texts)
from orvane.grouper import Grouper, thread_count

try:
    import psycopg
    from psycopg import sql
except ImportError as missing:  # pragma: no cover - exercised without psycopg
    psycopg = None
    _why = str(missing)

# The columns of the results table after the spell key, in this order.
RESULT_COLUMNS = [
    ("Id", "text"),
    ("ServiceLine", "text[]"),
    ("DominantServiceLine", "text"),
    ("DominantNpoc", "text"),
    ("Success", "boolean"),
    ("SpellDominantServiceLine", "text"),
    ("SpellDominantNpoc", "text"),
    ("SpellSuccess", "boolean"),
    ("Errors", "jsonb"),
]

# The query's own row order, carried through the sort by spell key so that
# each spell's episodes keep it.
_ORDER_COLUMN = "orvane row order"
# Always named with its schema, so that it never shadows a target of its
# name, nor a target ever resolves to it.
_STAGING_TABLE = sql.Identifier("pg_temp", "orvane_staging") if psycopg else None


class GroupTableError(RuntimeError):
    """A run that stopped before its results were put in place; the target
    table holds what it held before."""


_UNPARSED = "(a connection text that does not parse)"


def safe_dsn(dsn):
    """The connection text without its password, fit for a message."""
    try:
        params = psycopg.conninfo.conninfo_to_dict(dsn)
    except (psycopg.Error, TypeError, ValueError):
        return _UNPARSED
    params.pop("password", None)
    return psycopg.conninfo.make_conninfo(**params)


def _without_password(text, dsn):
    """`text` with the DSN's password, wherever it stands, blotted out."""
    try:
        password = psycopg.conninfo.conninfo_to_dict(dsn).get("password")
    except (psycopg.Error, TypeError, ValueError):
        password = None
    return text.replace(password, "(password)") if password else text


def _connect(dsn):
    """A connection, or GroupTableError naming the server without the
    password. A text that does not parse is never quoted: libpq's reason
    quotes the words around the fault, which may be the password."""
    if not isinstance(dsn, str):
        raise TypeError(f"dsn= takes a connection text, not {type(dsn).__name__}")
    if safe_dsn(dsn) == _UNPARSED:
        raise GroupTableError(
            "the connection text does not parse (it is not shown, as it may "
            "hold a password): give key=value pairs (host=... dbname=... "
            "user=...) or a postgresql:// URI") from None
    try:
        return psycopg.connect(dsn)
    except psycopg.Error as error:
        raise GroupTableError(
            f"could not connect to {safe_dsn(dsn)}: "
            f"{_without_password(str(error), dsn)}") from None


def target_name(into):
    """`into` ("table" or "schema.table") as a composed identifier. Each
    part is quoted as it is, so names are case-sensitive; a name holding a
    dot itself can be given as a (schema, table) tuple."""
    if isinstance(into, (tuple, list)):
        parts = list(into)
    elif isinstance(into, str):
        parts = into.split(".")
    else:
        raise TypeError(f"into= takes a table name text, not {type(into).__name__}")
    if not 1 <= len(parts) <= 2 or not all(isinstance(p, str) and p for p in parts):
        raise ValueError(f"into={into!r} is not a table name: give \"table\" or "
                         "\"schema.table\" (or a (schema, table) tuple)")
    if len(parts) == 2 and re.fullmatch(r"pg_temp(_[0-9]+)?", parts[0]):
        raise ValueError(f"into={into!r} names a temporary table, which goes "
                         "with the run's connection: name a table of a schema")
    return parts


def _resolved_target(connection, parts):
    """The target as a schema-qualified identifier. A bare name is the
    table PostgreSQL would find on the search path, but never a temporary
    table (the run's own staging table among them), else one to be made in
    the schema it would create it in."""
    if len(parts) == 2:
        return sql.Identifier(*parts)
    found = connection.execute(
        "SELECT n.nspname FROM unnest(current_schemas(false))"
        " WITH ORDINALITY AS s(name, place)"
        " JOIN pg_namespace n ON n.nspname = s.name"
        " JOIN pg_class c ON c.relnamespace = n.oid AND c.relname = %s"
        " WHERE n.oid <> pg_my_temp_schema() ORDER BY s.place LIMIT 1",
        [parts[0]]).fetchone()
    if found is None:
        found = connection.execute(
            "SELECT nspname FROM pg_namespace WHERE nspname = current_schema()"
            " AND oid <> pg_my_temp_schema()").fetchone()
    if found is None:
        raise GroupTableError(
            f"into={parts[0]!r} names no table on the search path, and the "
            "search path has no schema to create it in: give \"schema.table\"")
    return sql.Identifier(found[0], parts[0])


def _query_text(query):
    """The query as it goes inside the parentheses it is wrapped in: on
    lines of its own, so that a "--" comment on its last line ends there."""
    if isinstance(query, str):
        # A statement terminator would end the subquery it is wrapped in.
        query = query.strip().rstrip(";").rstrip()
        if not query:
            raise ValueError("query= is empty")
        return sql.SQL("\n{}\n").format(sql.SQL(query))
    if isinstance(query, sql.Composable):
        return sql.SQL("\n{}\n").format(query)
    raise TypeError(f"query= takes a text or a psycopg.sql composition, "
                    f"not {type(query).__name__}")


def _key_text(value):
    if value is None or isinstance(value, str):
        return value
    if isinstance(value, (bytes, bytearray)):
        return bytes(value).decode("utf-8")
    return str(value)


_copy_escapes = str.maketrans({"\\": "\\\\", "\t": "\\t", "\n": "\\n", "\r": "\\r"})


def _copy_text(value):
    """A text (or None) as a field of COPY's text form."""
    return "\\N" if value is None or value is pd.NA else value.translate(_copy_escapes)


def _array_text(values):
    if values is None:
        return "\\N"
    return _copy_text("{" + ",".join(
        "NULL" if v is None else '"' + v.replace("\\", "\\\\").replace('"', '\\"') + '"'
        for v in values) + "}")


def _staging_text(keys, ids, out):
    """The rows to copy, in COPY's text form: the spell key, the episode
    "Id" and the answer. psycopg's write_row, in Python, took a fifth of a
    run."""
    flag = {True: "t", False: "f"}
    columns = [
        map(_copy_text, keys),
        map(_copy_text, ids),
        map(_array_text, out["ServiceLine"].tolist()),
        map(_copy_text, out["DominantServiceLine"].tolist()),
        map(_copy_text, out["DominantNpoc"].tolist()),
        map(flag.__getitem__, out["Success"].tolist()),
        map(_copy_text, out["SpellDominantServiceLine"].tolist()),
        map(_copy_text, out["SpellDominantNpoc"].tolist()),
        map(flag.__getitem__, out["SpellSuccess"].tolist()),
        # Most episodes have no error: their "[]" is not asked of json.
        ("[]" if type(e) is list and not e else
         _copy_text(json.dumps(e, ensure_ascii=False)) for e in out["Errors"].tolist()),
    ]
    return "".join([row + "\n" for row in map("\t".join, zip(*columns))])


def group_table(dsn, query, reference=None, mode="APC", spell_key="SpellId",
                into=None, chunk_rows=50000, columns=None, *, params=None,
                grouper=None, module=None, progress=None, threads=None,
                accept_header_mismatch=False, normalise_codes=False,
                accept_damaged_reference=False):
    """Groups the episodes a query returns and writes one row per episode
    into the table `into` ("schema.table" or "table"), replacing what it
    held, or creating it when missing.

    `query` is one SELECT (or VALUES or TABLE) statement, run as given
    inside `SELECT ... FROM (query) ORDER BY spell_key`, with `params` as
    its parameters. Its columns are read as group_frame reads a frame's (the
    same `spell_key` and `columns=`); a text[] column is a multi-valued
    item's values. The rows with one key form a spell, in the query's row
    order; a row with a NULL key is a spell of its own.

    The query's column names are checked and read as group_frame checks
    and reads a frame's, case aside where only one name matches (PostgreSQL
    folds unquoted names to lower case, so a column "spellid" is the key
    SpellId and "procodet" the field PROCODET): `columns=` (a dict of rules
    or a mapping file's path), `accept_header_mismatch=` and
    `normalise_codes=` are group_frame's, and what it would say as a
    warning is said once for the whole run.

    The results table has the spell key (as text, under the key column's
    name in the query), "Id" (the episode's "Id" item, as text, NULL when the query has
    none), then group_frame's columns: "ServiceLine" text[],
    "DominantServiceLine", "DominantNpoc", "Success", "SpellDominantServiceLine",
    "SpellDominantNpoc", "SpellSuccess", and "Errors" as jsonb.

    `chunk_rows` rows are fetched and grouped at a time: the next chunk is
    read, and the last one's answers written into staging, while one is
    grouped, on `threads` threads (as group_frame's `threads`, by default
    the number of cores). `progress`, when given, is called with the number
    of episodes staged after each chunk. Returns that number for the whole
    run.

    What group_frame refuses (no key column, a header that does not fit
    the mode, a `columns=` entry naming a column the query lacks, two
    columns of one name, an unknown mode) is raised as group_frame raises
    it (HeaderMismatchError with the command line's lines, for the
    header), before any grouping. Any failure after
    that (a bad row, a lost connection) leaves the target table as it was;
    the exception is raised with a note saying so.
    """
    if psycopg is None:
        raise ImportError(f"orvane.sql needs psycopg (Debian's python3-psycopg): {_why}")
    if into is None:
        raise ValueError("group_table needs into=, the table to write the results into")
    parts = target_name(into)
    if not isinstance(chunk_rows, int) or isinstance(chunk_rows, bool) or chunk_rows < 1:
        raise ValueError(f"chunk_rows={chunk_rows!r}: give a whole number of rows, 1 or more")
    if not isinstance(spell_key, str) or not spell_key:
        raise ValueError(f"spell_key={spell_key!r}: give the key column's name")
    threads = thread_count(threads)
    if grouper is None:
        if reference is None:
            raise ValueError("group_table needs reference= (or grouper=)")
        grouper = Grouper(reference, module=module,
                          accept_damaged_reference=accept_damaged_reference)
    inner = _query_text(query)

    connection = _connect(dsn)
    try:
        # The rows stream in on a connection of their own, since a COPY
        # out holds its connection until the last row.
        source = _connect(dsn)
    except BaseException:
        connection.close()
        raise

    staged = 0
    read = 0
    checked = False
    # What normalise_codes would mend, and the rows without a key, over
    # every chunk.
    mended = {}
    keyless = []
    chunks = None
    try:
        with connection:
            with source.cursor() as cursor:
                cursor.execute(sql.SQL("SELECT * FROM ({}) AS episodes LIMIT 0")
                               .format(inner), params)
                names = [d.name for d in cursor.description]
                types = [d.type_code for d in cursor.description]
            # Refused here as group_frame refuses a frame, before the sort
            # by a key that may not be there.
            if mode not in grouper.modes:
                raise ValueError(f"mode {mode!r} is not one the module offers: "
                                 f"{', '.join(grouper.modes) or 'none'}")
            fields = ModeFields(grouper.schema, mode)
            key, planned, plan = plan_frame(names, spell_key, columns, fields,
                                            accept_header_mismatch)
            if plan.lines:
                warnings.warn(HeaderWarning("\n".join(plan.lines)), stacklevel=2)
            checked = True
            target = _resolved_target(connection, parts)
            key_name = names[key]
            episode_id = next((c.position for c in planned
                               if not c.multi and c.name == "Id"), None)
            options = {"grouper": grouper, "mode": mode, "key": key,
                       "planned": planned, "fields": fields,
                       "normalise_codes": normalise_codes, "mended": mended,
                       "keyless": keyless}
            _create_staging(connection, key_name)
            # Spells are the rows of one key text (as in group_frame), and
            # bytewise: under a collation that calls other texts equal
            # ("a" and "A"), rows of one key would interleave with another's.
            ordered = sql.SQL(
                "SELECT * FROM (SELECT episodes.*, row_number() OVER () AS {order}"
                " FROM ({query}) AS episodes) AS numbered"
                " ORDER BY {key}::text COLLATE \"C\", {order}"
            ).format(order=sql.Identifier(_ORDER_COLUMN), query=inner,
                     key=sql.Identifier("numbered", key_name))
            copy = sql.SQL("COPY {} FROM STDIN").format(_STAGING_TABLE)
            labels = names + [_ORDER_COLUMN]
            if params is None and all(t in _AS_TEXT or t in _TEXT_ARRAYS for t in types):
                chunks = _copied_chunks(source, ordered, labels,
                                        [t in _TEXT_ARRAYS for t in types],
                                        {key, episode_id}, chunk_rows)
            else:
                chunks = _fetched_chunks(source, ordered, params, labels, chunk_rows)
            # Reading (on the source's connection) and writing (on the
            # target's) each have a thread of their own, so that the server's
            # work and the socket waits overlap the grouping. Each
            # connection is only ever used by one thread at a time.
            reading = concurrent.futures.ThreadPoolExecutor(1)
            writing = concurrent.futures.ThreadPoolExecutor(1)
            fetch = functools.partial(next, chunks, None)
            held = None
            try:
                coming = reading.submit(fetch)
                written = None
                while True:
                    fetched = coming.result()
                    if fetched is None:
                        break
                    coming = reading.submit(fetch)
                    read += len(fetched)
                    rows = fetched if held is None else \
                        pd.concat([held, fetched], ignore_index=True)
                    ready, held = _split_last_spell(rows, key)
                    answers = _grouped(ready, episode_id, options, threads)
                    staged = _staged(written, staged, progress)
                    written = writing.submit(_write, connection, copy, answers)
                if held is not None and len(held):
                    answers = _grouped(held, episode_id, options, threads)
                    staged = _staged(written, staged, progress)
                    written = writing.submit(_write, connection, copy, answers)
                staged = _staged(written, staged, progress)
            finally:
                # Nothing may still use a connection when it is closed.
                reading.shutdown(wait=True, cancel_futures=True)
                writing.shutdown(wait=True, cancel_futures=True)
            # The source's snapshot may hold the target, which is about to
            # be emptied.
            source.rollback()
            _put_in_place(connection, target, key_name)
    except BaseException as error:
        if checked and hasattr(error, "add_note"):
            error.add_note(f"orvane.sql.group_table stopped after reading {read} "
                           f"rows ({staged} episodes staged): nothing was written "
                           f"to {into}, which holds its previous results")
        raise
    finally:
        source.close()
        if chunks is not None:
            try:
                chunks.close()
            except psycopg.Error:
                pass  # the stream went with its connection, as it should
        connection.close()
    if mended:
        warnings.warn(NormalisableWarning(normalisable_text(mended)), stacklevel=2)
    if sum(keyless):
        warnings.warn(SpellKeyWarning(keyless_text(sum(keyless))), stacklevel=2)
    return staged


def _grouped(rows, episode_id, options, threads):
    """The spell keys, episode "Id"s and answers of a frame of whole
    spells, or None for no rows."""
    if not len(rows):
        return None
    key = options["key"]
    out = _group_checked(rows.iloc[:, :-1], options["grouper"], options["mode"],
                         key, options["planned"], options["fields"], threads,
                         options["normalise_codes"], mended=options["mended"],
                         keyless=options["keyless"])
    keys = list(map(_key_text, rows.iloc[:, key].tolist()))
    ids = [None] * len(rows) if episode_id is None else \
        list(map(_key_text, rows.iloc[:, episode_id].tolist()))
    return keys, ids, out


def _write(connection, copy, answers):
    """Copies a chunk's answers into staging; their number."""
    if answers is None:
        return 0
    keys, ids, out = answers
    with connection.cursor() as writer:
        with writer.copy(copy) as stream:
            stream.write(_staging_text(keys, ids, out))
    return len(keys)


def _staged(written, staged, progress):
    """The episodes staged once a write is done (raising what it raised),
    told to `progress` when it wrote any."""
    if written is None:
        return staged
    count = written.result()
    if progress is not None and count:
        progress(staged + count)
    return staged + count


def _fetched_chunks(source, ordered, params, labels, chunk_rows):
    """Frames of `chunk_rows` rows from a server-side cursor, the values as
    psycopg loads them."""
    with source.cursor(name="orvane_episodes") as reader:
        reader.itersize = chunk_rows
        reader.execute(ordered, params)
        while True:
            rows = reader.fetchmany(chunk_rows)
            if not rows:
                return
            yield pd.DataFrame(rows, columns=labels, dtype=object)


# Types whose text form is what group_frame would send of psycopg's value:
# name, text, bpchar, varchar, int2, int4, int8, and the row number. Rows
# of only these (and arrays of the texts) come through COPY, many times
# faster to read than row by row through the cursor.
_AS_TEXT = {19, 25, 1042, 1043, 21, 23, 20}
_TEXT_ARRAYS = {1009, 1014, 1015}
_unescape = re.compile(r"\\(.)")
_escape = re.compile(rb"\\[^N]")
_ESCAPES = {"b": "\b", "f": "\f", "n": "\n", "r": "\r", "t": "\t", "v": "\v"}


def _copied_chunks(source, ordered, labels, arrays, missing, chunk_rows):
    """Frames of about `chunk_rows` rows from COPY's text form, the same
    values as _fetched_chunks gives for these types."""
    source.execute("SET LOCAL client_encoding TO 'UTF8'")
    statement = sql.SQL("COPY ({}) TO STDOUT").format(ordered)
    with source.cursor() as cursor, cursor.copy(statement) as stream:
        blocks, lines = [], 0
        for block in stream:
            block = bytes(block)
            blocks.append(block)
            lines += block.count(b"\n")
            if lines >= chunk_rows:
                yield _copy_frame(b"".join(blocks), labels, arrays, missing)
                blocks, lines = [], 0
        if blocks:
            yield _copy_frame(b"".join(blocks), labels, arrays, missing)


def _copy_frame(data, labels, arrays, missing):
    """COPY's text form as a frame: NULL is NaN, as group_frame reads it,
    but None in the columns named by `missing` (the key, the "Id"), which
    are compared and written as they are."""
    frame = pd.read_csv(io.BytesIO(data), sep="\t", header=None,
                        names=list(range(len(labels))), dtype=str,
                        quoting=csv.QUOTE_NONE, na_values=["\\N"],
                        keep_default_na=False, encoding="utf-8", engine="c")
    # Escapes are rare: only the rows that hold one are looked at. A
    # backslash before N is NULL, a field of its own, not an escape.
    escaped = np.flatnonzero([_escape.search(line) is not None
                              for line in data.split(b"\n")]) \
        if _escape.search(data) else np.zeros(0, dtype=np.int64)
    columns = {}
    for position in range(len(labels)):
        array = position < len(arrays) and arrays[position]
        if not (array or len(escaped) or position in missing):
            columns[position] = frame[position]
            continue
        values = frame[position].to_numpy(dtype=object)
        present = frame[position].notna().to_numpy()
        for row in escaped.tolist():
            if present[row] and "\\" in values[row]:
                values[row] = _unescape.sub(_escaped, values[row])
        if array:
            values[present] = _objects([_array(v) for v in values[present].tolist()])
        values[~present] = None
        columns[position] = values
    frame = pd.DataFrame(columns, copy=False)
    frame.columns = labels
    return frame


def _objects(values):
    """An object array of `values`, lists staying elements."""
    array = np.empty(len(values), dtype=object)
    for i, value in enumerate(values):
        array[i] = value
    return array


def _escaped(match):
    return _ESCAPES.get(match.group(1), match.group(1))


def _array(text):
    """A one-dimensional text array's literal as a list (NULL: None)."""
    if not (text.startswith("{") and text.endswith("}")) or text.startswith("{{"):
        raise ValueError(f"the array {text[:200]!r} is not a one-dimensional array "
                         "of texts")
    values = []
    body, i = text[1:-1], 0
    if not body:
        return values
    while True:
        if body.startswith('"', i):
            value, i = [], i + 1
            while body[i] != '"':
                if body[i] == "\\":
                    i += 1
                value.append(body[i])
                i += 1
            values.append("".join(value))
            i += 1
        else:
            end = body.find(",", i)
            end = len(body) if end < 0 else end
            value = body[i:end]
            values.append(None if value == "NULL" else value)
            i = end
        if i >= len(body):
            return values
        i += 1  # the comma


def _split_last_spell(rows, key):
    """The rows that end with a whole spell, and the last spell's rows,
    which the next chunk may go on with. Keys are compared by their text,
    as group_frame compares them; a NULL or empty key is a spell of its
    own."""
    keys = spell_key_texts(rows.iloc[:, key])
    last = keys[-1]
    if last is None:
        return rows, None
    differs = np.flatnonzero(keys != last)
    start = differs[-1] + 1 if len(differs) else 0
    return rows.iloc[:start], rows.iloc[start:].reset_index(drop=True)


def _columns_sql(spell_key):
    return sql.SQL(", ").join(
        sql.SQL("{} {}").format(sql.Identifier(name), sql.SQL(kind))
        for name, kind in [(spell_key, "text")] + RESULT_COLUMNS)


def _create_staging(connection, spell_key):
    # A temporary table leaves nothing behind whatever stops the run, and
    # writes no WAL.
    connection.execute(sql.SQL("CREATE TEMPORARY TABLE {} ({}) ON COMMIT DROP").format(
        _STAGING_TABLE, _columns_sql(spell_key)))


def _put_in_place(connection, target, spell_key):
    """Replaces the target's rows with the staged ones, creating the table
    when missing. An existing table is kept (its grants, views and indexes
    stay), so its columns must be the ones a run writes. DELETE, unlike
    TRUNCATE, leaves the old rows to snapshots older than the commit (a
    REPEATABLE READ reader that began before it sees the old results, not
    an empty table) and does not lock readers out; the dead rows are
    vacuum's to reclaim."""
    connection.execute(sql.SQL("CREATE TABLE IF NOT EXISTS {} ({})").format(
        target, _columns_sql(spell_key)))
    found = connection.execute(
        "SELECT attname FROM pg_attribute WHERE attrelid = %s::regclass"
        " AND attnum > 0 AND NOT attisdropped ORDER BY attnum",
        [target.as_string(connection)]).fetchall()
    wanted = [spell_key] + [name for name, _ in RESULT_COLUMNS]
    if [name for (name,) in found] != wanted:
        raise GroupTableError(
            f"the table {target.as_string(connection)} has the columns "
            f"{', '.join(n for (n,) in found)}, not the results' "
            f"{', '.join(wanted)}: drop it or write into another table")
    connection.execute(sql.SQL("DELETE FROM {}").format(target))
    connection.execute(sql.SQL("INSERT INTO {} SELECT * FROM {}").format(
        target, _STAGING_TABLE))
