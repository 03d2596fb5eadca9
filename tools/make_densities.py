#!/usr/bin/env python3
"""Generate the radial electron densities of the elements, data/density/N01.den ... N92.den.

Usage, from anywhere (Python 3 standard library only; needs ld1.x from Debian's
quantum-espresso package):

    python3 tools/make_densities.py            # (re)write data/density/N01.den ... N92.den
    python3 tools/make_densities.py --check    # regenerate in memory, compare with the files

For every element Z = 1..92 the all-electron atomic code ld1.x solves the neutral isolated atom
in its ground-state configuration with the local density approximation (Slater exchange plus
Vosko-Wilk-Nusair correlation, dft='SLA-VWN'; ld1.x silently drops exchange for the names 'VWN'
and 'SVWN'), spin-unpolarised and spherically averaged, non-relativistic for Z <= 18 and
scalar-relativistic for Z > 18.

ld1.x works on the logarithmic mesh r_i = exp(xmin + i*dx)/Z bohr and writes 4*pi*r^2*rho in
bohr units. We write the mesh points with exp(-5)/Z <= r <= 25 bohr, cut before the first
non-positive value (the scalar-relativistic tail can hold exact zeros), as r in Angstrom and rho
in electrons/Angstrom^3. The file reader keeps at most 2000 rows and interpolates ln(rho)
linearly in r; towards r = 0 it continues the line through the second and third rows, beyond
the last row the line through the last two.

The electron count of a table is the trapezoid rule for 4*pi*r^2*rho over its rows, plus the
integrals of the reader's exponential extrapolations below the first and beyond the last row.
On a logarithmic mesh the trapezoid rule overestimates by about Z*dx^2/6, hence dx = 0.0065
(ld1.x default 0.008, which gives ~1e-3 too many electrons for uranium); finer meshes would
need more than 2000 rows for the heavy elements, and ld1.x aborts without a message when its
mesh exceeds 3500 points. A table is rejected when its count differs from Z by more than 1e-3.

Every run of ld1.x happens in a fresh temporary directory; any failure stops the script with a
message and a non-zero exit status. The output is deterministic: running the script again
rewrites the same bytes.
"""

import argparse
import math
import os
import shutil
import subprocess
import sys
import tempfile
import time

BOHR_IN_ANGSTROM = 0.529177210903
MAX_ROWS = 2000
MIN_ROWS = 4
TOLERANCE = 1e-3

# Radial mesh of ld1.x: xmin is its default (-7 non-relativistic, -8 scalar-relativistic), dx is
# finer than its default, rmax its default. The written table keeps r*Z >= exp(X_FIRST) and
# r <= R_LAST bohr: at most 1 + (ln(25*92) + 5)/0.0065 = 1961 rows.
DX = 0.0065
RMAX_BOHR = 100.0
X_FIRST = -5.0
R_LAST_BOHR = 25.0
RELATIVISTIC_ABOVE_Z = 18

