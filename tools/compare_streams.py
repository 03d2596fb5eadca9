#!/usr/bin/env python3
"""Statistical equivalence of the two random streams.

Runs every case twice, once with the run-wide RANMAR stream (FastStream Off) and once with the
per-ion streams that draw only where needed (FastStream On), and compares the final depths of the
implanted ions (from the per-ion table the program prints) and the fraction of ions that came
back out through the surface.

The two runs are independent samples; if both streams simulate the same physics, every
difference below is a sampling fluctuation. The tolerances are derived from the samples:

  mean depth       |m1 - m2| <= Z * sqrt(s1^2/n1 + s2^2/n2)
  straggle         |s1 - s2| <= Z * sqrt(v1 + v2),  v = s^2 (k - 1) / (4 n), k the kurtosis
                   (large-sample variance of a standard deviation)
  back-scattered   two-proportion test: |f1 - f2| <= Z * sqrt(f (1 - f) (1/N1 + 1/N2)),
  tail fractions   f the pooled fraction; the tails are beyond the pooled 90 % and 99 % depths
  KS on depths     D <= c(alpha) sqrt((n1 + n2) / (n1 n2)), c = 1.949 for alpha = 0.001

Z = 4 (a false alarm in about 6e-5 of the checks). Exit code 0 when every check passes.

Usage: tools/compare_streams.py [--keep FOLDER] [--run-wide OTHER] [--seeds S1,S2]...
                                VANTOREL [IONS] [CASE...]
TABLES3DDIR and EDTDIR must name the table folders (ending in /), as for any run.
--keep FOLDER keeps the depths of every run there and reads a run back instead of making it again
when the same binary (by content), case, stream and number of ions were run before: a change that
leaves one stream byte-identical then needs only the runs of the other. --run-wide OTHER runs
the run-wide stream (FastStream Off) with the binary OTHER (one known to give the same bytes in
that stream, such as the binary before a change to the per-ion streams alone). --seeds S1,S2
runs both streams with these seeds instead of 1234,5678; given more than once, every pair is run
(IONS ions per stream and pair) and the depths of all pairs are pooled into one sample per stream
before the checks, since runs with other seeds are independent samples. Each pair's mean depth
and straggle are printed as well.
"""
import hashlib
import json
import math
import os
import shutil
import subprocess
import sys
import tempfile

Z = 4.0
KS_C = 1.949

SILICON = "XTal 2 6 0.00 0.00 0.00 15.0\nXTal 2 6 0.25 0.25 0.25 15.0\n"
BORON_SI = "Atom B 5 11.009 1250\nAtom Si 14 28.086 645\n"
COMMON = "Dose 1e13\nTemperature 300\nRareEvent 0\n"
DEFAULT_SEEDS = (1234, 5678)

CASES = {
    "crystal0": BORON_SI + SILICON + "Projectiles 1 0.0\nENERGY 10000\nTha 0\nPhi 0\n",
    "crystal7": BORON_SI + SILICON + "Projectiles 1 0.0\nENERGY 10000\nTha 7\nPhi 22\n",
    "amorphous": BORON_SI + "Amorphous 2\n" + SILICON +
                 "Projectiles 1 0.0\nENERGY 10000\nTha 0\nPhi 0\n",
    "twolayer": BORON_SI + "Amorphous 2\n" + SILICON + "XMin 0.0\nXMax 50.0\nNextLayer\n" +
                SILICON + "XMin 50.0\nXMax 1.0e9\n" +
                "Projectiles 1 0.0\nENERGY 10000\nTha 7\nPhi 22\n",
    "cascade": BORON_SI + SILICON +
               "Projectiles 1 0.0\nENERGY 10000\nTha 7\nPhi 22\nLevelOfSimulation 2\n",
    "gaas": "Atom B 5 11.009 1250\nAtom Ga 31 69.723 277\nAtom As 33 74.922 283\n"
            "LatticeParameter 5.653 5.653 5.653\n"
            "XTal 2 6 0.00 0.00 0.00 10.0\nXTal 3 6 0.25 0.25 0.25 10.0\n"
            "Projectiles 1 0.0\nENERGY 10000\nTha 7\nPhi 22\n",
}


def run(binary, text, ions, work, name):
    folder = os.path.join(work, name)
    parameter_file = os.path.join(work, name + ".in")
    with open(parameter_file, "w") as f:
        f.write(text + "NumberOfImplants %d\n" % ions)
    # The per-ion table on standard output: ion number, depth (nm), weight, path, time and, for
    # an ion that did not stay in the target, its fate.
    table = subprocess.run([binary, "--plots", "none", "--output", folder, parameter_file],
                           check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                           text=True).stdout
    depths = []
    back = 0
    for line in table.splitlines():
        fields = line.split()
        if len(fields) < 5 or not fields[0].isdigit():
            continue
        if "BACK" in line:
            back += 1
        else:
            depths.append(10.0 * float(fields[1]))
    with open(os.path.join(folder, "summary.json")) as f:
        summary = json.load(f)
    seconds = summary["implant_sets"][0]["wall_time_s"]
    return sorted(depths), back / ions, seconds


def kept_run(keep, binary, text, ions, work, name):
    if keep is None:
        return run(binary, text, ions, work, name)
    key = hashlib.sha256()
    with open(binary, "rb") as f:
        key.update(f.read())
    key.update(("%s\n%d\n" % (text, ions)).encode())
    path = os.path.join(keep, "%s-%d-%s.json" % (name, ions, key.hexdigest()[:16]))
    if os.path.exists(path):
        with open(path) as f:
            kept = json.load(f)
        return kept["depths"], kept["back"], kept["seconds"]
    depths, back, seconds = run(binary, text, ions, work, name)
    os.makedirs(keep, exist_ok=True)
    with open(path + ".tmp", "w") as f:
        json.dump({"depths": depths, "back": back, "seconds": seconds}, f)
    os.replace(path + ".tmp", path)
    return depths, back, seconds


