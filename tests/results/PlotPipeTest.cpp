#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "ResultsTestSupport.h"
#include "results/Hist.h"
#include "results/PlotPipe.h"
#include "results/ShowFinalState1D.h"

namespace {

// The histograms of the tests, one per atom number, the projectiles whose profiles are plotted
// and the plots.
Hist g_histograms[11];
int g_projectiles[10] = {};
Plots g_plots;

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
  g_projectiles[0] = 1;
  g_projectiles[1] = 2;
  g_projectiles[2] = 0;
  for (int species : {1, 2}) {
    Hist& h = g_histograms[species];
    h.Initialize(0, 1e10, 1e14);
    for (int i = 1; i <= 40; ++i) h.Add(10.0 * i, 1.0 + (i % 7), 10.0 * i);
    h.Build();
    SaveHisto(ResultsFolder(), g_histograms[species], species, 1, name, "", "", 1, 40, 40);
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
  ASSERT_TRUE(g_plots.histogram.Open({"gnuplot"})) << "gnuplot must be on PATH";
  const pid_t pid = g_plots.histogram.Pid();
  const std::string png = dir + "/p.png";
  ShowFinalState1D(ResultsFolder(), g_projectiles, "Histo1D.",
                   "set term png; set output '" + png + "'", "t \"This work\" ", 0, g_plots);
  g_plots.histogram.Send("set output\nexit\n");
  g_plots.histogram.Flush();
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
  ASSERT_TRUE(OpenRecorder(g_plots.histogram, sent));
  ShowFinalState1D(ResultsFolder(), g_projectiles, "H", "set grid", " w l", 1, g_plots);
  ShowFinalState1D(ResultsFolder(), g_projectiles, "H", "", "", 0, g_plots);
  const std::string expectedPlot =
      "set style data lines; set log y\n"
      "set xlabel \"Depth (nm)\"\n"
      "set ylabel \"Conc. (at/cm^3)\"\n"
      "set title \"Trajectories = 40, Real ION = 160, Virtual ION = 40\"\n";
  const std::string expected =
      expectedPlot + "set grid\nplot \"" + dir + "/.H_01\" w l,\"" + dir + "/.H_02\" w l\n" +
      "set term push\n"
      "set term post portrait enh color solid \"Helvetica\" 8\n"
      "set size 0.7,0.35; set format y \"10^{%T}\"\n"
      "set size 0.7,0.35; set format y \"10^{%T}\"\n"
      "set output \"" +
      dir +
      "/H.ps\"\n"
      "unset timestamp; set title; replot\n"
      "set output\n"
      "set term pop; set size 1,1; set format y; unset timestamp; set title\n" +
      expectedPlot + "\nplot \"" + dir + "/.H_01\",\"" + dir + "/.H_02\"\nreset\n";
  EXPECT_TRUE(WaitFor([&] { return ReadText(sent).size() >= expected.size(); }));
  EXPECT_EQ(ReadText(sent), expected);
}

TEST(PlotPipe, SplittingDepthCommands) {
  const std::string dir = UseScratchOutput();
  const std::string sent = dir + "/sent.txt";
  ASSERT_TRUE(OpenRecorder(g_plots.splitting, sent));
  Hist h;
  h.Initialize(1, 300.0, 1e14);  // 3 levels
  h.ShowSplitting(ResultsFolder(), 5, 100, g_plots);
  const std::string file = dir + "/RE_Depths.05";
  const std::string expected =
      "set title \"Split. zones = 4\"\n"
      "set xlabel \"Times\"\n"
      "set ylabel \"Depth (nm)\"\n"
      "unset log y\n"
      "set style data lines\n"
      "plot \"" +
      file + "\" notitle,\"" + file + "\" u 1:3 notitle,\"" + file + "\" u 1:4 notitle\n";
  EXPECT_TRUE(WaitFor([&] { return ReadText(sent).size() >= expected.size(); }));
  EXPECT_EQ(ReadText(sent), expected);
}

// Every command text the run sends is accepted by the gnuplot on PATH: its error messages all
// say "line", and a command it rejects drops the rest of its line.
TEST(PlotPipe, GnuplotAcceptsEveryCommand) {
  const std::string dir = UseScratchOutput();
  WriteProfiles("G");
  Hist h;
  h.Initialize(1, 300.0, 1e14);
  for (PlotPipe* pipe : {&g_plots.histogram, &g_plots.splitting}) {
    const std::string errors =
        dir + "/errors" + std::to_string(pipe == &g_plots.splitting) + ".txt";
    ASSERT_TRUE(pipe->Open({"sh", "-c", "exec gnuplot 2> '" + errors + "'"}));
    pipe->DrawIntoPictures("400,300", dir);
  }
  g_plots.implantSet = 3;
  ShowFinalState1D(ResultsFolder(), g_projectiles, "G", "", "", 1, g_plots);
  h.ShowSplitting(ResultsFolder(), 1, 10, g_plots);
  h.ShowSplitting(ResultsFolder(), 1, 20, g_plots);
  for (PlotPipe* pipe : {&g_plots.histogram, &g_plots.splitting}) {
    pipe->Send("print \"done\"\n");
    pipe->Close(20.0);
  }
  EXPECT_EQ(ReadText(dir + "/errors0.txt"), "done\n");
  EXPECT_EQ(ReadText(dir + "/errors1.txt"), "done\n");
  for (const char* picture : {"/DopingProfile_03.png", "/SplittingDepths_03_01.png"}) {
    EXPECT_EQ(ReadText(dir + picture).substr(1, 3), "PNG") << picture;
  }
  const std::string ps = ReadText(dir + "/G.ps");
  EXPECT_NE(ps.find("%%Trailer"), std::string::npos) << "the hard copy is incomplete";
  // The copy holds the plot: two curves drawn with many points each.
  EXPECT_GT(ps.size(), 10000u);
}

TEST(PlotPipe, NamesAreQuotedForGnuplot) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain/name.dat", "\"plain/name.dat\""},
      {"q\";system \"touch X\";\".in", "\"q\\\";system \\\"touch X\\\";\\\".in\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"new\nline\x01", "\"new\\012line\\001\""},
  };
  for (const auto& [name, quoted] : cases) EXPECT_EQ(GnuplotString(name), quoted) << name;
  EXPECT_EQ(GnuplotFile("<touch Y"), "\"./<touch Y\"");
  EXPECT_EQ(GnuplotFile("|cat"), "\"./|cat\"");
  EXPECT_EQ(GnuplotFile("/a/<b"), "\"/a/<b\"");

  // gnuplot reads each quoted name back as the same text.
  const std::string dir = UseScratchOutput();
  const std::string echoed = dir + "/echoed.txt";
  PlotPipe pipe;
  ASSERT_TRUE(pipe.Open({"sh", "-c", "cd '" + dir + "' && exec gnuplot 2> '" + echoed + "'"}));
  std::string expected;
  for (const auto& [name, quoted] : cases) {
    pipe.Send("print " + GnuplotString(name) + "\n");
    expected += name + "\n";
  }
  pipe.Close(20.0);
  EXPECT_EQ(ReadText(echoed), expected);
  EXPECT_FALSE(std::filesystem::exists(dir + "/X"));
}

