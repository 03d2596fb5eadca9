"""Tests of tools/calibrate.py on small synthetic profiles whose figures are known in closed
form (Gaussians); no run of the simulator and no measured data."""

import io
import math
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from contextlib import redirect_stderr, redirect_stdout

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "..", "tools", "calibrate.py")
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(SCRIPT))
import calibrate  # noqa: E402


def gaussian(mean, sigma, top, depths):
    return [(d, top * math.exp(-((d - mean) ** 2) / (2 * sigma**2))) for d in depths]


def level_depth(mean, sigma, top, level):
    """Depth beyond the peak where the Gaussian falls to `level`."""
    return mean + sigma * math.sqrt(2.0 * math.log(top / level))


class Figures(unittest.TestCase):
    def test_gaussian_figures_match_closed_form(self):
        # Gaussian of mean 100.2 nm, straggle 30 nm, peak 1e19 cm^-3 sampled every 1 nm.
        rows = gaussian(100.2, 30.0, 1e19, [0.5 + i for i in range(400)])
        figs = {name: value for name, value, _ in calibrate.figures(rows, 1e15)}
        self.assertAlmostEqual(figs["peak depth (nm)"], 100.5)
        self.assertAlmostEqual(figs["peak (cm^-3)"] / 1e19, 1.0, places=3)
        for level, name in ((1e18, "below 1e+18 (nm)"), (1e17, "below 1e+17 (nm)"),
                            (1e16, "below 1e+16 (nm)")):
            # log-linear interpolation of a Gaussian between 1 nm points: well below 0.1 nm
            self.assertAlmostEqual(figs[name], level_depth(100.2, 30, 1e19, level), delta=0.05)
        # The floor at 1e15 cuts the tails at 4.29 sigma: the mean stays, the straggle loses
        # 0.05 %; the dose is top * sigma * sqrt(2 pi) (nm cm^-3 -> cm^-2).
        self.assertAlmostEqual(figs["mean depth (nm)"], 100.2, delta=0.05)
        self.assertAlmostEqual(figs["straggle (nm)"], 30.0, delta=0.1)
        self.assertAlmostEqual(figs["dose (cm^-2)"] / (1e19 * 30 * math.sqrt(2 * math.pi) * 1e-7),
                               1.0, delta=1e-3)

    def test_smoothed_peak_is_not_moved_by_one_noisy_point(self):
        # Near the top of a Gaussian of straggle 30 nm the profile changes by 5 % over 9 nm: one
        # point 6 % high there becomes the highest point, the 20 nm window's mean does not move.
        rows = gaussian(100.2, 30.0, 1e19, [0.5 + i for i in range(400)])
        rows[109] = (rows[109][0], rows[109][1] * 1.06)
        figs = {name: value for name, value, _ in calibrate.figures(rows, 1e15)}
        self.assertEqual(figs["peak depth (nm)"], 109.5)
        self.assertAlmostEqual(figs["smoothed peak (nm)"], 100.2, delta=1.0)
        # The window's mean over the top of the Gaussian: 1 - (10 nm)^2 / (6 sigma^2) = 0.981.
        self.assertAlmostEqual(figs["smoothed (cm^-3)"] / 1e19, 0.981, delta=0.005)

    def test_depth_below_takes_the_last_crossing_and_handles_gaps(self):
        cases = [
            # rows, level, expected depth (None: never reached)
            ([(0, 10.0), (10, 1.0)], 100.0, None),
            ([(0, 100.0), (10, 1.0)], 10.0, 5.0),                  # log-linear: half way
            ([(0, 100.0), (10, 1.0), (20, 100.0), (30, 1.0)], 10.0, 25.0),  # second bump
            ([(0, 100.0), (10, 0.0)], 50.0, 5.0),                  # empty bin: straight line
            ([(0, 1.0), (10, 100.0)], 10.0, 10.0),                 # still above at the end
        ]
        for rows, level, expected in cases:
            with self.subTest(rows=rows, level=level):
                got = calibrate.depth_below(rows, level)
                if expected is None:
                    self.assertIsNone(got)
                else:
                    self.assertAlmostEqual(got, expected)

    def test_moments_weight_points_by_their_width(self):
        # A flat profile on unequal points: the mean is the middle of the range, as for the
        # continuous profile, not the mean of the points (which the dense end pulls to 3.2).
        rows = [(0.0, 1e18), (1.0, 1e18), (2.0, 1e18), (3.0, 1e18), (10.0, 1e18)]
        mean, _, dose = calibrate.moments(rows, 1e15)
        self.assertAlmostEqual(mean, 5.0)
        self.assertAlmostEqual(dose, 1e18 * 10.0 * 1e-7)
        # Histogram bins (centres 1, 3, 5; width 2) of 1, 2, 1 e18: every bin weighs its full
        # width, so the dose is the sum times the width and the variance 2/4 * 2^2 = 2.
        bins = [(1.0, 1e18), (3.0, 2e18), (5.0, 1e18)]
        mean, straggle, dose = calibrate.moments(bins, 1e15, bin_width=2.0)
        self.assertAlmostEqual(mean, 3.0)
        self.assertAlmostEqual(straggle, math.sqrt(2.0))
        self.assertAlmostEqual(dose, 8e18 * 1e-7)