def moments(x):
    n = len(x)
    m = sum(x) / n
    v = sum((a - m) ** 2 for a in x) / (n - 1)
    k = sum((a - m) ** 4 for a in x) / n / (v * v) if v > 0 else 3.0
    return n, m, math.sqrt(v), k


def fraction_beyond(x, depth):
    return sum(1 for a in x if a > depth) / len(x)


def ks_statistic(a, b):
    i = j = 0
    d = 0.0
    while i < len(a) and j < len(b):
        v = min(a[i], b[j])
        while i < len(a) and a[i] <= v:
            i += 1
        while j < len(b) and b[j] <= v:
            j += 1
        d = max(d, abs(i / len(a) - j / len(b)))
    return d


def proportion_check(label, f1, f2, n1, n2):
    pooled = (f1 * n1 + f2 * n2) / (n1 + n2)
    tolerance = Z * math.sqrt(max(pooled * (1 - pooled), 0.0) * (1 / n1 + 1 / n2))
    return (label, f1, f2, abs(f1 - f2), tolerance, abs(f1 - f2) <= tolerance)


def compare(a, b, back_a, back_b, ions):
    n1, m1, s1, k1 = moments(a)
    n2, m2, s2, k2 = moments(b)
    checks = []
    se = math.sqrt(s1 * s1 / n1 + s2 * s2 / n2)
    checks.append(("mean depth (A)", m1, m2, abs(m1 - m2), Z * se, abs(m1 - m2) <= Z * se))
    sv = math.sqrt(s1 * s1 * (k1 - 1) / (4 * n1) + s2 * s2 * (k2 - 1) / (4 * n2))
    checks.append(("straggle (A)", s1, s2, abs(s1 - s2), Z * sv, abs(s1 - s2) <= Z * sv))
    checks.append(proportion_check("back-scattered", back_a, back_b, ions, ions))
    pooled = sorted(a + b)
    for q in (0.90, 0.99):
        depth = pooled[int(q * (len(pooled) - 1))]
        checks.append(proportion_check("beyond %.0f A" % depth, fraction_beyond(a, depth),
                                       fraction_beyond(b, depth), n1, n2))
    d = ks_statistic(a, b)
    critical = KS_C * math.sqrt((n1 + n2) / (n1 * n2))
    checks.append(("KS distance", 0.0, 0.0, d, critical, d <= critical))
    return checks


def main():
    args = sys.argv[1:]
    keep = None
    run_wide = None
    seeds = []
    while len(args) >= 2 and args[0] in ("--keep", "--run-wide", "--seeds"):
        if args[0] == "--keep":
            keep = os.path.abspath(args[1])
        elif args[0] == "--run-wide":
            run_wide = os.path.abspath(args[1])
        else:
            seeds.append(tuple(int(v) for v in args[1].split(",")))
            if len(seeds[-1]) != 2 or seeds[-1] in seeds[:-1]:
                print("--seeds takes two seeds, S1,S2, each pair once (a pair run twice is the "
                      "same sample)")
                return 2
        args = args[2:]
    seeds = seeds or [DEFAULT_SEEDS]
    if not args or args[0] in ("-h", "--help"):
        print(__doc__)
        return 0 if args else 2
    binary = os.path.abspath(args[0])
    ions = int(args[1]) if len(args) > 1 else 20000
    names = args[2:] or list(CASES)
    run_wide = run_wide or binary
    work = tempfile.mkdtemp(prefix="streams-")
    failed = 0
    try:
        for name in names:
            a, b = [], []
            back_a = back_b = t_a = t_b = 0.0
            for pair in seeds:
                text = CASES[name] + COMMON + "Seed1 %d\nSeed2 %d\n" % pair
                # The first pair keeps the names of the runs kept before seeds could be chosen.
                label = name if pair == DEFAULT_SEEDS else "%s-s%d-%d" % ((name,) + pair)
                a1, back1, t1 = kept_run(keep, run_wide, text + "FastStream Off\n", ions, work,
                                         label + "-off")
                b1, back2, t2 = kept_run(keep, binary, text + "FastStream On\n", ions, work,
                                         label + "-on")
                if len(seeds) > 1:
                    _, m1, s1, _ = moments(a1)
                    _, m2, s2, _ = moments(b1)
                    print("%s seeds %d,%d: mean %.1f / %.1f A, straggle %.1f / %.1f A, "
                          "back %.4f / %.4f (run-wide / fast)" %
                          ((name,) + pair + (m1, m2, s1, s2, back1, back2)))
                a += a1
                b += b1
                back_a += back1 / len(seeds)
                back_b += back2 / len(seeds)
                t_a += t1
                t_b += t2
            a.sort()
            b.sort()
            total = ions * len(seeds)
            print("%s: %d ions, %.1f s run-wide, %.1f s fast (wall)" % (name, total, t_a, t_b))
            for label, x, y, diff, tol, ok in compare(a, b, back_a, back_b, total):
                print("  %-18s %12.5g %12.5g  |diff| %10.4g  tolerance %10.4g  %s" %
                      (label, x, y, diff, tol, "ok" if ok else "FAILED"))
                failed += 0 if ok else 1
            sys.stdout.flush()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("all checks passed" if failed == 0 else "%d checks failed" % failed)
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