# Ground-state configurations of the neutral atoms (ld1.x notation).
ELEMENTS = [
    ("H", "1s1"),
    ("He", "1s2"),
    ("Li", "[He] 2s1"),
    ("Be", "[He] 2s2"),
    ("B", "[He] 2s2 2p1"),
    ("C", "[He] 2s2 2p2"),
    ("N", "[He] 2s2 2p3"),
    ("O", "[He] 2s2 2p4"),
    ("F", "[He] 2s2 2p5"),
    ("Ne", "[He] 2s2 2p6"),
    ("Na", "[Ne] 3s1"),
    ("Mg", "[Ne] 3s2"),
    ("Al", "[Ne] 3s2 3p1"),
    ("Si", "[Ne] 3s2 3p2"),
    ("P", "[Ne] 3s2 3p3"),
    ("S", "[Ne] 3s2 3p4"),
    ("Cl", "[Ne] 3s2 3p5"),
    ("Ar", "[Ne] 3s2 3p6"),
    ("K", "[Ar] 4s1"),
    ("Ca", "[Ar] 4s2"),
    ("Sc", "[Ar] 3d1 4s2"),
    ("Ti", "[Ar] 3d2 4s2"),
    ("V", "[Ar] 3d3 4s2"),
    ("Cr", "[Ar] 3d5 4s1"),
    ("Mn", "[Ar] 3d5 4s2"),
    ("Fe", "[Ar] 3d6 4s2"),
    ("Co", "[Ar] 3d7 4s2"),
    ("Ni", "[Ar] 3d8 4s2"),
    ("Cu", "[Ar] 3d10 4s1"),
    ("Zn", "[Ar] 3d10 4s2"),
    ("Ga", "[Ar] 3d10 4s2 4p1"),
    ("Ge", "[Ar] 3d10 4s2 4p2"),
    ("As", "[Ar] 3d10 4s2 4p3"),
    ("Se", "[Ar] 3d10 4s2 4p4"),
    ("Br", "[Ar] 3d10 4s2 4p5"),
    ("Kr", "[Ar] 3d10 4s2 4p6"),
    ("Rb", "[Kr] 5s1"),
    ("Sr", "[Kr] 5s2"),
    ("Y", "[Kr] 4d1 5s2"),
    ("Zr", "[Kr] 4d2 5s2"),
    ("Nb", "[Kr] 4d4 5s1"),
    ("Mo", "[Kr] 4d5 5s1"),
    ("Tc", "[Kr] 4d5 5s2"),
    ("Ru", "[Kr] 4d7 5s1"),
    ("Rh", "[Kr] 4d8 5s1"),
    ("Pd", "[Kr] 4d10"),
    ("Ag", "[Kr] 4d10 5s1"),
    ("Cd", "[Kr] 4d10 5s2"),
    ("In", "[Kr] 4d10 5s2 5p1"),
    ("Sn", "[Kr] 4d10 5s2 5p2"),
    ("Sb", "[Kr] 4d10 5s2 5p3"),
    ("Te", "[Kr] 4d10 5s2 5p4"),
    ("I", "[Kr] 4d10 5s2 5p5"),
    ("Xe", "[Kr] 4d10 5s2 5p6"),
    ("Cs", "[Xe] 6s1"),
    ("Ba", "[Xe] 6s2"),
    ("La", "[Xe] 5d1 6s2"),
    ("Ce", "[Xe] 4f1 5d1 6s2"),
    ("Pr", "[Xe] 4f3 6s2"),
    ("Nd", "[Xe] 4f4 6s2"),
    ("Pm", "[Xe] 4f5 6s2"),
    ("Sm", "[Xe] 4f6 6s2"),
    ("Eu", "[Xe] 4f7 6s2"),
    ("Gd", "[Xe] 4f7 5d1 6s2"),
    ("Tb", "[Xe] 4f9 6s2"),
    ("Dy", "[Xe] 4f10 6s2"),
    ("Ho", "[Xe] 4f11 6s2"),
    ("Er", "[Xe] 4f12 6s2"),
    ("Tm", "[Xe] 4f13 6s2"),
    ("Yb", "[Xe] 4f14 6s2"),
    ("Lu", "[Xe] 4f14 5d1 6s2"),
    ("Hf", "[Xe] 4f14 5d2 6s2"),
    ("Ta", "[Xe] 4f14 5d3 6s2"),
    ("W", "[Xe] 4f14 5d4 6s2"),
    ("Re", "[Xe] 4f14 5d5 6s2"),
    ("Os", "[Xe] 4f14 5d6 6s2"),
    ("Ir", "[Xe] 4f14 5d7 6s2"),
    ("Pt", "[Xe] 4f14 5d9 6s1"),
    ("Au", "[Xe] 4f14 5d10 6s1"),
    ("Hg", "[Xe] 4f14 5d10 6s2"),
    ("Tl", "[Xe] 4f14 5d10 6s2 6p1"),
    ("Pb", "[Xe] 4f14 5d10 6s2 6p2"),
    ("Bi", "[Xe] 4f14 5d10 6s2 6p3"),
    ("Po", "[Xe] 4f14 5d10 6s2 6p4"),
    ("At", "[Xe] 4f14 5d10 6s2 6p5"),
    ("Rn", "[Xe] 4f14 5d10 6s2 6p6"),
    ("Fr", "[Rn] 7s1"),
    ("Ra", "[Rn] 7s2"),
    ("Ac", "[Rn] 6d1 7s2"),
    ("Th", "[Rn] 6d2 7s2"),
    ("Pa", "[Rn] 5f2 6d1 7s2"),
    ("U", "[Rn] 5f3 6d1 7s2"),
]


