#!/usr/bin/env python3
"""Compare a simulated depth profile with a measured (SIMS) one.

Usage (Python 3 standard library only; gnuplot for the picture):

    python3 tools/calibrate.py PARAMETER_FILE MEASURED_CSV [--png OUT.png]
    python3 tools/calibrate.py --profile PROFILE_FILE MEASURED_CSV [--png OUT.png]

The first form runs the parameter file with the program (build/src/vantorel by default) in
run/, with the table folders cache/tables/ and cache/density/ as scripts/example.sh sets them
up (TABLES3DDIR and EDTDIR, when set, are used instead), writes the console output of the run
to run/<parameter file name>.log and then reads the profile of implant set 1 and atom 1,
run/D<parameter file name>/.Histo1D.01_01. The second form reads a profile file of an earlier
run (or any file in the same format) and runs nothing.

Both profiles are read as rows of depth (nm) and concentration (cm^-3): the measured CSV with
'#' comment lines and an optional header line, the simulated profile with its '#' header and
its depths at the left bin edges (taken to the bin centres here). The first --skip rows of the
measured profile (default 2: SIMS is unreliable at the surface) are left out of every figure.

Figures, printed for both profiles side by side with the ratio simulated / measured:
  - the peak: depth and concentration of the highest point;
  - the smoothed peak: depth and concentration of the highest point of the profile averaged
    over a window of --smooth nm (default 20) centred on each point. A profile with a flat top
    (channeling spreads the ions over tens of nm) has its highest Monte Carlo bin anywhere on
    that top, moved by the noise of a few per cent from run to run; the window's mean is not;
  - for each level 1e18, 1e17 and 1e16 cm^-3, the depth where the profile falls below it for
    good: beyond the last point at or above the level, interpolated in log(concentration)
    to the next point; '-' when the profile never reaches the level;
  - the first two moments, mean depth and straggle (standard deviation), and the dose (the
    integral) of the profile down to the --floor level (default 1e15 cm^-3, about the noise
    floor of SIMS): the points from the surface to where the profile falls below the floor,
    each weighted with its concentration times its width (the bin width of the histogram,
    the trapezoid rule between the measured points).
With --png the two profiles are drawn on one log-scale plot by gnuplot.

Exit status: 0 on success; 1 when a file cannot be read or holds no profile, when the run
fails or when gnuplot fails; 2 for a wrong command line.
"""

import argparse
import math
import os
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LEVELS = (1e18, 1e17, 1e16)
DEFAULT_SMOOTH = 20.0  # nm, window of the smoothed peak


class ProfileError(Exception):
    pass


def read_rows(path, skip=0):
    """Rows (depth nm, concentration cm^-3) of a text profile: comma, blank or tab separated,
    '#' lines and lines that do not start with two numbers (a header) left out."""
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.readlines()
    except OSError as e:
        raise ProfileError(f"cannot read {path}: {e.strerror}") from None
    rows = []
    for line in lines:
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        fields = line.replace(",", " ").split()
        try:
            depth, conc = float(fields[0]), float(fields[1])
        except (ValueError, IndexError):
            continue
        if math.isfinite(depth) and math.isfinite(conc):
            rows.append((depth, conc))
    rows = rows[skip:]
    if len(rows) < 2:
        raise ProfileError(f"{path} holds fewer than two rows of depth and concentration")
    for (d0, _), (d1, _) in zip(rows, rows[1:]):
        if not d1 > d0:
            raise ProfileError(f"{path}: the depths do not increase at {d0} nm")
    return rows


def bin_centres(rows):
    """Histogram rows at their left edges -> rows at the bin centres (equal widths)."""
    width = rows[1][0] - rows[0][0]
    return [(d + width / 2.0, c) for d, c in rows]


def peak(rows):
    return max(rows, key=lambda r: r[1])


def smoothed(rows, window):
    """The rows with each concentration replaced by the mean over the points within window/2."""
    out = []
    lo = 0
    hi = 0
    total = 0.0
    for d, _ in rows:
        while hi < len(rows) and rows[hi][0] <= d + window / 2.0:
            total += rows[hi][1]
            hi += 1
        while rows[lo][0] < d - window / 2.0:
            total -= rows[lo][1]
            lo += 1
        out.append((d, total / (hi - lo)))
    return out


