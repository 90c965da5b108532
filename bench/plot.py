#!/usr/bin/env python3
"""Draws what bench/run printed as a chart: for each row, Ostrel's speed, CPU and memory as ratios
to the reference measured in the same run (libcurl, or curl for the command-line tool), and Qt's
where a row names it. 1.0 is the reference; speed above it is faster, CPU and memory above it cost
more. Usage: plot.py OUTPUT-OF-BENCH-RUN CHART.png"""
import re
import subprocess
import sys
import tempfile

RATIO = re.compile(r"ratios\s+speed\s+([\d.]+)x\s+(?:libcurl|curl)\s+CPU\s+([\d.]+)x\s+RSS\s+([\d.]+)x")


def rows(text):
    """(name, speed, cpu, rss) for each row; a row's name is its first line, the tool's its section."""
    found, name, section = [], None, ""
    for line in text.splitlines():
        if line.startswith("=== "):
            section = line[4:]
            name = None
            continue
        stripped = line.strip()
        match = RATIO.search(line)
        if match:
            label = name or section
            found.append((label, *(float(v) for v in match.groups())))
            continue
        if stripped and not line.startswith(" "):
            name = stripped.split(":")[0]
    # Rows that ran several times (the tool, the repeated cases): the median of their runs.
    merged = {}
    for label, *values in found:
        merged.setdefault(label, []).append(values)
    result = []
    for label, runs in merged.items():
        columns = list(zip(*runs))
        medians = [sorted(c)[len(c) // 2] for c in columns]
        result.append((label, *medians))
    return result


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    data = rows(open(sys.argv[1]).read())
    if not data:
        sys.exit("plot.py: no rows with ratios in " + sys.argv[1])
    with tempfile.NamedTemporaryFile("w", suffix=".dat", delete=False) as out:
        for label, speed, cpu, rss in data:
            out.write('"%s" %.3f %.3f %.3f\n' % (label[:48].replace('"', "'"), speed, cpu, rss))
        dat = out.name
    script = f"""
set terminal pngcairo size 1400,{300 + 28 * len(data)} font "sans,10"
set output "{sys.argv[2]}"
set title "Ostrel against the reference in the same run (1.0 = the reference)"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set boxwidth 0.9
set yrange [0:*]
set grid ytics
set xtics rotate by -35 scale 0
set key top left
set rmargin 14
set bmargin 12
set arrow from graph 0, first 1 to graph 1, first 1 nohead dashtype 2 linecolor rgb "black"
plot "{dat}" using 2:xtic(1) title "speed", "" using 3 title "CPU", "" using 4 title "memory (RSS)"
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)


if __name__ == "__main__":
    main()
