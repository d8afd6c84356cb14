#!/usr/bin/python3
"""What normalise_codes=True costs orvane.group_frame, and what the hint
after a run without it costs, on an extract with dirty codes.

The frame holds copies of the sample spells of examples/apc.jsonl, rows of
spells interleaved, with a share of the code cells in lower case, with
blanks around them or missing, and up to 12 numbered diagnosis columns,
mostly empty. These are timed: the clean frame (whose sample codes the
module refuses now and then, so the hint has spells to group again);
normalising alone; the dirty frame with normalise_codes=True; the dirty frame trimmed and upper-cased by hand with
Series.map first (what users did before); and the dirty frame without the
option, which groups the spells with invalid values a second time to count
what it would mend. The answers of the option and of the hand's work are
checked to be the same.

Each figure is the best of two runs.

Usage: bench_normalise.py [--rows N] [--dirty SHARE] [--threads N] [--build DIR]
"""

import argparse
import json
import pathlib
import random
import sys
import time
import warnings

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

import orvane  # noqa: E402

CODES = ("Diagnosis", "Procedure")


def clean_rows(count, seed):
    spells = []
    for line in (HERE.parents[1] / "examples" / "apc.jsonl").read_text().splitlines():
        request = json.loads(line)
        if request.get("Group") == "APC" and isinstance(request.get("Spell"), dict) \
                and isinstance(request["Spell"].get("Episodes"), list):
            spells.append(request["Spell"])
    rng = random.Random(seed)
    rows, copy = [], 0
    while len(rows) < count:
        spell = rng.choice(spells)
        copy += 1
        for episode in spell["Episodes"]:
            if not isinstance(episode, dict):
                continue
            row = {"SpellId": f"{spell.get('Id', 'S')}#{copy}"}
            for name, value in episode.items():
                if isinstance(value, list):
                    for i, code in enumerate(value[:12]):
                        row[f"{name}_{i + 1}"] = code
                else:
                    row[name] = value
            rows.append(row)
    rows = rows[:count]
    # Spells' rows interleaved, each spell's in order.
    order = sorted(range(len(rows)), key=lambda i: (rng.random() < 0.3, i))
    return pd.DataFrame([rows[i] for i in order], dtype=object)


def dirtied(frame, share, seed):
    rng = np.random.default_rng(seed)
    dirty = frame.copy()
    for column in dirty.columns:
        if not column.startswith(CODES) and column not in ("SEX", "MAINSPEF"):
            continue
        values = dirty[column].to_numpy(dtype=object)
        for i in np.flatnonzero(rng.random(len(values)) < share):
            if isinstance(values[i], str):
                values[i] = [values[i].lower(), " " + values[i], values[i].lower() + " \t"][i % 3]
        dirty[column] = values
    return dirty


def by_hand(frame, fields):
    """The hand's way: Series.map over each column of a mode's field."""
    out = frame.copy()
    for column in out.columns:
        base = column.rsplit("_", 1)[0] if column.rsplit("_", 1)[-1].isdigit() else column
        if base not in fields.upper:
            continue
        upper = fields.upper[base]
        out[column] = out[column].map(
            lambda v: (v.strip(" \t").upper() if upper else v.strip(" \t"))
            if isinstance(v, str) else v)
    return out


def timed(label, run, results):
    """The best of two runs."""
    seconds = None
    for _ in range(2):
        start = time.perf_counter()
        with warnings.catch_warnings(record=True) as said:
            warnings.simplefilter("always")
            out = run()
        took = time.perf_counter() - start
        seconds = took if seconds is None else min(seconds, took)
    results.append((label, seconds, out, [str(w.message) for w in said
                                          if w.category is orvane.frame.NormalisableWarning]))
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=250_000)
    parser.add_argument("--dirty", type=float, default=0.4)
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--build", default=str(HERE.parents[1] / "build"))
    args = parser.parse_args()
    build = pathlib.Path(args.build)
    grouper = orvane.Grouper(str(build / "sampledata"),
                             module=str(build / "ProcessorOrvane_1819_x64.so"))
    clean = clean_rows(args.rows, seed=5)
    dirty = dirtied(clean, args.dirty, seed=6)
    fields = orvane.columns.ModeFields(grouper.schema, "APC")
    options = dict(grouper=grouper, threads=args.threads, accept_header_mismatch=True)
    # The first call pays for loading the helper and filling caches.
    orvane.group_frame(clean.head(1000), **options)
    results = []
    timed("clean frame", lambda: orvane.group_frame(clean, **options), results)
    _, planned, _ = orvane.frame.plan_frame(list(dirty.columns), "SpellId", None, fields,
                                            accept_header_mismatch=True)
    timed("normalising alone (what normalise_codes=True adds)",
          lambda: orvane.frame.normalised_frame(dirty, planned, fields), results)
    timed("dirty, normalise_codes=True",
          lambda: orvane.group_frame(dirty, normalise_codes=True, **options), results)
    timed("dirty, trimmed and upper-cased by hand first",
          lambda: orvane.group_frame(by_hand(dirty, fields), **options), results)
    timed("dirty, without the option (the hint counts)",
          lambda: orvane.group_frame(dirty, **options), results)
    # The sample spells hold codes the module refuses on purpose, some of
    # which normalising mends: the option and the hand's work must agree.
    pd.testing.assert_frame_equal(results[2][2], results[3][2], obj=results[2][0])
    print(f"{args.rows} rows, {clean.shape[1]} columns, a share of {args.dirty} of the "
          f"code cells dirty, threads {args.threads}, helper "
          f"{'on' if orvane.frame._helper is not None else 'off'}")
    for label, seconds, _, said in results:
        print(f"  {seconds:7.2f} s  {label}")
        for line in said:
            for part in line.splitlines():
                print(f"             {part}")


if __name__ == "__main__":
    main()