def depth_below(rows, level):
    """Depth beyond which the profile stays below `level`, or None if it never reaches it."""
    last = None
    for i, (_, c) in enumerate(rows):
        if c >= level:
            last = i
    if last is None:
        return None
    if last == len(rows) - 1:
        return rows[last][0]
    (d0, c0), (d1, c1) = rows[last], rows[last + 1]
    if c1 <= 0.0:  # nothing measured there: no logarithm, take the straight line
        return d0 + (d1 - d0) * (c0 - level) / (c0 - c1)
    return d0 + (d1 - d0) * math.log(c0 / level) / math.log(c0 / c1)


def moments(rows, floor, bin_width=None):
    """Mean depth, straggle and dose (cm^-2) of the rows down to where the profile falls below
    `floor`. Histogram bins (`bin_width` given) weigh their concentration times the width;
    measured points the trapezoid rule (half the distance to each neighbour)."""
    end = depth_below(rows, floor)
    if end is None:
        return None
    kept = [r for r in rows if r[0] <= end]
    if len(kept) < 2:
        return None
    total = first = second = 0.0
    for i, (d, c) in enumerate(kept):
        if bin_width is not None:
            width = bin_width
        else:
            left = kept[i - 1][0] if i > 0 else d
            right = kept[i + 1][0] if i + 1 < len(kept) else d
            width = (right - left) / 2.0
        w = max(c, 0.0) * width
        total += w
        first += w * d
        second += w * d * d
    if total <= 0.0:
        return None
    mean = first / total
    straggle = math.sqrt(max(second / total - mean * mean, 0.0))
    return mean, straggle, total * 1e-7  # nm * cm^-3 -> cm^-2


def figures(rows, floor, bin_width=None, window=DEFAULT_SMOOTH):
    """The compared figures as an ordered list of (name, value or None, format)."""
    depth, conc = peak(rows)
    out = [("peak depth (nm)", depth, "{:.1f}"), ("peak (cm^-3)", conc, "{:.3g}")]
    depth, conc = peak(smoothed(rows, window))
    out += [("smoothed peak (nm)", depth, "{:.1f}"), ("smoothed (cm^-3)", conc, "{:.3g}")]
    for level in LEVELS:
        out.append((f"below {level:.0e} (nm)", depth_below(rows, level), "{:.1f}"))
    m = moments(rows, floor, bin_width)
    out.append(("mean depth (nm)", m[0] if m else None, "{:.1f}"))
    out.append(("straggle (nm)", m[1] if m else None, "{:.1f}"))
    out.append(("dose (cm^-2)", m[2] if m else None, "{:.3g}"))
    return out


def table(sim, meas, floor, bin_width, window=DEFAULT_SMOOTH):
    """The side-by-side text table of the figures of both profiles (`sim` a histogram of bins
    of `bin_width` nm, `meas` measured points)."""
    lines = [f"{'':20}{'simulated':>12}{'measured':>12}{'ratio':>8}"]
    for (name, s, fmt), (_, m, _) in zip(figures(sim, floor, bin_width, window),
                                         figures(meas, floor, window=window)):
        st = fmt.format(s) if s is not None else "-"
        mt = fmt.format(m) if m is not None else "-"
        ratio = f"{s / m:.3f}" if s is not None and m else "-"
        lines.append(f"{name:20}{st:>12}{mt:>12}{ratio:>8}")
    return "\n".join(lines) + "\n"


def plot(sim, meas, out, title, floor):
    """Draws both profiles on one log-scale PNG with gnuplot."""
    gnuplot = shutil.which("gnuplot")
    if gnuplot is None:
        raise ProfileError("gnuplot is not installed; no picture drawn")
    with tempfile.TemporaryDirectory() as tmp:
        files = []
        for name, rows in (("sim", sim), ("meas", meas)):
            path = os.path.join(tmp, name + ".dat")
            with open(path, "w", encoding="utf-8") as f:
                for d, c in rows:
                    if c > 0.0:
                        f.write(f"{d} {c}\n")
            files.append(path)
        script = "\n".join([
            'set terminal pngcairo size 900,600 enhanced font "sans,11"',
            f"set output {gp_string(out)}",
            f"set title {gp_string(title)} noenhanced",
            'set xlabel "depth (nm)"',
            'set ylabel "concentration (cm^{-3})"',
            "set logscale y",
            'set format y "10^{%L}"',
            f"set yrange [{floor}:*]",
            "set xrange [0:*]",
            'set grid xtics ytics mytics lc rgb "#dddddd"',
            "set key top right box opaque",
            f"plot {gp_string(files[1])} using 1:2 with points pt 7 ps 0.6 lc rgb '#c03020' "
            "title 'measured (SIMS)', "
            f"{gp_string(files[0])} using 1:2 with lines lw 2 lc rgb '#1f4e9c' "
            "title 'simulated'",
            "",
        ])
        done = subprocess.run([gnuplot], input=script, text=True, capture_output=True)
        if done.returncode != 0:
            raise ProfileError("gnuplot failed: " + done.stderr.strip())


