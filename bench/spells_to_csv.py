#!/usr/bin/python3
"""Writes the spells of one mode from a file of grouping requests (JSON
lines, as orvane_bench_generate writes them) as a CSV extract for
`orvane group --format csv`: one row per episode under a SpellId column,
multi-valued items in NAME_1, NAME_2, ... columns.

With --shuffle the rows come in a random order, so that the rows of a spell
are apart: the shape `group --unsorted` gathers.

    orvane_bench_generate --reference D --spells F --count 1000000 --shape general
    bench/spells_to_csv.py F --shuffle 7 > unsorted.csv
    /usr/bin/time -v build/orvane group --reference D --mode APC --unsorted \\
        --accept-header-mismatch -q -o /dev/null unsorted.csv
"""

import argparse
import csv
import json
import random
import sys

SINGLE = ["Id", "PROCODET", "Age", "SEX", "MAINSPEF", "TRETSPEF", "CLASSPAT", "ADMIMETH", "PURCODE"]
MULTI = {"Diagnosis": 12, "Procedure": 12, "WardSec": 4}


def rows_of(path, mode):
    with open(path, encoding="utf-8") as lines:
        for line in lines:
            request = json.loads(line)
            if request.get("Group") != mode:
                continue
            spell = request["Spell"]
            for episode in spell.get("Episodes", []):
                row = [spell["Id"]] + [episode.get(name, "") for name in SINGLE]
                for name, width in MULTI.items():
                    values = [v for v in episode.get(name, []) if isinstance(v, str)][:width]
                    row += values + [""] * (width - len(values))
                yield row


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("spells", help="grouping requests, one JSON document a line")
    parser.add_argument("--mode", default="APC", help="the requests' \"Group\" to take (default APC)")
    parser.add_argument("--shuffle", type=int, metavar="SEED", help="write the rows in a random order")
    options = parser.parse_args()
    rows = rows_of(options.spells, options.mode)
    if options.shuffle is not None:
        rows = list(rows)
        random.Random(options.shuffle).shuffle(rows)
    out = csv.writer(sys.stdout, lineterminator="\n")
    out.writerow(["SpellId"] + SINGLE + ["%s_%d" % (name, i + 1) for name, width in MULTI.items() for i in range(width)])
    out.writerows(rows)


if __name__ == "__main__":
    main()
