#!/usr/bin/env python3
"""Summarises the benchmark programs' JSON output and draws the scaling plot.

Usage: bench/report.py RESULTS_DIR [PLOT.svg]

RESULTS_DIR holds process.json, prepare.json and scaling.json as written by
--benchmark_out=FILE --benchmark_out_format=json (scripts/bench.sh does
this). Prints, for every benchmark data set ("shape"), what its tables hold
and the figures the targets are stated in, then a table of every target for
every shape, and writes the plot of throughput, scaling efficiency and table
growth as SVG (default: RESULTS_DIR/scaling.svg). A file that is missing or
holds no run of a benchmark leaves its figures out. Needs nothing beyond the
standard library.
"""

import json
import math
import os
import sys

# CS_Process against the JSON floor, by mode.
PROCESS_TARGET = {"APC": 1.8, "NAC": 1.6}
GROWTH_TARGET = 1.3
PREPARE_TARGET = 2.0
EFFICIENCY_TARGET = 0.85
COLOURS = ["#1f77b4", "#2ca02c", "#9467bd", "#8c564b", "#e377c2", "#17becf"]
MODES = (("APC", "0"), ("NAC", "1"))


def load(path, required=True):
    try:
        with open(path) as f:
            return json.load(f)
    except FileNotFoundError:
        if required:
            sys.exit(f"report.py: cannot read {path}: no such file")
        return {}
    except (OSError, ValueError) as error:
        sys.exit(f"report.py: cannot read {path}: {error}")


def plain_name(name):
    """The run's name without the settings Google Benchmark appends
    ("min_time:2.000", "iterations:1", "real_time"), so that a benchmark is found by the
    name it was registered under, with its arguments and threads."""
    return "/".join(part for part in name.split("/")
                    if not part.startswith(("min_time:", "iterations:"))
                    and part != "real_time")


def runs(document):
    """Benchmark runs by plain name, leaving out failed runs and aggregates
    of repetitions except the median, which replaces its runs when
    present."""
    by_name = {}
    medians = {}
    for run in document.get("benchmarks", []):
        if run.get("error_occurred"):
            continue
        name = plain_name(run.get("run_name", run["name"]))
        if run.get("run_type") == "aggregate":
            if run.get("aggregate_name") == "median":
                medians[name] = run
            continue
        by_name.setdefault(name, run)
    by_name.update(medians)
    return by_name


def shapes_described(context):
    """The shapes named in the context, in the order the programs list them,
    with what each mode's tables hold: {shape: {"APC": {...}, ...}}."""
    shapes = {}
    for key, value in context.items():
        parts = key.split(" ")
        if len(parts) != 3 or parts[0] != "shape":
            continue
        fields = {}
        for item in str(value).split():
            name, _, number = item.partition("=")
            try:
                fields[name] = float(number)
            except ValueError:
                pass
        shapes.setdefault(parts[1], {})[parts[2]] = fields
    return shapes


def shape_order(context_shapes, *documents):
    """Shape names as the benchmark names give them, in first-seen order."""
    order = []
    for by_name in documents:
        for name in by_name:
            parts = name.split("/")
            if len(parts) > 1 and parts[1] not in order and not parts[1].startswith("nac:"):
                order.append(parts[1])
    for name in context_shapes:
        if name not in order:
            order.append(name)
    return order


def scaling_series(by_name, shape, prefix=""):
    """[(threads, spells per second, efficiency, median, lowest, highest)]
    of the library (prefix ""), the floor ("floor_") or the loop of
    arithmetic that touches no memory ("compute_") from the runs
    of BM_Scaling/<shape>/threads:N: the best rates and the efficiency of
    the best rates, then the median and range of the rounds' own
    efficiencies; led by one thread (the best of the runs' one-thread
    phases, efficiency 1 by definition)."""
    series = []
    alone = []
    start = f"BM_Scaling/{shape}/threads:"
    for name, run in by_name.items():
        if not name.startswith(start) or prefix + "efficiency" not in run:
            continue
        series.append((int(name[len(start):].split("/")[0]),
                       run[prefix + "spells_per_second"], run[prefix + "efficiency"],
                       run.get(prefix + "efficiency_median", run[prefix + "efficiency"]),
                       run[prefix + "efficiency_low"], run[prefix + "efficiency_high"]))
        alone.append(run[prefix + "one_thread_spells_per_second"])
    if not series:
        return []
    series.append((1, max(alone), 1.0, 1.0, 1.0, 1.0))
    series.sort()
    return series


