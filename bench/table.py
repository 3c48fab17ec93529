#!/usr/bin/python3
"""Prints the benchmarks' table from the raw results bench/run leaves in its work folder.

    table.py --work DIR --root DIR --log-sizes N,N,... --timed-toggles N --counted-toggles N
             --board-note TEXT [--quick] [--profiles]

Every figure is a ratio to a reference measured in the same run. The output ends with one line
per figure: name, value, ratio to its reference, and the goal where there is one. Exits 1 when a
result is missing.
"""

import argparse
import csv
import math
import os
import re
import statistics
import subprocess
import sys
import textwrap
from collections import Counter, defaultdict

# The cycle's figures: close-window's key, the row's label, its unit, the figure's name, the
# number of decimals shown, and the goal for the median pair ratio (None: shown, not judged).
CYCLE_FIGURES = [
    ("mapped_ms", "start to map", "ms", "cycle.mapped_ms", 1, 1.03),
    ("drawn_ms", "start to first full paint", "ms", "cycle.drawn_ms", 1, 1.03),
    ("wall_ms", "wall time", "ms", "cycle.wall_ms", 1, 1.03),
    ("cpu_ms", "CPU time", "ms", "cycle.cpu_ms", 1, None),
    ("peak_rss_kb", "peak resident", "KiB", "cycle.peak_rss_kib", 0, 1.02),
    ("minor_faults", "minor page faults", "", "cycle.minor_faults", 0, None),
]
INSTRUCTIONS_GOAL = 1.02
TOGGLE_GOAL = 1.5
LOG_GROWTH_GOAL = 1.1
HEAP_PER_LINE_GOAL = 160  # bytes
BRIDGE_TICK_GOAL = 5
CONFIDENCE = 0.95


class Missing(Exception):
    pass


def fail(message):
    print(f"bench/run: {message}", file=sys.stderr)
    sys.exit(1)


# --- Statistics -----------------------------------------------------------------------------------


def quartiles(values):
    """First quartile, median and third quartile (a single value stands for all three)."""
    if len(values) == 1:
        return values[0], values[0], values[0]
    first, median, third = statistics.quantiles(values, n=4, method="inclusive")
    return first, median, third


