/*
 * Reads the header of each distinct projectile profile, then sends gnuplot one group that plots
 * all the profiles on a log scale. A second group follows that either prints a PostScript copy or
 * resets gnuplot's settings. The files are read even when the histogram pipe is absent, so a
 * missing profile always ends the run.
 */
#include "results/ShowFinalState1D.h"

#include <cstdio>

#include "base/AtomicFile.h"
#include "base/Error.h"
#include "config/Parameters.h"
#include "results/PlotPipe.h"
#include "species/Atom.h"

void ShowFinalState1D(const std::string& folder, const int* projectiles, const std::string& name,
                      const std::string& gpInit, const std::string& gpPlot, int hardcopy,
                      Plots& plots) {
  std::string files[10];
  int count = 0;
  char mark = '#';
  int ions = 0;
  double realIons = 0.0;
  double virtualIons = 0.0;
  int atoms[kMaxAtoms];
  const int distinct = DistinctAtoms(projectiles, atoms);
  for (; count < distinct; ++count) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "_%02d", atoms[count]);
    files[count] = folder + "/." + name + suffix;
    std::string text;
    if (!ReadWholeFile(files[count], text)) {
      Fail(ExitCode::kCannotOpen,
           "# Error: ShowFinalState1D, File " + files[count] + " not found\n");
    }
    // Each header overwrites the same variables, so the title shows the values of the last profile
    // read. A header that does not parse leaves the earlier values in place.
    std::sscanf(text.c_str(), "%c %d %lf %lf", &mark, &ions, &realIons, &virtualIons);
  }

  PlotPipe& pipe = plots.histogram;
  if (!pipe.IsOpen()) return;
  char title[160];
  std::snprintf(title, sizeof title,
                "set title \"Trajectories = %d, Real ION = %g, Virtual ION = %g\"\n", ions,
                realIons, virtualIons);
  char picture[32];
  // Implant set 3 gives DopingProfile_03.
  std::snprintf(picture, sizeof picture, "DopingProfile_%02d", plots.implantSet);
  std::string group = pipe.PictureStart(picture);
  group += "set style data lines; set log y\n";
  group += "set xlabel \"Depth (nm)\"\n";
  group += "set ylabel \"Conc. (at/cm^3)\"\n";
  group += title;
  group += gpInit + "\n";
  group += "plot ";
  for (int i = 0; i < count; ++i) {
    if (i > 0) group += ",";
    group += GnuplotFile(files[i]) + gpPlot;
  }
  group += "\n";
  group += pipe.PictureEnd();
  // The plot goes as one group, so Flush writes it whole or drops it whole.
  pipe.Send(group);
  pipe.Flush();

  if (hardcopy != 0) {
    // The screen terminal is kept on gnuplot's stack while the PostScript copy is drawn; the
    // page layout of the copy is undone afterwards so that the next plot fills its window.
    std::string copy = "set term push\n";
    copy += "set term post portrait enh color solid \"Helvetica\" 8\n";
    copy += "set size 0.7,0.35; set format y \"10^{%T}\"\n";
    copy += "set size 0.7,0.35; set format y \"10^{%T}\"\n";
    copy += "set output " + GnuplotFile(folder + "/" + name + ".ps") + "\n";
    copy += "unset timestamp; set title; replot\n";
    copy += "set output\n";
    copy += "set term pop; set size 1,1; set format y; unset timestamp; set title\n";
    // This is a group of its own: if gnuplot has not yet taken all of the plot, Flush drops it.
    pipe.Send(copy);
  } else {
    // Clears the log scale, labels, title and gpInit settings, so the next plot starts from
    // gnuplot's defaults.
    pipe.Send("reset\n");
  }
  pipe.Flush();
}
