#!/usr/bin/python3
"""Spells per second of orvane.group_frame, on one process and on a Dask
LocalCluster, against `orvane group` on the same episodes as CSV.

The spells come from the benchmark generator (build/bench/
orvane_bench_generate, the general shape of national tables, admitted care
only). The frame is shaped unlike a tidy extract: rows of different spells
interleaved, "Age" a float column with gaps, up to 20 diagnosis columns
mostly empty. `orvane group` reads the same cells as CSV with each spell's
rows adjacent, as it needs them. Every run's answers are checked against the
first one's before a figure is printed.

Usage: bench_group_frame.py [--spells N] [--workers 1,2,4] [--threads 4]
                            [--build DIR]
"""

import argparse
import csv
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

import orvane  # noqa: E402


def generate(build, folder, count):
    reference = folder / "reference"
    spells = folder / "spells.jsonl"
    subprocess.run([str(build / "bench" / "orvane_bench_generate"),
                    "--reference", f"{reference}/", "--shape", "general",
                    "--nac-permille", "0", "--spells", str(spells),
                    "--count", str(count)], check=True)
    return reference, spells


def episode_rows(spells):
    """Columns of one row per episode; lists spread over NAME_1, NAME_2, ...
    A spell without "Id", or with an empty one, gets a key of its own:
    `orvane group` reads rows of one key apart as spells apart, where
    group_frame gathers them."""
    columns = {}
    row = 0
    for number, line in enumerate(open(spells, encoding="utf-8")):
        spell = json.loads(line)["Spell"]
        key = spell.get("Id") or f"~{number}"
        for episode in spell.get("Episodes", []):
            cells = {"SpellId": key}
            for name, value in episode.items():
                if isinstance(value, list):
                    for i, item in enumerate(value, 1):
                        cells[f"{name}_{i}"] = item
                elif isinstance(value, str) and name != "SpellId":
                    cells[name] = value
            for name, value in cells.items():
                if name not in columns:
                    columns[name] = [None] * row
                columns[name].append(value)
            row += 1
            for values in columns.values():
                if len(values) < row:
                    values.append(None)
    return pd.DataFrame(columns)


def rate(spells, seconds):
    return f"{spells / seconds:,.0f}"


def timed(label, spells, work):
    start = time.perf_counter()
    result = work()
    seconds = time.perf_counter() - start
    print(f"{label:<44} {seconds:8.2f} s {rate(spells, seconds):>12} spells/s",
          flush=True)
    return result, seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--spells", type=int, default=1_000_000)
    parser.add_argument("--workers", default="1,2,4")
    parser.add_argument("--build", type=pathlib.Path,
                        default=HERE.parents[1] / "build")
    parser.add_argument("--threads", default="",
                        help="also run group_frame with these thread counts")
    parser.add_argument("--partitions-per-worker", type=int, default=4)
    arguments = parser.parse_args()
    workers = [int(w) for w in arguments.workers.split(",") if w]
    threads_runs = [int(t) for t in arguments.threads.split(",") if t]

    with tempfile.TemporaryDirectory(prefix="orvane-bench-") as temporary:
        folder = pathlib.Path(temporary)
        reference, spells = generate(arguments.build, folder, arguments.spells)
        adjacent = episode_rows(spells)
        adjacent["Age"] = pd.to_numeric(adjacent["Age"], errors="coerce")
        count = adjacent["SpellId"].nunique()
        print(f"{count:,} spells, {len(adjacent):,} episodes, "
              f"{adjacent.shape[1]} columns; {os.cpu_count()} cores", flush=True)
        csv_path = folder / "spells.csv"
        adjacent.to_csv(csv_path, index=False)
        # Interleave the spells: every row a random place, the rows of a
        # spell taking theirs in their own order.
        places = np.random.default_rng(1).permutation(len(adjacent))
        codes = pd.factorize(adjacent["SpellId"])[0]
        assigned = np.empty(len(adjacent), dtype=np.int64)
        assigned[np.lexsort((np.arange(len(adjacent)), codes))] = \
            places[np.lexsort((places, codes))]
        interleaved = adjacent.iloc[np.argsort(assigned)]

        host = [str(arguments.build / "orvane"), "group", "--reference",
                f"{reference}/", "--mode", "APC", "--quiet",
                "--accept-header-mismatch", "--input",
                str(csv_path), "--output", str(folder / "grouped.csv")]
        _, host_one = timed("orvane group --threads 1 (CSV)", count,
                            lambda: subprocess.run(host + ["--threads", "1"],
                                                   check=True))
        timed(f"orvane group --threads {os.cpu_count()} (CSV)", count,
              lambda: subprocess.run(host, check=True))
        with open(folder / "grouped.csv", encoding="utf-8") as file:
            assert sum(1 for _ in csv.DictReader(file)) == len(adjacent)

        grouper = orvane.Grouper(reference)
        expected, one = timed("group_frame threads=1 (interleaved)", count,
                              lambda: orvane.group_frame(interleaved, grouper=grouper,
                                                         threads=1))
        for threads in threads_runs:
            out, _ = timed(f"group_frame threads={threads} (interleaved)", count,
                           lambda: orvane.group_frame(interleaved, grouper=grouper,
                                                      threads=threads))
            assert out.equals(expected)
        out, _ = timed("group_frame threads=1 (adjacent)", count,
                       lambda: orvane.group_frame(adjacent, grouper=grouper,
                                                  threads=1))
        assert out.equals(expected.loc[adjacent.index])
        print(f"group_frame threads=1 / orvane group --threads 1: "
              f"{host_one / one:.2f}", flush=True)

        if not workers:
            return
        import dask.dataframe as dd
        from distributed import Client, LocalCluster, wait as wait_for

        from orvane import dask as orvane_dask

        def wait(collection):
            wait_for(collection)
            return collection
        for n in workers:
            with LocalCluster(n_workers=n, threads_per_worker=1, processes=True,
                              dashboard_address=":0") as cluster, \
                    Client(cluster) as client:
                for shape, frame in (("adjacent", adjacent),
                                     ("interleaved", interleaved)):
                    ddf = dd.from_pandas(
                        frame, npartitions=n * arguments.partitions_per_worker,
                        sort=False)
                    ddf = client.persist(ddf)
                    client.wait_for_workers(n)
                    # The answers stay in the workers' memory, as the
                    # one-process answers stay in this one's; fetching them
                    # here would time pickling rather than grouping.
                    out, _ = timed(
                        f"dask, {n} worker(s), {shape}", count,
                        lambda: wait(client.persist(orvane_dask.group_frame(
                            ddf, reference=reference))))
                    assert out.compute().equals(expected.loc[frame.index])


if __name__ == "__main__":
    main()
