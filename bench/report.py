#!/usr/bin/env python3
"""Summarises the benchmark programs' JSON output and draws the scaling plot.

Usage: bench/report.py RESULTS_DIR [PLOT.svg]

RESULTS_DIR holds process.json, prepare.json and scaling.json as written by
--benchmark_out=FILE --benchmark_out_format=json (scripts/bench.sh does
this). Prints the figures the targets are stated in and writes the plot of
throughput and scaling efficiency against threads as SVG (default:
RESULTS_DIR/scaling.svg). Needs nothing beyond the standard library.
"""

import json
import os
import sys


def load(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError) as error:
        sys.exit(f"report.py: cannot read {path}: {error}")


def runs(document):
    """Benchmark runs by name, leaving out aggregates of repetitions except
    the median, which replaces its runs when present."""
    by_name = {}
    medians = {}
    for run in document.get("benchmarks", []):
        if run.get("run_type") == "aggregate":
            if run.get("aggregate_name") == "median":
                medians[run["run_name"]] = run
            continue
        by_name.setdefault(run.get("run_name", run["name"]), run)
    by_name.update(medians)
    return by_name


def find(by_name, prefix):
    for name, run in by_name.items():
        if name.startswith(prefix):
            return run
    return None


def scaling_series(by_name, benchmark):
    series = []
    for name, run in by_name.items():
        if not name.startswith(benchmark + "/"):
            continue
        threads = int(run.get("threads", 1))
        series.append((threads, run["spells_per_second"], run["items_per_second"]))
    series.sort()
    return series


def efficiency(series):
    if not series or series[0][0] != 1:
        return []
    base = series[0][1]
    return [(t, rate / (base * t)) for t, rate, _ in series]