def verdict(value, target, at_most=True):
    met = value <= target if at_most else value >= target
    return "met" if met else "NOT met"


def describe_tables(fields):
    def count(name):
        return f"{fields[name]:,.0f}" if name in fields else "?"
    text = (f"{count('trigger_keys')} trigger keys, {count('groups')} groups, "
            f"{count('trigger_rows')} trigger rows, {count('rule_ids')} rule ids, "
            f"{count('rule_rows')} rule rows, {count('named_lists')} named lists")
    if "service_line_share" in fields:
        text += (f"; {fields['service_line_share'] * 100:.1f} % of "
                 f"{count('episodes')} episodes get a service line")
    return text


def svg_plot(scaling, growth, cores, path):
    """scaling: [(shape, library series, floor series)]; growth: {mode:
    [(scale, factor)]}."""
    panel_w, panel_h = 300, 260
    lefts = [90, 500, 900]
    top = 50
    width = lefts[-1] + panel_w + 40 if growth else lefts[1] + panel_w + 40
    legend_rows = len(scaling) + 1
    height = top + panel_h + 70 + 18 * legend_rows

    parts = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" '
             f'height="{height}" font-family="sans-serif">',
             '<rect width="100%" height="100%" fill="white"/>']

    def frame(x0, title, x_label, y_label):
        parts.extend([
            f'<text x="{x0 + panel_w / 2}" y="{top - 20}" text-anchor="middle" '
            f'font-size="15" font-weight="bold">{title}</text>',
            f'<line x1="{x0}" y1="{top + panel_h}" x2="{x0 + panel_w}" '
            f'y2="{top + panel_h}" stroke="black"/>',
            f'<line x1="{x0}" y1="{top}" x2="{x0}" y2="{top + panel_h}" stroke="black"/>',
            f'<text x="{x0 + panel_w / 2}" y="{top + panel_h + 40}" '
            f'text-anchor="middle" font-size="13">{x_label}</text>',
            f'<text x="{x0 - 65}" y="{top + panel_h / 2}" font-size="13" '
            f'text-anchor="middle" transform="rotate(-90 {x0 - 65} '
            f'{top + panel_h / 2})">{y_label}</text>'])

    def x_ticks(x0, ticks, to_x):
        for t in ticks:
            x = to_x(t)
            parts.append(f'<line x1="{x:.1f}" y1="{top + panel_h}" x2="{x:.1f}" '
                         f'y2="{top + panel_h + 5}" stroke="black"/>')
            parts.append(f'<text x="{x:.1f}" y="{top + panel_h + 20}" '
                         f'text-anchor="middle" font-size="12">{t}</text>')

    def y_tick(x0, y, label):
        parts.append(f'<line x1="{x0 - 5}" y1="{y:.1f}" x2="{x0}" y2="{y:.1f}" stroke="black"/>')
        parts.append(f'<line x1="{x0}" y1="{y:.1f}" x2="{x0 + panel_w}" y2="{y:.1f}" '
                     f'stroke="#ddd"/>')
        parts.append(f'<text x="{x0 - 8}" y="{y + 4:.1f}" text-anchor="end" '
                     f'font-size="12">{label}</text>')

    def polyline(coords, colour, dashed=False, marks=True):
        if not coords:
            return
        dash = ' stroke-dasharray="6,4"' if dashed else ""
        parts.append(f'<polyline fill="none" stroke="{colour}" stroke-width="2"{dash} '
                     f'points="{" ".join(f"{x:.1f},{y:.1f}" for x, y in coords)}"/>')
        if marks:
            parts.extend(f'<circle cx="{x:.1f}" cy="{y:.1f}" r="3.5" fill="{colour}"/>'
                         for x, y in coords)

    x_max = max((s[-1][0] for _, s, _ in scaling if s), default=8)
    x_max = max(x_max, 2)

    def thread_x(x0):
        return lambda t: x0 + (t - 1) / (x_max - 1) * panel_w

    # Throughput on a logarithmic axis: the shapes differ by orders of
    # magnitude.
    x0 = lefts[0]
    rates = [r for _, s, f in scaling for _, r, *_ in s + f if r > 0]
    rates += [s[0][1] * x_max for _, s, _ in scaling if s]
    low = 10 ** math.floor(math.log10(min(rates))) if rates else 1
    high = 10 ** math.ceil(math.log10(max(rates))) if rates else 10
    if high <= low:
        high = low * 10

    def rate_y(value):
        value = min(max(value, low), high)
        return top + panel_h - (math.log10(value) - math.log10(low)) / (
            math.log10(high) - math.log10(low)) * panel_h

    frame(x0, "CS_Process throughput", "threads", "spells per second (log)")
    to_x = thread_x(x0)
    x_ticks(x0, [t for t in (1, 2, 4, 8, 16) if t <= x_max], to_x)
    decade = low
    while decade <= high:
        label = f"{decade / 1e6:g}M" if decade >= 1e6 else (
            f"{decade / 1e3:g}k" if decade >= 1e3 else f"{decade:g}")
        y_tick(x0, rate_y(decade), label)
        decade *= 10
    for k, (shape, library, floor) in enumerate(scaling):
        colour = COLOURS[k % len(COLOURS)]
        if library:
            polyline([(to_x(t), rate_y(library[0][1] * t)) for t, *_ in library],
                     "#bbb", dashed=True, marks=False)
            polyline([(to_x(t), rate_y(r)) for t, r, *_ in library], colour)
        if floor:
            polyline([(to_x(t), rate_y(r)) for t, r, *_ in floor], colour, dashed=True)

    x0 = lefts[1]
    frame(x0, "Scaling efficiency", "threads", "scaling efficiency")
    to_x = thread_x(x0)
    x_ticks(x0, [t for t in (1, 2, 4, 8, 16) if t <= x_max], to_x)

    def efficiency_y(value):
        return top + panel_h - min(max(value, 0), 1.1) / 1.1 * panel_h

    for k in range(6):
        y_tick(x0, efficiency_y(1.1 * k / 5), f"{1.1 * k / 5:.2f}")
    polyline([(to_x(1), efficiency_y(EFFICIENCY_TARGET)),
              (to_x(x_max), efficiency_y(EFFICIENCY_TARGET))], "#d62728",
             dashed=True, marks=False)
    for k, (shape, library, floor) in enumerate(scaling):
        colour = COLOURS[k % len(COLOURS)]
        polyline([(to_x(t), efficiency_y(e)) for t, _, e, *_ in library], colour)
        polyline([(to_x(t), efficiency_y(e)) for t, _, e, *_ in floor], colour,
                 dashed=True)

    if growth:
        x0 = lefts[2]
        frame(x0, "Growth with the tables", "table scale (same lists, same spells)",
              "time per spell / time at scale 1")
        scales = sorted({s for series in growth.values() for s, _ in series})
        s_max = max(scales + [2])
        y_max = max([s_max] + [g for series in growth.values() for _, g in series]) * 1.1

        def scale_x(s):
            return x0 + (s - 1) / (s_max - 1) * panel_w

        def growth_y(value):
            return top + panel_h - min(value, y_max) / y_max * panel_h

        x_ticks(x0, scales, scale_x)
        for k in range(6):
            y_tick(x0, growth_y(y_max * k / 5), f"{y_max * k / 5:.1f}")
        polyline([(scale_x(1), growth_y(1)), (scale_x(s_max), growth_y(s_max))], "#bbb",
                 dashed=True, marks=False)
        polyline([(scale_x(1), growth_y(GROWTH_TARGET)),
                  (scale_x(s_max), growth_y(GROWTH_TARGET))], "#d62728", dashed=True,
                 marks=False)
        for k, (mode, series) in enumerate(sorted(growth.items())):
            colour = ["#ff7f0e", "#7f7f7f"][k % 2]
            polyline([(scale_x(s), growth_y(g)) for s, g in series], colour)
            y = top + 18 + 16 * k
            parts.append(f'<line x1="{x0 + 10}" y1="{y}" x2="{x0 + 35}" y2="{y}" '
                         f'stroke="{colour}" stroke-width="2"/>')
            parts.append(f'<text x="{x0 + 40}" y="{y + 4}" font-size="12">{mode}</text>')

    legend_y = top + panel_h + 65
    for k, (shape, _, _) in enumerate(scaling):
        colour = COLOURS[k % len(COLOURS)]
        y = legend_y + 18 * k
        parts.extend([
            f'<line x1="{lefts[0]}" y1="{y}" x2="{lefts[0] + 30}" y2="{y}" '
            f'stroke="{colour}" stroke-width="2"/>',
            f'<text x="{lefts[0] + 36}" y="{y + 4}" font-size="12">{shape}: library '
            f'(CS_Process)</text>',
            f'<line x1="{lefts[0] + 230}" y1="{y}" x2="{lefts[0] + 260}" y2="{y}" '
            f'stroke="{colour}" stroke-width="2" stroke-dasharray="6,4"/>',
            f'<text x="{lefts[0] + 266}" y="{y + 4}" font-size="12">{shape}: JSON floor</text>'])
    y = legend_y + 18 * len(scaling)
    parts.extend([
        f'<line x1="{lefts[0]}" y1="{y}" x2="{lefts[0] + 30}" y2="{y}" stroke="#bbb" '
        f'stroke-width="2" stroke-dasharray="6,4"/>',
        f'<text x="{lefts[0] + 36}" y="{y + 4}" font-size="12">linear from 1 thread, '
        f'proportional to the scale</text>',
        f'<line x1="{lefts[0] + 330}" y1="{y}" x2="{lefts[0] + 360}" y2="{y}" '
        f'stroke="#d62728" stroke-width="2" stroke-dasharray="6,4"/>',
        f'<text x="{lefts[0] + 366}" y="{y + 4}" font-size="12">targets: efficiency '
        f'{EFFICIENCY_TARGET}, growth {GROWTH_TARGET} at scale 4</text>',
        f'<text x="{width - 10}" y="{height - 6}" text-anchor="end" font-size="11" '
        f'fill="#555">{cores} cores</text>',
        "</svg>"])
    with open(path, "w") as f:
        f.write("\n".join(parts) + "\n")


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__.strip().splitlines()[2])
    folder = sys.argv[1]
    plot = sys.argv[2] if len(sys.argv) == 3 else os.path.join(folder, "scaling.svg")
    process_doc = load(os.path.join(folder, "process.json"))
    prepare_doc = load(os.path.join(folder, "prepare.json"), required=False)
    scaling_doc = load(os.path.join(folder, "scaling.json"), required=False)
    process = runs(process_doc)
    prepare = runs(prepare_doc)
    scaling = runs(scaling_doc)
    context = process_doc.get("context", {})
    cores = context.get("num_cpus", "?")
    described = shapes_described(context)
    order = shape_order(described, process, prepare, scaling)

    print(f"machine: {cores} cores (num_cpus), load average "
          f"{context.get('load_avg', '?')}")
    targets = []
    scaling_plot = []
    for shape in order:
        tables = described.get(shape, {})
        print(f"\n== {shape}")
        for mode in ("APC", "NAC"):
            if mode in tables:
                print(f"{mode} tables: {describe_tables(tables[mode])}")
        if "files" in tables:
            print(f"all files: {describe_tables(tables['files'])}")
        for mode, arg in MODES:
            versus = process.get(f"BM_ProcessVersusFloor/{shape}/nac:{arg}")
            if versus is None:
                continue
            line = (f"CS_Process {mode}: library {versus['library_ns'] / 1000:.2f} us, "
                    f"floor {versus['floor_ns'] / 1000:.2f} us per spell, ratio "
                    f"{versus['ratio']:.2f} (target {PROCESS_TARGET[mode]})")
            library = process.get(f"BM_ProcessLibrary/{shape}/nac:{arg}")
            floor = process.get(f"BM_ProcessFloor/{shape}/nac:{arg}")
            if library and floor:
                line += (f"; separately timed: library {library['real_time'] / 1000:.2f} us, "
                         f"floor {floor['real_time'] / 1000:.2f} us")
            line += (f" (request {versus['request_bytes']:.0f} B, answer "
                     f"{versus['answer_bytes']:.0f} B)")
            print(line)
            targets.append((shape, f"CS_Process {mode} <= {PROCESS_TARGET[mode]} x floor",
                            f"{versus['ratio']:.3f}",
                            verdict(versus["ratio"], PROCESS_TARGET[mode])))
        versus = prepare.get(f"BM_PrepareVersusFloor/{shape}")
        if versus is not None:
            reader = prepare.get(f"BM_PrepareReaderOnly/{shape}")
            line = (f"CS_Prepare: library {versus['library_ms']:.1f} ms, floor "
                    f"{versus['floor_ms']:.1f} ms, ratio {versus['ratio']:.2f} "
                    f"(target {PREPARE_TARGET})")
            if reader:
                line += f"; the library's reader alone {reader['real_time']:.1f} ms"
            print(line)
            targets.append((shape, f"CS_Prepare <= {PREPARE_TARGET} x floor",
                            f"{versus['ratio']:.3f}",
                            verdict(versus["ratio"], PREPARE_TARGET)))
        library = scaling_series(scaling, shape)
        floor = scaling_series(scaling, shape, "floor_")
        compute = scaling_series(scaling, shape, "compute_")
        for name, series in (("library", library), ("floor", floor),
                             ("compute", compute)):
            for t, rate, eff, median, low, high in series[1:]:
                print(f"threads {t}: {name} {rate:,.0f} spells/s, efficiency {eff:.2f} "
                      f"of the best phases (rounds: median {median:.2f}, "
                      f"{low:.2f} to {high:.2f}; one thread {series[0][1]:,.0f} spells/s)")
        if library:
            scaling_plot.append((shape, library, floor))
            t, _, eff, *_ = library[-1]
            floor_eff = f", floor {floor[-1][2]:.3f}" if floor else ""
            targets.append((shape, f"efficiency at {t} threads >= {EFFICIENCY_TARGET}",
                            f"{eff:.3f}{floor_eff}",
                            verdict(eff, EFFICIENCY_TARGET, at_most=False)))

    growth = {}
    for mode, arg in MODES:
        run = process.get(f"BM_TableGrowth/nac:{arg}")
        if run is None:
            continue
        scales = sorted(int(key[len("growth_x"):]) for key in run
                        if key.startswith("growth_x"))
        if not scales:
            continue
        print(f"\n== table growth, {mode} (the same spells; same lists and codes)")
        for scale in scales:
            print(f"scale {scale}: {run[f'library_ns_x{scale}'] / 1000:.2f} us per spell, "
                  f"{run[f'growth_x{scale}']:.2f} x scale 1, {run[f'ratio_x{scale}']:.1f} x "
                  f"the floor ({run['floor_ns'] / 1000:.2f} us)")
        growth[mode] = [(s, run[f"growth_x{s}"]) for s in scales]
        largest = scales[-1]
        targets.append((f"general x{largest}/x1",
                        f"CS_Process {mode} growth <= {GROWTH_TARGET}",
                        f"{run[f'growth_x{largest}']:.3f}",
                        verdict(run[f"growth_x{largest}"], GROWTH_TARGET)))

    if targets:
        print("\n== targets")
        width = max(len(shape) for shape, _, _, _ in targets)
        what_width = max(len(what) for _, what, _, _ in targets)
        for shape, what, value, result in targets:
            print(f"{shape:<{width}}  {what:<{what_width}}  {value:>7}  {result}")
    if scaling_plot or growth:
        svg_plot(scaling_plot, growth, cores, plot)
        print(f"plot: {plot}")


if __name__ == "__main__":
    main()
