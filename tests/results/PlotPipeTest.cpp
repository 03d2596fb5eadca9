#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "ResultsTestSupport.h"
#include "results/Hist.h"
#include "results/PlotPipe.h"
#include "results/ShowFinalState1D.h"

namespace {

using namespace std::chrono_literals;

// Polls `done` for up to 20 s.
template <typename F>
bool WaitFor(F done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// A pipe into a process that copies what it receives into `file`, so that the commands can be
// compared with what was meant to be sent.
bool OpenRecorder(PlotPipe& pipe, const std::string& file) {
  return pipe.Open({"dd", "bs=65536", "of=" + file, "status=none"});
}

void WriteProfiles(const std::string& name) {
  ProjectileList[0] = 1;
  ProjectileList[1] = 2;
  ProjectileList[2] = 0;
  for (int species : {1, 2}) {
    Hist& h = Histograms[species];
    h.Initialize(0, 1e10, 1e14);
    for (int i = 1; i <= 40; ++i) h.Add(10.0 * i, 1.0 + (i % 7), 10.0 * i);
    h.Build();
    SaveHisto(species, 1, name, "", "", 1, 40, 40);
  }
}

TEST(PlotPipe, MissingProgramIsAbsentAndIgnoresCommands) {
  PlotPipe pipe;
  EXPECT_FALSE(pipe.Open({"vantorel-no-such-plotter"}));
  EXPECT_FALSE(pipe.IsOpen());
  pipe.Send("plot x\n");
  pipe.Flush();
  EXPECT_FALSE(pipe.IsOpen());
  EXPECT_FALSE(pipe.Open({}));
}

TEST(PlotPipe, PlotterThatDiesLeavesThePipeAbsentAndTheProgramRunning) {
  PlotPipe pipe;
  ASSERT_TRUE(pipe.Open({"gnuplot"})) << "gnuplot must be on PATH";
  pipe.Send("exit\n");
  pipe.Flush();
  // Keep sending: the writes after the process has gone fail (no SIGPIPE ends us).
  EXPECT_TRUE(WaitFor([&] {
    pipe.Send("print 1\n");
    pipe.Flush();
    return !pipe.IsOpen();
  }));
  pipe.Send("print 2\n");
  pipe.Flush();
  EXPECT_FALSE(pipe.IsOpen());
}

TEST(PlotPipe, GnuplotDrawsTheProfileIntoAPicture) {
  const std::string dir = UseScratchOutput();
  WriteProfiles("Histo1D.");
  ASSERT_TRUE(HistogramPipe.Open({"gnuplot"})) << "gnuplot must be on PATH";
  const pid_t pid = HistogramPipe.Pid();
  const std::string png = dir + "/p.png";
  ShowFinalState1D("Histo1D.", "set term png; set output '" + png + "'", "t \"This work\" ", 0);
  HistogramPipe.Send("set output\nexit\n");
  HistogramPipe.Flush();
  int status = 0;
  EXPECT_TRUE(WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }));
  ASSERT_TRUE(std::filesystem::exists(png));
  EXPECT_GT(std::filesystem::file_size(png), 0u);
  EXPECT_EQ(ReadText(png).substr(1, 3), "PNG");
}

TEST(PlotPipe, ProfilePlotCommands) {
  const std::string dir = UseScratchOutput();
  WriteProfiles("H");
  const std::string sent = dir + "/sent.txt";
  ASSERT_TRUE(OpenRecorder(HistogramPipe, sent));
  ShowFinalState1D("H", "set grid", " w l", 1);
  ShowFinalState1D("H", "", "", 0);
  const std::string expectedPlot =
      "set data style lines; set log y\n"
      "set xlabel \"Depth (nm)\"\n"
      "set ylabel \"Conc. (at/cm^3)\"\n"
      "set title \"Trajectories = 40, Real ION = 160, Virtual ION = 40\"\n";
  const std::string expected =
      expectedPlot + "set grid\nplot \"" + dir + "/.H_01\" w l,\"" + dir + "/.H_02\" w l\n" +
      "set term post portrait enh color solid \"Helvetica\" 8\n"
      "set size 0.7,0.35; set format y \"10^{%T}\"\n"
      "set size 0.7,0.35; set format y \"10^{%T}\"\n"
      "set output \"" +
      dir +
      "/H.ps\"\n"
      "set notime; set title; replot\n"
      "set term x11; set notime; set title\n" +
      expectedPlot + "\nplot \"" + dir + "/.H_01\",\"" + dir + "/.H_02\"\nreset\n";
  EXPECT_TRUE(WaitFor([&] { return ReadText(sent).size() >= expected.size(); }));
  EXPECT_EQ(ReadText(sent), expected);
}

TEST(PlotPipe, SplittingDepthCommands) {
  const std::string dir = UseScratchOutput();
  const std::string sent = dir + "/sent.txt";
  ASSERT_TRUE(OpenRecorder(SplittingPipe, sent));
  Hist h;
  h.Initialize(1, 300.0, 1e14);  // 3 levels
  h.ShowSplitting(5, 100);
  const std::string file = dir + "/RE_Depths.05";
  const std::string expected =
      "set title \"Split. zones = 4\"\n"
      "set xlabel \"Times\"\n"
      "set ylabel \"Depth (nm)\"\n"
      "set nolog y\n"
      "set data style lines\n"
      "plot \"" +
      file + "\" notitle,\"" + file + "\" u 1:3 notitle,\"" + file + "\" u 1:4 notitle\n";
  EXPECT_TRUE(WaitFor([&] { return ReadText(sent).size() >= expected.size(); }));
  EXPECT_EQ(ReadText(sent), expected);
}

TEST(ShowFinalState1DDeathTest, MissingProfile) {
  const std::string dir = UseScratchOutput();
  ProjectileList[0] = 3;
  ProjectileList[1] = 0;
  EXPECT_EXIT(ShowFinalState1D("None", "", "", 0), ExitsWith(300),
              "# Error: ShowFinalState1D, File .*/\\.None_03 not found\n");
}

}  // namespace