def svg_plot(library, floor, cores, path):
    width, height = 900, 380
    panel_w, panel_h = 340, 260
    left1, left2, top = 80, 530, 50

    def axis(x0, y0, x_max, y_max, y_label, y_format, title):
        parts = [
            f'<text x="{x0 + panel_w / 2}" y="{top - 20}" text-anchor="middle" '
            f'font-size="15" font-weight="bold">{title}</text>',
            f'<line x1="{x0}" y1="{y0 + panel_h}" x2="{x0 + panel_w}" '
            f'y2="{y0 + panel_h}" stroke="black"/>',
            f'<line x1="{x0}" y1="{y0}" x2="{x0}" y2="{y0 + panel_h}" stroke="black"/>',
            f'<text x="{x0 + panel_w / 2}" y="{y0 + panel_h + 40}" '
            f'text-anchor="middle" font-size="13">threads</text>',
            f'<text x="{x0 - 60}" y="{y0 + panel_h / 2}" font-size="13" '
            f'text-anchor="middle" transform="rotate(-90 {x0 - 60} '
            f'{y0 + panel_h / 2})">{y_label}</text>',
        ]
        for t in range(1, x_max + 1):
            x = x0 + (t - 1) / (x_max - 1) * panel_w
            parts.append(f'<line x1="{x}" y1="{y0 + panel_h}" x2="{x}" '
                         f'y2="{y0 + panel_h + 5}" stroke="black"/>')
            parts.append(f'<text x="{x}" y="{y0 + panel_h + 20}" '
                         f'text-anchor="middle" font-size="12">{t}</text>')
        for k in range(6):
            value = y_max * k / 5
            y = y0 + panel_h - k / 5 * panel_h
            parts.append(f'<line x1="{x0 - 5}" y1="{y}" x2="{x0}" y2="{y}" stroke="black"/>')
            parts.append(f'<line x1="{x0}" y1="{y}" x2="{x0 + panel_w}" y2="{y}" '
                         f'stroke="#ddd"/>')
            parts.append(f'<text x="{x0 - 8}" y="{y + 4}" text-anchor="end" '
                         f'font-size="12">{y_format(value)}</text>')
        return parts

    def line(points, x0, y0, x_max, y_max, colour, dashed=False, marks=True):
        coords = [(x0 + (t - 1) / (x_max - 1) * panel_w,
                   y0 + panel_h - min(v, y_max) / y_max * panel_h) for t, v in points]
        dash = ' stroke-dasharray="6,4"' if dashed else ""
        parts = [f'<polyline fill="none" stroke="{colour}" stroke-width="2"{dash} '
                 f'points="{" ".join(f"{x:.1f},{y:.1f}" for x, y in coords)}"/>']
        if marks:
            parts += [f'<circle cx="{x:.1f}" cy="{y:.1f}" r="4" fill="{colour}"/>'
                      for x, y in coords]
        return parts

    x_max = max(t for t, _, _ in library)
    rate_max = max(library[0][1] * x_max, max(r for _, r, _ in library)) * 1.05
    parts = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" '
             f'height="{height}" font-family="sans-serif">',
             '<rect width="100%" height="100%" fill="white"/>']
    parts += axis(left1, top, x_max, rate_max, "spells per second",
                  lambda v: f"{v / 1000:.0f}k", "CS_Process throughput")
    ideal = [(t, library[0][1] * t) for t, _, _ in library]
    parts += line(ideal, left1, top, x_max, rate_max, "#999", dashed=True, marks=False)
    parts += line([(t, r) for t, r, _ in library], left1, top, x_max, rate_max, "#1f77b4")
    parts += axis(left2, top, x_max, 1.1, "scaling efficiency",
                  lambda v: f"{v:.2f}", "Scaling efficiency")
    parts += line([(1, 0.85), (x_max, 0.85)], left2, top, x_max, 1.1, "#d62728",
                  dashed=True, marks=False)
    parts += line(efficiency(library), left2, top, x_max, 1.1, "#1f77b4")
    if floor:
        parts += line(efficiency(floor), left2, top, x_max, 1.1, "#ff7f0e")
    legend_y = height - 22
    parts += [
        f'<line x1="{left1}" y1="{legend_y}" x2="{left1 + 30}" y2="{legend_y}" '
        f'stroke="#1f77b4" stroke-width="2"/>',
        f'<text x="{left1 + 36}" y="{legend_y + 4}" font-size="12">library (CS_Process)</text>',
        f'<line x1="{left1 + 190}" y1="{legend_y}" x2="{left1 + 220}" y2="{legend_y}" '
        f'stroke="#999" stroke-width="2" stroke-dasharray="6,4"/>',
        f'<text x="{left1 + 226}" y="{legend_y + 4}" font-size="12">linear from 1 thread</text>',
        f'<line x1="{left1 + 380}" y1="{legend_y}" x2="{left1 + 410}" y2="{legend_y}" '
        f'stroke="#ff7f0e" stroke-width="2"/>',
        f'<text x="{left1 + 416}" y="{legend_y + 4}" font-size="12">JSON floor</text>',
        f'<line x1="{left1 + 510}" y1="{legend_y}" x2="{left1 + 540}" y2="{legend_y}" '
        f'stroke="#d62728" stroke-width="2" stroke-dasharray="6,4"/>',
        f'<text x="{left1 + 546}" y="{legend_y + 4}" font-size="12">target 0.85</text>',
        f'<text x="{width - 10}" y="{height - 6}" text-anchor="end" font-size="11" '
        f'fill="#555">{cores} cores</text>',
        "</svg>",
    ]
    with open(path, "w") as f:
        f.write("\n".join(parts) + "\n")


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__.strip().splitlines()[2])
    folder = sys.argv[1]
    plot = sys.argv[2] if len(sys.argv) == 3 else os.path.join(folder, "scaling.svg")
    process = runs(load(os.path.join(folder, "process.json")))
    prepare = runs(load(os.path.join(folder, "prepare.json")))
    scaling_doc = load(os.path.join(folder, "scaling.json"))
    scaling = runs(scaling_doc)
    context = scaling_doc.get("context", {})
    cores = context.get("num_cpus", "?")

    print(f"machine: {cores} cores (num_cpus), load average "
          f"{context.get('load_avg', '?')}")
    for mode, arg in (("APC", "0"), ("NAC", "1")):
        versus = find(process, f"BM_ProcessVersusFloor/nac:{arg}")
        library = find(process, f"BM_ProcessLibrary/nac:{arg}")
        floor = find(process, f"BM_ProcessFloor/nac:{arg}")
        if versus is None:
            continue
        print(f"CS_Process {mode}: library {versus['library_ns'] / 1000:.2f} us, "
              f"floor {versus['floor_ns'] / 1000:.2f} us per spell, ratio "
              f"{versus['ratio']:.2f} (target 2.5); separately timed: library "
              f"{library['real_time'] / 1000:.2f} us, floor {floor['real_time'] / 1000:.2f} us"
              f" (request {versus['request_bytes']:.0f} B, answer {versus['answer_bytes']:.0f} B)")
    versus = find(prepare, "BM_PrepareVersusFloor")
    if versus is not None:
        reader = find(prepare, "BM_PrepareReaderOnly")
        print(f"CS_Prepare: library {versus['library_ms']:.1f} ms, floor "
              f"{versus['floor_ms']:.1f} ms, ratio {versus['ratio']:.2f} (target 2); "
              f"the library's reader alone {reader['real_time']:.1f} ms")
    library = scaling_series(scaling, "BM_ProcessThreads")
    floor = scaling_series(scaling, "BM_FloorThreads")
    for name, series in (("library", library), ("floor", floor)):
        for (t, rate, gb_rate), (_, eff) in zip(series, efficiency(series)):
            print(f"threads {t}: {name} {rate:,.0f} spells/s, efficiency {eff:.2f} "
                  f"(per-thread mean: {gb_rate:,.0f} spells/s)")
    if library:
        svg_plot(library, floor, cores, plot)
        print(f"plot: {plot}")


if __name__ == "__main__":
    main()