// A gnuplot that stops reading cannot hold the run up: once its pipe is full, whole command
// groups are dropped, with one warning, and a group is never cut in two.
TEST(PlotPipe, StuckReaderNeverBlocks) {
  const std::string dir = UseScratchOutput();
  const std::string got = dir + "/got.txt";
  // Reads one group, then stops reading until it is killed.
  PlotPipe pipe;
  ASSERT_TRUE(pipe.Open({"sh", "-c", "head -c 100 > '" + got + "'; exec sleep 600"}));
  const pid_t pid = pipe.Pid();
  std::string group = "# " + std::string(997, 'x') + "\n";  // 1000 bytes
  testing::internal::CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 300; ++i) {  // far more than a pipe holds
    pipe.Send(group);
    pipe.Flush();
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::string warnings = testing::internal::GetCapturedStderr();
  EXPECT_LT(seconds, 5.0);
  EXPECT_TRUE(pipe.IsOpen());
  EXPECT_GT(pipe.Dropped(), 100);
  EXPECT_LT(pipe.Dropped(), 300);
  EXPECT_EQ(warnings.find("# Warning: gnuplot"), 0u) << warnings;
  EXPECT_EQ(warnings.find("# Warning", 1), std::string::npos) << "warned more than once";
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  // The reader has gone: the pipe becomes absent. Under load the shell's `head` may still be
  // starting up and hold the read end for a moment after the shell is killed, so allow it to end.
  for (int i = 0; i < 500 && pipe.IsOpen(); ++i) {
    pipe.Send(group);
    pipe.Flush();
    if (pipe.IsOpen()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(pipe.IsOpen());
}

TEST(ShowFinalState1DDeathTest, MissingProfile) {
  const std::string dir = UseScratchOutput();
  g_projectiles[0] = 3;
  g_projectiles[1] = 0;
  EXPECT_EXIT(ShowFinalState1D(ResultsFolder(), g_projectiles, "None", "", "", 0, g_plots),
              ExitsWith(300), "# Error: ShowFinalState1D, File .*/\\.None_03 not found\n");
}

}  // namespace
