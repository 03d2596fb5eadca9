# Draws the depth profile of a finished run as a PNG (log concentration against depth).
#
# Usage, from the folder in which the run was made (it holds the output directory):
#   gnuplot -e "dir='DB20keV_Si100_tilt7.in'; out='docs/B20keV_Si100_tilt7_profile.png'" \
#       docs/plot_profile.gp
# Variables (all optional): dir = output directory of the run, out = PNG to write,
# step = number of the implant set (or dose step) whose profile is drawn, dose = its dose in
# cm^-2, label = title of the plot, ymin = lower end of the concentration axis.
#
# Curves: the profile of that step for atom 1 (.Histo1D.<step>_01: depth in nm at the left
# bin edge, concentration, lower and upper statistical bound, all in cm^-3) drawn at the bin
# centres with its error band; the Gaussian and Pearson IV curves of PearsonIV_01.dat when
# the file holds them, otherwise a Gaussian built from the mean range and straggle it
# reports. PearsonIV_01.dat describes the last set of the run, so with several sets or dose
# steps draw the last one.

if (!exists("dir")) dir = "DB20keV_Si100_tilt7.in"
if (!exists("out")) out = "B20keV_Si100_tilt7_profile.png"
if (!exists("step")) step = 1
if (!exists("dose")) dose = 1.0e14
if (!exists("ymin")) ymin = 1.0e15
if (!exists("label")) label = "B 20 keV into (100) Si, 7° tilt, 22° twist, 10^{14} cm^{-2}"

profile = sprintf("%s/.Histo1D.%02d_01", dir, step)
moments = dir . "/PearsonIV_01.dat"

# Mean range and straggle are written in angstrom; the plot is in nm.
rp = real(system("awk '/Mean range/ {print $NF}' " . moments)) / 10.0
sd = real(system("awk '/Straggle/ {print $NF}' " . moments)) / 10.0
fitted = int(system("grep -cv '^#' " . moments))
ions = int(system("awk 'NR == 1 {print $2}' " . profile))

# Bin width: the rows start at the left edges 0, w, ..., 99 w.
stats profile using 1 nooutput
w = STATS_max / 99.0

set terminal pngcairo size 900,600 enhanced font "sans,11"
set output out
set title label
set xlabel "depth (nm)"
set ylabel "concentration (cm^{-3})"
set logscale y
set format y "10^{%L}"
set yrange [ymin:*]
set xrange [0:*]
set grid xtics ytics mytics lc rgb "#dddddd"
set key top right box opaque

# Empty bins (no ion) are left out; a lower bound below the axis is drawn at the axis.
centre(x) = x + w / 2.0
conc(c) = c > 0 ? c : NaN
low(c, l) = c > 0 ? (l > ymin ? l : ymin) : NaN
gauss(x) = dose / (sqrt(2.0 * pi) * sd * 1e-7) * exp(-(x - rp)**2 / (2.0 * sd**2))

band = "statistical error band"
mc = sprintf("Monte Carlo, %d ions", ions)
gs = sprintf("Gaussian, R_p = %.1f nm, {/Symbol D}R_p = %.1f nm", rp, sd)

if (fitted > 0) {
  plot profile using (centre($1)):(low($2, $3)):(conc($2) > 0 ? $4 : NaN) \
         with filledcurves lc rgb "#b0c8e8" title band, \
       profile using (centre($1)):(conc($2)) with lines lw 2 lc rgb "#1f4e9c" title mc, \
       moments using 1:2 with lines dt 2 lw 2 lc rgb "#c03020" title gs, \
       moments using 1:3 with lines lw 2 lc rgb "#208030" title "Pearson IV"
} else {
  set samples 400
  plot profile using (centre($1)):(low($2, $3)):(conc($2) > 0 ? $4 : NaN) \
         with filledcurves lc rgb "#b0c8e8" title band, \
       profile using (centre($1)):(conc($2)) with lines lw 2 lc rgb "#1f4e9c" title mc, \
       gauss(x) with lines dt 2 lw 2 lc rgb "#c03020" title gs
}