def median_range(values):
    """A distribution-free interval that holds the true median with probability CONFIDENCE (or,
    with too few values for that, the widest one there is, min to max), and its confidence."""
    ordered = sorted(values)
    count = len(ordered)
    # Below the k-th smallest value lie fewer than k of n values with probability P(B < k),
    # B ~ Binomial(n, 1/2); the interval [x(k), x(n-k+1)] misses the median with twice that.
    below = 0.0
    lowest = 0
    for k in range(count // 2 + 1):
        below += math.comb(count, k) / 2**count
        if 2 * below > 1 - CONFIDENCE:
            break
        lowest = k + 1
    lowest = max(lowest, 1)
    missed = 2 * sum(math.comb(count, k) for k in range(lowest)) / 2**count
    return ordered[lowest - 1], ordered[count - lowest], 1 - missed


def verdict(low, high, limit):
    """met when the median is surely within the limit, MISSED when surely above it, else unsure."""
    if high <= limit:
        return "met"
    if low > limit:
        return "MISSED"
    return "unsure"


def ratio(a, b):
    return a / b if b else 0.0


# --- Reading the results --------------------------------------------------------------------------


def key_values(line):
    return dict(field.split("=", 1) for field in line.split() if "=" in field)


def read_records(path):
    """The key=value lines of a results file, and its # notes (load, processors) by name."""
    records = []
    notes = {}
    with open(path, encoding="utf-8") as lines:
        for line in lines:
            if line.startswith("#"):
                name, _, value = line[1:].partition(":")
                notes[name.strip()] = value.strip()
            elif line.strip():
                records.append(key_values(line))
    return records, notes


def read_cycles(path):
    """The runs by program and pair, and the # notes by name."""
    records, notes = read_records(path)
    runs = defaultdict(dict)
    for fields in records:
        runs[fields["program"]][int(fields["pair"])] = fields
    return runs, notes


def instructions(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as profile:
            for line in profile:
                if line.startswith("totals:"):
                    return int(line.split()[1])
    except FileNotFoundError:
        pass
    raise Missing(f"no instruction total in {path}")


def heap_bytes(work, subject, lines):
    path = os.path.join(work, f"memory-{subject}-{lines}.out")
    if not os.path.exists(path):
        return None
    with open(path, encoding="utf-8") as out:
        for line in out:
            if "heap_bytes=" in line:
                return int(key_values(line)["heap_bytes"])
    raise Missing(f"no heap figure in {path}")


def read_toggle_times(path):
    """Google Benchmark's mean time per toggle, in microseconds, by benchmark name."""
    times = {}
    with open(path, encoding="utf-8") as results:
        rows = [line for line in results if line.startswith('"') or line.startswith("name,")]
    for row in csv.DictReader(rows):
        times[row["name"]] = (float(row["real_time"]), float(row["cpu_time"]))
    return times


# --- Profiles -------------------------------------------------------------------------------------


def function_costs(path, inclusive=False):
    """callgrind_annotate's function table as a Counter of instructions by function."""
    command = ["callgrind_annotate", "--auto=no", "--threshold=100"]
    if inclusive:
        command.append("--inclusive=yes")
    done = subprocess.run(command + [path], capture_output=True, text=True, check=False)
    costs = Counter()
    in_table = False
    for line in done.stdout.splitlines():
        if "file:function" in line:
            in_table = True
            continue
        match = re.match(r"^\s*([0-9,]+) \([ 0-9.]+%\)\s+(.*)$", line)
        if in_table and match:
            costs[match.group(2)] += int(match.group(1).replace(",", ""))
    return costs


def show_costs(entries):
    for count, name in entries:
        print(f"     {count:14}  {name}"[:150])


def top_entries(path, reference, root):
    own = function_costs(path)
    print("   top entries, by instructions in the function itself:")
    show_costs((count, name) for name, count in own.most_common(12))
    print("   the program's own functions, by instructions including what they call:")
    inclusive = function_costs(path, inclusive=True)
    source = root.rstrip("/") + "/src/"
    mine = [(count, name) for name, count in inclusive.most_common() if source in name]
    show_costs((count, name.replace(root.rstrip("/") + "/", "")) for count, name in mine[:10])
    print("   largest excess over the reference, by instructions in the function itself:")
    excess = Counter(own)
    excess.subtract(function_costs(reference))
    show_costs((count, name) for name, count in excess.most_common(12) if count > 0)


def resident_by_mapping(path):
    """Resident KiB by what is mapped: a file, or [heap], [stack], [anonymous]."""
    resident = Counter()
    name = "[anonymous]"
    with open(path, encoding="utf-8") as smaps:
        for line in smaps:
            fields = line.split()
            if re.match(r"^[0-9a-f]+-[0-9a-f]+$", fields[0]):
                name = fields[5] if len(fields) >= 6 else "[anonymous]"
            elif fields[0] == "Rss:":
                resident[name] += int(fields[1])
    return resident


def memory_entries(work):
    program = resident_by_mapping(os.path.join(work, "corvane.smaps"))
    baseline = resident_by_mapping(os.path.join(work, "baseline.smaps"))
    print("   largest excess of resident memory over the baseline's once drawn, by mapping (KiB):")
    excess = Counter(program)
    excess.subtract(baseline)
    show_costs((count, name) for name, count in excess.most_common(12) if count > 0)
    print(f"   (total resident once drawn: Corvane {sum(program.values())} KiB, baseline "
          f"{sum(baseline.values())} KiB)")


# --- The table ------------------------------------------------------------------------------------


class Table:
    def __init__(self, options):
        self.options = options
        self.work = options.work
        self.sizes = [int(size) for size in options.log_sizes.split(",")]
        self.smallest = self.sizes[0]
        self.largest = self.sizes[-1]
        self.figures = []
        self.missed = set()  # the parts whose profiles a missed goal asks for
        self.times = {}

    def path(self, name):
        return os.path.join(self.work, name)

    def figure(self, name, value, value_ratio, reference, limit=None, bounds=None, part=None):
        """One figure line; with a limit, the goal's verdict on `bounds` (default: the ratio)."""
        if limit is not None:
            low, high = bounds or (value_ratio, value_ratio)
            judged = verdict(low, high, limit)
            reference += f"; goal <= {limit:g}: {judged}"
            if judged != "met" and part is not None:
                self.missed.add(part)
        self.figures.append(f"{name:<44} {value:>14} {value_ratio:8.3f}   {reference}")

    def per_toggle(self, subject, lines):
        return instructions(self.path(f"toggle-{subject}-{lines}.callgrind")) // int(
            self.options.counted_toggles)

    # The start-show-close cycle.
    def cycle(self):
        runs, notes = read_cycles(self.path("cycles.txt"))
        program, baseline = runs["corvane"], runs["baseline"]
        pairs = sorted(set(program) & set(baseline))
        if not pairs:
            raise Missing("no start-show-close pair in cycles.txt")
        print(f"   {len(pairs)} pairs on {notes.get('processors', '?')} processors; the machine's "
              f"load (1, 5, 15 min)")
        print(f"   before: {notes.get('load before', '?')}, after: {notes.get('load after', '?')}")
        focused = sum(1 for runs_of in (program, baseline) for run in runs_of.values()
                      if run.get("focused", "0") != "0")
        print()
        print(f"   {'':30} {'Corvane':^26} {'baseline':^26} {'ratio, pair by pair':^23}"
              f"   the median's")
        print(f"   {'':30} {'Q1   median       Q3':>26} {'Q1   median       Q3':>26} "
              f"{'Q1  median      Q3':>23}   range")
        for key, label, unit, name, decimals, limit in CYCLE_FIGURES:
            a = [float(program[pair][key]) for pair in pairs]
            b = [float(baseline[pair][key]) for pair in pairs]
            ratios = [ratio(x, y) for x, y in zip(a, b)]
            qa, qb, qr = quartiles(a), quartiles(b), quartiles(ratios)
            low, high, confidence = median_range(ratios)
            title = label + (f" ({unit})" if unit else "")
            numbers = " ".join(f"{value:8.{decimals}f}" for value in qa)
            numbers += " " + " ".join(f"{value:8.{decimals}f}" for value in qb)
            print(f"   {title:30} {numbers} {qr[0]:7.3f} {qr[1]:7.3f} {qr[2]:7.3f}"
                  f"   {low:.3f}-{high:.3f}")
            reference = (f"baseline, median of {len(pairs)} pair ratios (quartiles "
                         f"{qr[0]:.3f}-{qr[2]:.3f}; median {low:.3f}-{high:.3f} at "
                         f"{confidence:.0%})")
            self.figure(name, f"{qa[1]:.{decimals}f}", qr[1], reference, limit, (low, high),
                        part="cycle")
        print(f"   (the median's range holds the median pair ratio with {confidence:.0%} "
              "confidence; more pairs")
        print("   narrow it, while the quartiles show how far single pairs scatter)")
        # What going first or second in a pair does: a difference here is what a fixed order
        # would have put into the figures.
        def mapped_ratios(position):
            return [ratio(float(program[pair]["mapped_ms"]), float(baseline[pair]["mapped_ms"]))
                    for pair in pairs if program[pair].get("position") == position]

        ahead, behind = mapped_ratios("1"), mapped_ratios("2")
        if ahead and behind:
            print(f"   start to map, the median ratio with Corvane first in its pair: "
                  f"{statistics.median(ahead):.3f} ({len(ahead)} pairs); second: "
                  f"{statistics.median(behind):.3f} ({len(behind)} pairs)")
        if focused:
            print(f"   WARNING: {focused} runs got the focus: their figures include the 1000 ms "
                  "pause")
        self.cycle_instructions()

    def cycle_instructions(self):
        counts = defaultdict(dict)
        for name in os.listdir(self.work):
            match = re.fullmatch(r"cycle-(corvane|baseline)-([0-9]+)\.callgrind", name)
            if match:
                counts[match.group(1)][int(match.group(2))] = instructions(self.path(name))
        pairs = sorted(set(counts["corvane"]) & set(counts["baseline"]))
        if not pairs:
            raise Missing("no instruction count of the start-show-close cycle")
        a = [counts["corvane"][pair] for pair in pairs]
        b = [counts["baseline"][pair] for pair in pairs]
        ratios = [ratio(x, y) for x, y in zip(a, b)]
        qa, qb, qr = quartiles(a), quartiles(b), quartiles(ratios)
        print(f"   instructions (callgrind, {len(pairs)} pairs), Q1 median Q3:")
        print(f"     Corvane {qa[0]:.0f} {qa[1]:.0f} {qa[2]:.0f}; baseline {qb[0]:.0f} {qb[1]:.0f} "
              f"{qb[2]:.0f}; ratio {qr[0]:.4f} {qr[1]:.4f} {qr[2]:.4f}")
        self.figure("cycle.instructions", f"{qa[1]:.0f}", qr[1],
                    f"baseline, median of {len(pairs)} pair ratios (quartiles {qr[0]:.4f}-"
                    f"{qr[2]:.4f})", INSTRUCTIONS_GOAL, (qr[0], qr[2]), part="cycle")

    # One check-box change.
    def timed(self, name):
        """Google Benchmark's (wall, CPU) microseconds per toggle of one benchmark."""
        key = f"toggle/{name}"
        for benchmark, value in self.times.items():
            if benchmark == key or benchmark.startswith(key + "/"):
                return value
        raise Missing(f"no time for {name} in the benchmark output")

    def toggle(self):
        self.times = read_toggle_times(self.path("toggles.csv"))
        timed = self.timed
        print(f"   {'subject':<12} {'log lines':>10} {'instructions':>14} {'ratio':>10} "
              f"{'CPU us':>10} {'wall us':>10}")
        floor = self.per_toggle("floor", self.smallest)
        for subject, lines, benchmark in [
            ("syscalls", 0, "syscalls"),
            ("floor-nolog", self.smallest, f"floor-nolog/log:{self.smallest}"),
            ("floor", self.smallest, f"floor/log:{self.smallest}"),
            ("corvane", self.smallest, f"corvane/log:{self.smallest}"),
        ]:
            count = self.per_toggle(subject, lines)
            real, cpu = timed(benchmark)
            print(f"   {subject:<12} {lines:>10} {count:>14} {ratio(count, floor):>10.3f} "
                  f"{cpu:>10.1f} {real:>10.1f}")
        print(f"   (ratio: instructions over the floor's at {self.smallest} lines)")
        count = self.per_toggle("corvane", self.smallest)
        self.figure("toggle.instructions", count, ratio(count, floor),
                    f"floor at {self.smallest} lines", TOGGLE_GOAL, part="toggle")
        mine = timed(f"corvane/log:{self.smallest}")
        reference = timed(f"floor/log:{self.smallest}")
        self.figure("toggle.cpu_us", f"{mine[1]:.1f}", ratio(mine[1], reference[1]),
                    f"floor at {self.smallest} lines")
        self.figure("toggle.wall_us", f"{mine[0]:.1f}", ratio(mine[0], reference[0]),
                    f"floor at {self.smallest} lines")
        self.figure("toggle.instructions.vs_floor_nolog", count,
                    ratio(count, self.per_toggle("floor-nolog", self.smallest)),
                    "floor without the log (open, write, close, redraw)")
        self.figure("toggle.instructions.vs_syscalls", count,
                    ratio(count, self.per_toggle("syscalls", 0)), "the open, write and close alone")

    # How the toggle and the memory grow with the log.
    def growth(self):
        smallest, largest = self.smallest, self.largest
        print(f"   {'subject':<12} {'log lines':>10} {'instructions':>14} {'ratio':>10} "
              f"{'CPU us':>10} {'heap bytes':>14}")
        rows = [("corvane", size) for size in self.sizes]
        rows += [("corvane-end", smallest), ("corvane-end", largest), ("floor", smallest),
                 ("floor", largest)]
        for subject, size in rows:
            count = self.per_toggle(subject, size)
            heap = heap_bytes(self.work, subject, size)
            print(f"   {subject:<12} {size:>10} {count:>14} "
                  f"{ratio(count, self.per_toggle(subject, smallest)):>10.3f} "
                  f"{self.timed(f'{subject}/log:{size}')[1]:>10.1f} "
                  f"{'-' if heap is None else heap:>14}")
        print(f"   (ratio: instructions over the same subject's at {smallest} lines)")

        def per_line(subject):
            big, small = heap_bytes(self.work, subject, largest), heap_bytes(
                self.work, subject, smallest)
            if big is None or small is None:
                raise Missing(f"no heap figures for {subject}")
            return (big - small) / (largest - smallest)

        program_line, floor_line = per_line("corvane"), per_line("floor")
        print(f"   heap per line: corvane {program_line:.1f} bytes, floor {floor_line:.1f} bytes")
        for size in self.sizes:
            count = self.per_toggle("corvane", size)
            growth = ratio(count, self.per_toggle("corvane", smallest))
            limit = LOG_GROWTH_GOAL if size == largest else None
            self.figure(f"log.toggle_instructions.{size}", count, growth, f"{smallest} lines",
                        limit, part="log")
        at_end = self.per_toggle("corvane-end", largest)
        self.figure(f"log.toggle_instructions.caret_at_end.{largest}", at_end,
                    ratio(at_end, self.per_toggle("corvane-end", smallest)),
                    f"the same at {smallest} lines", LOG_GROWTH_GOAL, part="log-end")
        self.figure("log.heap_bytes_per_line", f"{program_line:.1f}",
                    program_line / HEAP_PER_LINE_GOAL, f"{HEAP_PER_LINE_GOAL} bytes", 1)
        self.figure("log.floor_heap_bytes_per_line", f"{floor_line:.1f}",
                    floor_line / HEAP_PER_LINE_GOAL, f"{HEAP_PER_LINE_GOAL} bytes")

    # The tick and the export cycle through the bridge, beside the kernel's own files.
    def bridge_tick(self):
        skipped = self.path("bridge-tick.skip")
        if os.path.exists(skipped):
            with open(skipped, encoding="utf-8") as reason:
                print(f"   not measured: {reason.read().strip()}")
            return
        records, notes = read_records(self.path("bridge-tick.txt"))
        processors = notes.get("processors", "?")
        print(f"   the guest on {processors} processor{'' if processors == '1' else 's'}; the "
              f"machine's load (1, 5, 15 min) before: {notes.get('load before', '?')}, after: "
              f"{notes.get('load after', '?')}")
        for measure, label, goal in (("tick", "tick", BRIDGE_TICK_GOAL),
                                     ("cycle", "export, direction, unexport cycle", None)):
            for order in ("blocks", "pairs"):
                lines = [fields for fields in records
                         if fields.get("measure") == measure and fields.get("order") == order]
                if not lines:
                    raise Missing(f"no {measure} {order} in bridge-tick.txt")
                self.bridge_part(measure, label, order, lines, goal if order == "blocks" else None)

    def bridge_part(self, measure, label, order, lines, goal):
        kernel = [float(fields["kernel_us"]) for fields in lines]
        bridge = [float(fields["bridge_us"]) for fields in lines]
        by_line = [ratio(x, y) for x, y in zip(bridge, kernel)]
        if order == "blocks":
            # A round and the next, in opposite orders, are one turn of the rotation: how each
            # side's block fares after its own or the other's falls on both alike within it.
            ratios = [ratio(bridge[at] + bridge[at + 1], kernel[at] + kernel[at + 1])
                      for at in range(0, len(lines) - 1, 2)]
            unit, units = "round", f"{len(ratios)} turns of two rounds"
        else:
            ratios = by_line
            unit, units = "pair", f"{len(ratios)} pairs"
        if not ratios:
            raise Missing(f"fewer than two rounds of the {label} in blocks in bridge-tick.txt")
        if order == "blocks":
            def turns(values):
                return [(values[at] + values[at + 1]) / 2 for at in range(0, len(values) - 1, 2)]

            qk, qb = quartiles(turns(kernel)), quartiles(turns(bridge))
        else:
            qk, qb = quartiles(kernel), quartiles(bridge)
        qr = quartiles(ratios)
        low, high, confidence = median_range(ratios)
        print()
        if order == "blocks":
            print(f"   The {label} in blocks: {len(lines)} rounds, each side's block median, "
                  f"averaged over two rounds")
        else:
            print(f"   The {label} interleaved: {len(lines)} pairs, the order within a pair "
                  f"alternating")
        print(f"   {'':30} {'Q1   median       Q3':>26}")
        for row, values in (("kernel's sysfs (us)", qk), ("bridge (us)", qb),
                            ("ratio, two rounds" if order == "blocks" else "ratio, pair by pair",
                             qr)):
            print(f"   {row:30} " + " ".join(f"{value:8.2f}" for value in values))
        print(f"   the median ratio's range at {confidence:.0%}: {low:.2f}-{high:.2f}; "
              f"all: {min(ratios):.2f}-{max(ratios):.2f}")

        def at(position, values):
            return [value for fields, value in zip(lines, values)
                    if fields.get("position") == position]

        first, second = at("1", by_line), at("2", by_line)
        if first and second:
            print(f"   the median ratio with the kernel first in its {unit}: "
                  f"{statistics.median(first):.2f} ({len(first)}); second: "
                  f"{statistics.median(second):.2f} ({len(second)}); the kernel's median "
                  f"{statistics.median(at('1', kernel)):.1f} us and "
                  f"{statistics.median(at('2', kernel)):.1f} us, the bridge's "
                  f"{statistics.median(at('1', bridge)):.1f} us and "
                  f"{statistics.median(at('2', bridge)):.1f} us")
        name = f"bridge.{measure}_us" + ("" if order == "blocks" else ".interleaved")
        reference = ("the kernel's sysfs, same line, chip and guest, in blocks: median of "
                     f"{units}" if order == "blocks" else
                     f"the kernel's sysfs, interleaved: median of {units}")
        self.figure(name, f"{qb[1]:.1f}", qr[1],
                    f"{reference} (quartiles {qr[0]:.2f}-{qr[2]:.2f}; median {low:.2f}-{high:.2f} "
                    f"at {confidence:.0%})", goal, (low, high))

    def profiles(self):
        """Where the instructions go, for each part whose goal is not surely met (a quick run's
        figures mean nothing, so it shows them only when asked to)."""
        options = self.options
        wanted = self.missed if not options.quick else set()
        if options.profiles:
            wanted = {"cycle", "toggle", "log", "log-end"}
        root, smallest, largest = options.root, self.smallest, self.largest
        if "cycle" in wanted:
            print()
            print("== Where the start-show-close cycle goes (Corvane, one run under callgrind)")
            top_entries(self.path("cycle-corvane-1.callgrind"),
                        self.path("cycle-baseline-1.callgrind"), root)
            memory_entries(self.work)
        # The toggle's parts: what is profiled, against which reference, titled how.
        toggle_parts = (
            ("toggle", f"(Corvane, {smallest} lines; the reference is the floor)",
             f"corvane-{smallest}", f"floor-{smallest}"),
            ("log", f"with {largest} lines (the reference is {smallest} lines)",
             f"corvane-{largest}", f"corvane-{smallest}"),
            ("log-end", f"with {largest} lines, the caret at the end (the reference is "
             f"{smallest} lines)", f"corvane-end-{largest}", f"corvane-end-{smallest}"),
        )
        for part, title, subject, reference in toggle_parts:
            if part in wanted:
                print()
                print(f"== Where the toggle goes {title}")
                top_entries(self.path(f"toggle-{subject}.callgrind"),
                            self.path(f"toggle-{reference}.callgrind"), root)
        if not wanted and not options.quick:
            print()
            print("== Every goal is met: no profile is shown (--profiles shows them)")


def heading(text):
    print(textwrap.dedent(text).rstrip())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--work", required=True)
    parser.add_argument("--root", required=True)
    parser.add_argument("--log-sizes", required=True)
    parser.add_argument("--timed-toggles", required=True)
    parser.add_argument("--counted-toggles", required=True)
    parser.add_argument("--board-note", default="")
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--profiles", action="store_true")
    options = parser.parse_args()
    table = Table(options)
    sizes = " ".join(str(size) for size in table.sizes)
    try:
        heading(f"""
            == Start-show-close cycle: Corvane and the baseline (the same window on GTK alone) in
               interleaved pairs, the order within a pair alternating, on one warm X server. Map:
               the window's MapNotify; first full paint: the X server's DAMAGE reports cover the
               whole window; then close-window sends WM_DELETE_WINDOW and waits for the exit
               (wall). There is no window manager, so the window never gets the focus: the 1000 ms
               pause after the export is not in these figures (nor are the export and the
               direction write).""")
        print(textwrap.fill(f"Runs {options.board_note}.", width=97, initial_indent="   ",
                            subsequent_indent="   "))
        table.cycle()

        heading(f"""
            == Toggle: one check-box change as a click makes it (the value file's open, write and
               close, a log line for the write's result and one for the close's, the redraw), in
               one process, on real files in a temporary folder. Subjects:
                 corvane       the program's window (TCorvanef1, its component layer, its log),
                               as it starts: the caret at the start of the log, which stays put
                 corvane-end   the same with the caret moved to the end: the log follows each line
                 floor         the same widgets on GTK alone, the same three calls, GTK's own text
                               insertion for the two lines (the toggle goal's reference)
                 floor-nolog   the floor without the log: the same open, write and close, no lines
                 syscalls      the open, write and close alone, no window
               Instructions: callgrind, the mean of {options.counted_toggles} toggles. Times: Google Benchmark,
               the mean of {options.timed_toggles} toggles, each after 20 ms idle (so that GTK's frame
               clock paints at once, as it does for a click on an idle window);
               CPU time is this process's only (not the X server's). Animations are off, so that a
               change is one frame. Half the toggles tick the box and half clear it: ticking costs
               far more (GTK's theme draws the check mark from an SVG icon each time), so a mean
               over both is the cost of one toggle.""")
        table.toggle()

        heading(f"""
            == Log growth: the toggle's cost with the log at {sizes} lines, and the heap each line
               takes (malloc's bytes in use after the log is filled and laid out, in a fresh
               process per size; per line: the growth from {table.smallest} to {table.largest} lines)""")
        table.growth()

        heading("""
            == The bridge's tick (the value file's open, write and close, as the program makes it)
               and its export cycle (export, direction "out", unexport), through the bridge
               (corvane-bridge --run over the chip's character device) beside the same on the
               kernel's own sysfs GPIO files, in one guest (Debian 12's amd64 kernel under qemu,
               the project's chip module; bench/bridge-tick). In blocks: rounds of a block of one
               side, then of the other, on the same line, the order alternating from round to
               round: the headline. Interleaved: one of each in turn, where each pays for what the
               other left behind (the bridge's release, which its close does not wait for)""")
        table.bridge_tick()
        table.profiles()
    except Missing as missing:
        fail(str(missing))

    print()
    print("== Figures: name, value, ratio to its reference")
    for line in table.figures:
        print(line)


if __name__ == "__main__":
    main()