def gp_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def run(parameter_file, binary, run_dir):
    """Runs the parameter file and returns the path of its profile of set 1, atom 1."""
    parameter_file = os.path.abspath(parameter_file)
    if not os.path.isfile(parameter_file):
        raise ProfileError(f"cannot read {parameter_file}")
    if not os.access(binary, os.X_OK):
        raise ProfileError(f"no program at {binary} (build it first)")
    env = dict(os.environ)
    if "TABLES3DDIR" not in env or "EDTDIR" not in env:
        tables = os.path.join(ROOT, "cache", "tables") + "/"
        density = os.path.join(ROOT, "cache", "density") + "/"
        os.makedirs(tables, exist_ok=True)
        os.makedirs(density, exist_ok=True)
        source = os.path.join(ROOT, "data", "density")
        for name in sorted(os.listdir(source)):
            if name.endswith(".den") and not os.path.exists(density + name):
                shutil.copyfile(os.path.join(source, name), density + name)
        env["TABLES3DDIR"], env["EDTDIR"] = tables, density
    os.makedirs(run_dir, exist_ok=True)
    name = os.path.basename(parameter_file)
    log = os.path.join(run_dir, name + ".log")
    print(f"# running {name} in {run_dir} (console output in {log})", file=sys.stderr)
    with open(log, "w", encoding="utf-8") as f:
        done = subprocess.run([binary, parameter_file], cwd=run_dir, env=env,
                              stdout=f, stderr=subprocess.STDOUT)
    if done.returncode != 0:
        raise ProfileError(f"the run ended with exit code {done.returncode}; see {log}")
    return os.path.join(run_dir, "D" + name, ".Histo1D.01_01")


def main(argv=None):
    parser = argparse.ArgumentParser(
        description="Compare a simulated depth profile with a measured one.")
    parser.add_argument("input", nargs="?", help="parameter file to run")
    parser.add_argument("measured", help="measured profile: CSV of depth (nm), conc. (cm^-3)")
    parser.add_argument("--profile", help="profile file of an earlier run (runs nothing)")
    parser.add_argument("--png", help="draw both profiles into this PNG file")
    parser.add_argument("--title", help="title of the plot")
    parser.add_argument("--skip", type=int, default=2,
                        help="measured rows left out at the surface (default 2)")
    parser.add_argument("--floor", type=float, default=1e15,
                        help="lowest concentration of the moments and the plot (default 1e15)")
    parser.add_argument("--smooth", type=float, default=DEFAULT_SMOOTH,
                        help="window of the smoothed peak, nm (default 20)")
    parser.add_argument("--binary", default=os.path.join(ROOT, "build", "src", "vantorel"))
    parser.add_argument("--run-dir", default=os.path.join(ROOT, "run"))
    args = parser.parse_args(argv)
    if (args.input is None) == (args.profile is None):
        parser.error("give either a parameter file or --profile")
    if args.skip < 0 or not args.floor > 0.0 or not args.smooth >= 0.0:
        parser.error("--skip and --smooth must not be negative and --floor must be positive")
    try:
        measured = read_rows(args.measured, args.skip)
        path = args.profile or run(args.input, args.binary, os.path.abspath(args.run_dir))
        edges = read_rows(path)
        simulated = bin_centres(edges)
        print(f"# simulated: {path}\n# measured:  {args.measured}")
        sys.stdout.write(table(simulated, measured, args.floor, edges[1][0] - edges[0][0],
                               args.smooth))
        if args.png:
            title = args.title or os.path.basename(args.measured)
            plot(simulated, measured, args.png, title, args.floor)
    except ProfileError as e:
        print(f"# Error: calibrate.py, {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
