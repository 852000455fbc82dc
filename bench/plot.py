"""docs/scaling.png: set-up time and peak memory against the session list and
the key file, and private dirty memory over lock cycles, drawn by gnuplot
from data files written out of one Results record."""

import subprocess
import tempfile
from pathlib import Path


def plot(docs, results):
    with tempfile.TemporaryDirectory(prefix='quendrel-plot-') as work:
        write_data(Path(work), results)
        subprocess.run(['gnuplot'], input=script(Path(docs), Path(work)), text=True, check=True)


def write_data(work, results):
    with open(work / 'sessions.dat', 'w') as out:
        out.write('# sessions quendrel_s p10 p90 busctl_s p10 p90 standin_s quendrel_hwm_mib busctl_hwm_mib\n')
        for row in results.sessions:
            q, b = row['quendrel'], row['busctl']
            out.write(f'{row["sessions"]} {q["median"]} {q["p10"]} {q["p90"]} {b["median"]} '
                      f'{b["p10"]} {b["p90"]} {row["standin"]} {row["quendrel_hwm"] / 1024} '
                      f'{row["busctl_hwm"] / 1024}\n')
    with open(work / 'keys.dat', 'w') as out:
        out.write('# size_bytes time_ms p10 p90 hwm_mib limit_mib\n')
        base = results.keys[0]['hwm_kb']
        for row in results.keys:
            t = row['time']
            out.write(f'{row["size"]} {t["median"] * 1e3} {t["p10"] * 1e3} {t["p90"] * 1e3} '
                      f'{row["hwm_kb"] / 1024} {(base + row["limit_kb"]) / 1024}\n')
    with open(work / 'memory.dat', 'w') as out:
        out.write('# cycles dirty_kib_with_libfaketime dirty_kib_estimate_without\n')
        for cycles, measured, estimate in results.dirty_over_cycles():
            out.write(f'{cycles} {measured} {estimate}\n')


def script(docs, work):
    data, key_data, memory_data = work / 'sessions.dat', work / 'keys.dat', work / 'memory.dat'
    return f'''
set terminal pngcairo size 1400,1450 font "DejaVu Sans,11"
set output "{docs / 'scaling.png'}"
set multiplot layout 3,2 title "quendrel scaling (medians, bars p10-p90) and memory over lock cycles"
set grid
set key top left
set logscale xy
set format x "10^{{%L}}"
set format y "%g"
set xrange [5:200000]
set xlabel "listed sessions"
set ylabel "seconds, exec to output complete"
set title "Set-up time against the session list"
plot "{data}" using 1:2:3:4 with yerrorlines lw 2 pt 7 title "quendrel", \\
     "{data}" using 1:5:6:7 with yerrorlines lw 2 pt 5 title "busctl call ListSessions", \\
     "{data}" using 1:8 with linespoints lw 1 dt 2 pt 1 title "stand-in building its reply", \\
     0.5 with lines lc rgb "red" dt 3 title "target: 0.5 s"
set title "Peak resident memory (VmHWM) against the session list"
set ylabel "MiB"
unset logscale y
set yrange [0:*]
plot "{data}" using 1:9 with linespoints lw 2 pt 7 title "quendrel", \\
     "{data}" using 1:10 with linespoints lw 2 pt 5 title "busctl call ListSessions"
set title "Set-up time against the key file"
set logscale xy
set xrange [0.5:1.5e8]
set yrange [*:*]
set xtics rotate by -30 ("1 B" 1, "1 KiB" 1024, "1 MiB" 1048576, "16 MiB" 16777216, "64 MiB" 67108864)
set xlabel "key file size"
set ylabel "milliseconds, exec to report complete"
plot "{key_data}" using 1:2:3:4 with yerrorlines lw 2 pt 7 title "quendrel"
set title "Peak resident memory (VmHWM) against the key file"
set ylabel "MiB"
plot "{key_data}" using 1:5 with linespoints lw 2 pt 7 title "quendrel", \\
     "{key_data}" using 1:6 with lines lc rgb "red" dt 3 title "target: peak with 1 B + size + 2 MiB"
set title "Private dirty memory over lock cycles"
set logscale x
unset logscale y
set xrange [0.8:*]
set yrange [0:*]
set xtics auto norotate
set format x "10^{{%L}}"
set xlabel "lock cycles"
set ylabel "KiB"
set key bottom right
plot "{memory_data}" using 1:2 with linespoints lw 2 pt 7 title "measured, libfaketime preloaded", \\
     "{memory_data}" using 1:3 with linespoints lw 2 pt 5 title "without libfaketime (plain after set-up + growth)", \\
     400 with lines lc rgb "red" dt 3 title "target: under 400 KiB"
unset multiplot
'''
