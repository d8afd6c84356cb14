#!/usr/bin/python3
"""What a Grouper costs to make, and what spell keys cost to tell apart.

For the sample folder and the generator's national folders (the general
shape, at --table-scale 1 and 16): the first Grouper of a folder (preparing
the module and running the command line's check before grouping), the check
alone, and a Grouper whose preparation is shared (the folder's fingerprint
and the loader's map). Then the spell codes of 1.2 million keys read as
text with empty cells, as integers, and as mixed integers and texts, each
the best of three.

Usage: bench_preparation.py [--build DIR] [--keys N]
"""

import argparse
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
from orvane import _module, frame  # noqa: E402


def best(function, repeat=3):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        function()
        times.append(time.perf_counter() - start)
    return min(times)


def folders(build, top):
    yield "sample", build / "sampledata"
    for scale in (1, 16):
        folder = top / f"national-{scale}"
        subprocess.run([str(build / "bench" / "orvane_bench_generate"),
                        "--reference", str(folder), "--shape", "general",
                        "--table-scale", str(scale)],
                       check=True, stdout=subprocess.DEVNULL)
        yield f"national, --table-scale {scale}", folder


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", type=pathlib.Path,
                        default=HERE.parent.parent / "build")
    parser.add_argument("--keys", type=int, default=1_200_000)
    arguments = parser.parse_args()
    module = str(arguments.build / _module.MODULE_NAME)

    with tempfile.TemporaryDirectory(prefix="orvane-bench-") as top:
        for name, folder in folders(arguments.build, pathlib.Path(top)):
            start = time.perf_counter()
            first = orvane.Grouper(folder, module=module)
            made = time.perf_counter() - start
            check = best(lambda: _module.check_reference(first.folder, first._module))
            shared = best(lambda: [orvane.Grouper(folder, module=module)
                                   for _ in range(100)]) / 100
            print(f"{name:<28} first Grouper {made * 1e3:8.1f} ms, the check "
                  f"alone {check * 1e3:7.1f} ms, a shared Grouper "
                  f"{shared * 1e6:6.0f} us")

    count = arguments.keys
    rng = np.random.default_rng(1)
    numbers = rng.integers(0, count // 3, count)
    shapes = {
        "texts, 0.5 % empty": pd.Series(np.where(
            rng.random(count) < 0.005, "", numbers.astype(str)), dtype=object),
        "int64": pd.Series(numbers),
        "integers and texts": pd.Series(
            [n if i % 2 else str(n) for i, n in enumerate(numbers.tolist())],
            dtype=object),
    }
    for name, keys in shapes.items():
        seconds = best(lambda: frame._with_spells_alone(*frame._spell_ids(keys)))
        print(f"spell codes of {count:,} keys, {name:<20} {seconds * 1e3:7.0f} ms")


if __name__ == "__main__":
    main()
