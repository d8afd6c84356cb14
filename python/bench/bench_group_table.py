#!/usr/bin/python3
"""Episodes per second of orvane.sql.group_table from a PostgreSQL table to
a results table, against the CSV route on the same rows: the table exported
as CSV, `orvane group` on it, and its output loaded back.

The episodes come from the benchmark generator, as in bench_group_frame.py
(lists spread over NAME_N text columns), and are loaded with COPY into a
table of a throwaway server started in a temporary folder (the tests'
helper). group_table's time is split by phase: the server's sort and the
first chunk, fetching the other chunks, making frames of them, group_frame,
and putting the answers in place. Reading and writing run on threads of their own
beside the grouping, so the phases overlap: each is the time spent in it,
not a share of the run's wall time.

Usage: bench_group_table.py [--spells N] [--chunk-rows N] [--threads N]
                            [--build DIR]
"""

import argparse
import csv
import os
import pathlib
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))
sys.path.insert(0, str(HERE.parent / "tests"))
sys.path.insert(0, str(HERE))

import pandas as pd  # noqa: E402
import psycopg  # noqa: E402
from psycopg import sql  # noqa: E402

import orvane  # noqa: E402
import orvane.sql  # noqa: E402
import pgserver  # noqa: E402
from bench_group_frame import episode_rows, generate  # noqa: E402


class Phases:
    """Wall time spent inside the wrapped callables, by name."""

    def __init__(self):
        self.seconds = {}

    def wrap(self, name, function):
        def timed(*args, **kwargs):
            start = time.perf_counter()
            try:
                return function(*args, **kwargs)
            finally:
                self.seconds[name] = self.seconds.get(name, 0.0) + \
                    time.perf_counter() - start
        return timed


def load(dsn, frame):
    names = sql.SQL(", ").join(sql.SQL("{} text").format(sql.Identifier(c))
                               for c in frame.columns)
    with psycopg.connect(dsn) as connection:
        connection.execute(sql.SQL("CREATE TABLE episodes ({})").format(names))
        with connection.cursor().copy("COPY episodes FROM STDIN") as stream:
            for row in frame.itertuples(index=False):
                stream.write_row(row)
        connection.execute("ANALYZE episodes")


def timed(label, episodes, work, lines):
    start = time.perf_counter()
    result = work()
    seconds = time.perf_counter() - start
    lines.append((label, seconds))
    print(f"{label:<52} {seconds:8.2f} s {episodes / seconds:>12,.0f} episodes/s",
          flush=True)
    return result, seconds