class GenerationError(Exception):
    pass


def ld1_input(z, symbol, config):
    relativistic = z > RELATIVISTIC_ABOVE_Z
    return (
        " &input\n"
        f"   title='{symbol}',\n"
        f"   zed={z}.0,\n"
        f"   config='{config}',\n"
        "   iswitch=1,\n"
        f"   rel={1 if relativistic else 0},\n"
        "   lsd=0,\n"
        "   dft='SLA-VWN',\n"
        f"   xmin={-8.0 if relativistic else -7.0},\n"
        f"   dx={DX},\n"
        f"   rmax={RMAX_BOHR},\n"
        "   file_charge='charge.dat',\n"
        " /\n"
    )


def run_ld1(ld1, z, symbol, config):
    """Runs ld1.x in a temporary directory; returns the rows (r bohr, 4 pi r^2 rho bohr^-1)."""
    work = tempfile.mkdtemp(prefix=f"ld1_{z:02d}_")
    try:
        try:
            proc = subprocess.run(
                [ld1],
                input=ld1_input(z, symbol, config),
                cwd=work,
                capture_output=True,
                text=True,
                timeout=600,
            )
        except (OSError, subprocess.SubprocessError) as err:
            raise GenerationError(f"cannot run {ld1}: {err}")
        if proc.returncode != 0:
            # ld1.x frames its own error message in lines of '%'; MPI noise follows on stderr.
            lines = [line.strip() for line in proc.stdout.splitlines() if line.strip()]
            marks = [i for i, line in enumerate(lines) if line.startswith("%%%%")]
            if len(marks) >= 2:
                said = lines[marks[0] + 1 : marks[1]]
            else:
                said = (lines + proc.stderr.strip().splitlines())[-3:]
            raise GenerationError(
                f"{ld1} exited with status {proc.returncode}: " + " | ".join(said)
            )
        log = proc.stdout.lower()
        if "final scf error" not in log:
            raise GenerationError(f"{ld1} reported no converged result")
        if "warning" in log or "not converged" in log or "failed" in log:
            bad = [
                line.strip()
                for line in proc.stdout.splitlines()
                if any(w in line.lower() for w in ("warning", "not converged", "failed"))
            ]
            raise GenerationError(f"{ld1} warned: " + " | ".join(bad[:3]))
        path = os.path.join(work, "charge.dat")
        if not os.path.exists(path):
            raise GenerationError(f"{ld1} wrote no charge file")
        rows = []
        with open(path) as f:
            for number, line in enumerate(f, 1):
                fields = line.split()
                if not fields:
                    continue
                try:
                    if len(fields) != 2:
                        raise ValueError
                    r, q = float(fields[0]), float(fields[1])
                except ValueError:
                    raise GenerationError(f"unparsable line {number} of the charge file: {line!r}")
                if not (math.isfinite(r) and math.isfinite(q)):
                    raise GenerationError(f"non-finite value on line {number} of the charge file")
                rows.append((r, q))
        return rows
    finally:
        shutil.rmtree(work, ignore_errors=True)


def make_table(z, rows):
    """Converts ld1.x rows to the text of the table (r Angstrom, rho electrons/Angstrom^3)."""
    r_first = math.exp(X_FIRST) / z
    lines = []
    for r, q in rows:
        if r < r_first:
            continue
        if r > R_LAST_BOHR or q <= 0.0:
            break
        rho = q / (4.0 * math.pi * r * r) / BOHR_IN_ANGSTROM**3
        lines.append("%.8e %.8e\n" % (r * BOHR_IN_ANGSTROM, rho))
    return "".join(lines)