class CommandLine(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tmp)
        # Measured: CSV with comments, a header and two surface artefacts that --skip removes.
        self.measured = os.path.join(self.tmp, "measured.csv")
        with open(self.measured, "w") as f:
            f.write("# synthetic\ndepth_nm,concentration_cm3\n0.5,5e20\n1.5,4e20\n")
            for d, c in gaussian(80.0, 25.0, 2e18, [2.5 + 2 * i for i in range(200)]):
                f.write(f"{d:.3f},{c:.6e}\n")
        # Simulated: histogram file, left bin edges 0, 4, 8 ... nm, four columns.
        self.simulated = os.path.join(self.tmp, ".Histo1D.01_01")
        with open(self.simulated, "w") as f:
            f.write("# 1000 1000 3000 0\n")
            for d, c in gaussian(90.0, 25.0, 1.2e18, [4 * i + 2 for i in range(100)]):
                f.write(f"{d - 2} {c:.6e} {0.9 * c:.6e} {1.1 * c:.6e}\n")

    def run_tool(self, *args):
        out, err = io.StringIO(), io.StringIO()
        with redirect_stdout(out), redirect_stderr(err):
            try:
                code = calibrate.main(list(args))
            except SystemExit as e:  # argparse
                code = e.code
        return code, out.getvalue(), err.getvalue()

    def test_table_compares_profile_file_with_measurement(self):
        png = os.path.join(self.tmp, "overlay.png")
        code, out, err = self.run_tool("--profile", self.simulated, self.measured, "--png", png)
        self.assertEqual(code, 0, err)
        rows = {line[:20].strip(): line[20:].split() for line in out.splitlines()
                if not line.startswith("#")}
        # Peaks at the bin centre 90 nm and at the measured point 80.5 nm (the skipped
        # surface rows would otherwise be the peak); ratio of the concentrations 0.6.
        self.assertEqual(rows["peak depth (nm)"], ["90.0", "80.5", "1.118"])
        self.assertEqual(rows["peak (cm^-3)"], ["1.2e+18", "2e+18", "0.600"])
        for level in (1e18, 1e17, 1e16):
            name = f"below {level:.0e} (nm)"
            self.assertAlmostEqual(float(rows[name][0]), level_depth(90, 25, 1.2e18, level),
                                   delta=0.3)
            self.assertAlmostEqual(float(rows[name][1]), level_depth(80, 25, 2e18, level),
                                   delta=0.1)
        self.assertAlmostEqual(float(rows["mean depth (nm)"][0]), 90.0, delta=0.1)
        self.assertAlmostEqual(float(rows["mean depth (nm)"][1]), 80.0, delta=0.1)
        self.assertAlmostEqual(float(rows["straggle (nm)"][2]), 1.0, delta=0.01)
        if shutil.which("gnuplot"):
            with open(png, "rb") as f:
                self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")

    def test_errors_give_message_and_status(self):
        empty = os.path.join(self.tmp, "empty.csv")
        with open(empty, "w") as f:
            f.write("# nothing\n")
        cases = [
            (("--profile", os.path.join(self.tmp, "missing"), self.measured), 1, "cannot read"),
            (("--profile", self.simulated, empty), 1, "fewer than two rows"),
            (("--profile", self.simulated, self.measured, "--skip", "-1"), 2, "--skip"),
            ((self.measured,), 2, "give either a parameter file or --profile"),
            ((os.path.join(self.tmp, "missing.in"), self.measured), 1, "cannot read"),
        ]
        for args, status, message in cases:
            with self.subTest(args=args):
                code, _, err = self.run_tool(*args)
                self.assertEqual(code, status)
                self.assertIn(message, err)

    def test_script_runs_as_a_program(self):
        done = subprocess.run([sys.executable, SCRIPT, "--profile", self.simulated,
                               self.measured], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("peak depth (nm)", done.stdout)


if __name__ == "__main__":
    unittest.main()