def group_table_by_phase(dsn, reference, chunk_rows, threads):
    phases = Phases()

    def timed_chunks(chunks):
        def wrapped(*args, **kwargs):
            stream = chunks(*args, **kwargs)
            first = True
            while True:
                start = time.perf_counter()
                try:
                    frame = next(stream)
                except StopIteration:
                    return
                finally:
                    name = "the server's sort and the first chunk" if first else \
                        "reading the other chunks"
                    phases.seconds[name] = phases.seconds.get(name, 0.0) + \
                        time.perf_counter() - start
                    first = False
                yield frame
        return wrapped

    names = ["_copied_chunks", "_fetched_chunks", "_copy_frame", "_group_checked",
             "_put_in_place"]
    saved = {name: getattr(orvane.sql, name) for name in names}
    orvane.sql._copied_chunks = timed_chunks(saved["_copied_chunks"])
    orvane.sql._fetched_chunks = timed_chunks(saved["_fetched_chunks"])
    orvane.sql._copy_frame = phases.wrap("  (of which parsing COPY's text with pandas)",
                                         saved["_copy_frame"])
    orvane.sql._group_checked = phases.wrap("group_frame", saved["_group_checked"])
    orvane.sql._put_in_place = phases.wrap("putting the answers in place",
                                           saved["_put_in_place"])
    try:
        start = time.perf_counter()
        written = orvane.sql.group_table(dsn, "SELECT * FROM episodes",
                                         reference=reference, into="grouped",
                                         chunk_rows=chunk_rows,
                                         threads=threads)
        total = time.perf_counter() - start
    finally:
        for name, function in saved.items():
            setattr(orvane.sql, name, function)
    return written, total, phases.seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--spells", type=int, default=826_000,
                        help="spells to generate (1.21 episodes each)")
    parser.add_argument("--chunk-rows", type=int, default=50_000)
    parser.add_argument("--threads", type=int, default=os.cpu_count(),
                        help="group_table's threads, and orvane group's beside it")
    parser.add_argument("--build", type=pathlib.Path,
                        default=HERE.parents[1] / "build")
    arguments = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="orvane-bench-") as temporary, \
            pgserver.running_server() as dsn:
        folder = pathlib.Path(temporary)
        os.chmod(folder, 0o755)
        reference, spells = generate(arguments.build, folder, arguments.spells)
        frame = episode_rows(spells)
        count = len(frame)
        print(f"{frame['SpellId'].nunique():,} spells, {count:,} episodes, "
              f"{frame.shape[1]} columns; {os.cpu_count()} cores", flush=True)
        start = time.perf_counter()
        load(dsn, frame)
        print(f"loaded with COPY in {time.perf_counter() - start:.2f} s", flush=True)
        del frame

        lines = []
        written, total, phases = group_table_by_phase(dsn, str(reference),
                                                      arguments.chunk_rows,
                                                      arguments.threads)
        assert written == count
        label = f"group_table, table to table, threads={arguments.threads}"
        lines.append((label, total))
        print(f"{label:<52} {total:8.2f} s "
              f"{count / total:>12,.0f} episodes/s", flush=True)
        # The phases overlap (reading and writing have threads of their
        # own), so what they leave of the run is no phase's.
        for name, seconds in phases.items():
            print(f"    {name:<48} {seconds:8.2f} s {100 * seconds / total:5.1f} %")

        csv_in = folder / "episodes.csv"
        csv_out = folder / "grouped.csv"

        def export():
            with psycopg.connect(dsn) as connection, open(csv_in, "wb") as file:
                with connection.cursor().copy(
                        'COPY (SELECT * FROM episodes ORDER BY "SpellId") '
                        "TO STDOUT WITH (FORMAT csv, HEADER)") as stream:
                    for block in stream:
                        file.write(block)

        _, exported = timed("CSV: export, ordered by spell", count, export, lines)
        host = [str(arguments.build / "orvane"), "group", "--reference",
                f"{reference}/", "--mode", "APC", "--quiet",
                "--accept-header-mismatch", "--input",
                str(csv_in), "--output", str(csv_out)]
        _, one = timed("CSV: orvane group --threads 1", count,
                       lambda: subprocess.run(host + ["--threads", "1"], check=True),
                       lines)
        _, many = timed(f"CSV: orvane group --threads {arguments.threads}", count,
                        lambda: subprocess.run(
                            host + ["--threads", str(arguments.threads)], check=True),
                        lines)

        def load_back():
            with open(csv_out, encoding="utf-8") as file:
                header = next(csv.reader(file))
            names = sql.SQL(", ").join(sql.SQL("{} text").format(sql.Identifier(c))
                                       for c in header)
            with psycopg.connect(dsn) as connection:
                connection.execute(sql.SQL("CREATE TABLE grouped_csv ({})").format(names))
                with connection.cursor().copy(
                        "COPY grouped_csv FROM STDIN WITH (FORMAT csv, HEADER)") \
                        as stream, open(csv_out, "rb") as file:
                    while block := file.read(1 << 20):
                        stream.write(block)
                return connection.execute("SELECT count(*) FROM grouped_csv").fetchone()[0]

        loaded, back = timed("CSV: output loaded back with COPY", count, load_back, lines)
        assert loaded == count, (loaded, count)
        round_trip = exported + one + back
        print(f"{'CSV round trip, orvane group --threads 1':<52} {round_trip:8.2f} s "
              f"{count / round_trip:>12,.0f} episodes/s")
        round_trip_many = exported + many + back
        print(f"{f'CSV round trip, orvane group --threads {arguments.threads}':<52} "
              f"{round_trip_many:8.2f} s {count / round_trip_many:>12,.0f} episodes/s")
        print(f"group_table's speed / the CSV round trip's: {round_trip / total:.2f} x "
              f"with orvane group --threads 1, {round_trip_many / total:.2f} x with "
              f"--threads {arguments.threads}")


if __name__ == "__main__":
    main()