def electron_count(r, rho):
    """4 pi integral of r^2 rho: trapezoid over the rows plus the reader's extrapolations.

    Below r[0] the reader continues ln(rho) along the line through r[1] and r[2], beyond r[-1]
    along the line through the last two rows; both pieces are integrated in closed form.
    """

    def moment(r0, rho0, b, a, c):
        # 4 pi * integral over [a, c] of r^2 rho0 exp(b (r - r0)); c = inf needs b < 0.
        if b == 0.0:
            return 4.0 * math.pi * rho0 * (c**3 - a**3) / 3.0

        def primitive(x):
            e = rho0 * math.exp(b * (x - r0))
            return e * (x * x / b - 2.0 * x / (b * b) + 2.0 / (b * b * b))

        upper = 0.0 if math.isinf(c) else primitive(c)
        return 4.0 * math.pi * (upper - primitive(a))

    total = 0.0
    for i in range(len(r) - 1):
        total += 0.5 * (r[i + 1] - r[i]) * 4.0 * math.pi * (
            r[i] * r[i] * rho[i] + r[i + 1] * r[i + 1] * rho[i + 1]
        )
    b_in = (math.log(rho[2]) - math.log(rho[1])) / (r[2] - r[1])
    total += moment(r[1], rho[1], b_in, 0.0, r[0])
    b_out = (math.log(rho[-1]) - math.log(rho[-2])) / (r[-1] - r[-2])
    if b_out >= 0.0:
        return math.inf
    total += moment(r[-1], rho[-1], b_out, r[-1], math.inf)
    return total


def check_table(z, text):
    """Parses the table text back and applies every check; returns the count error."""
    r, rho = [], []
    for line in text.splitlines():
        a, b = line.split()
        r.append(float(a))
        rho.append(float(b))
    if not MIN_ROWS <= len(r) <= MAX_ROWS:
        raise GenerationError(f"{len(r)} rows (allowed {MIN_ROWS}..{MAX_ROWS})")
    if r[0] <= 0.0 or any(r[i + 1] <= r[i] for i in range(len(r) - 1)):
        raise GenerationError("radii not positive and strictly increasing")
    if any(not (v > 0.0) for v in rho):
        raise GenerationError("non-positive density")
    error = electron_count(r, rho) - z
    if not abs(error) <= TOLERANCE:
        raise GenerationError(f"electron count differs from Z by {error:.3e}")
    return error, len(r)


def write_atomic(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w", newline="\n") as f:
        f.write(text)
    os.replace(tmp, path)


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--ld1", default="ld1.x", help="ld1.x executable (default: ld1.x)")
    parser.add_argument(
        "--out", default=os.path.join(root, "data", "density"), help="table directory"
    )
    parser.add_argument(
        "--check", action="store_true", help="compare with the existing tables, write nothing"
    )
    args = parser.parse_args()

    ld1 = shutil.which(args.ld1)
    if ld1 is None:
        sys.exit(f"make_densities: {args.ld1} not found (Debian package quantum-espresso)")
    if not args.check:
        os.makedirs(args.out, exist_ok=True)

    start = time.monotonic()
    worst = (0.0, 0)
    differing = []
    for z, (symbol, config) in enumerate(ELEMENTS, 1):
        name = os.path.join(args.out, f"N{z:02d}.den")
        try:
            text = make_table(z, run_ld1(ld1, z, symbol, config))
            error, rows = check_table(z, text)
        except GenerationError as err:
            sys.exit(f"make_densities: Z={z} ({symbol}): {err}")
        if abs(error) >= abs(worst[0]):
            worst = (error, z)
        if args.check:
            try:
                with open(name, newline="") as f:
                    same = f.read() == text
            except OSError:
                same = False
            if not same:
                differing.append(os.path.basename(name))
        else:
            write_atomic(name, text)
        print(f"N{z:02d}.den {symbol:2s} {rows:5d} rows  count - Z = {error:+.3e}", flush=True)

    elapsed = time.monotonic() - start
    print(f"worst count - Z = {worst[0]:+.3e} (Z={worst[1]}), {elapsed:.1f} s")
    if differing:
        sys.exit("make_densities: differ from the generated tables: " + " ".join(differing))


if __name__ == "__main__":
    main()
