// The command line: options parsed into what the run uses, refusals with the usage, and whole
// runs of the binary with the options (ion count, quiet table, no colours into a file, pictures
// without a display, the run summary, gnuplot that cannot be made to run a command).
#include "driver/CommandLine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "RunFixture.h"
#include "driver/Progress.h"

namespace {

namespace fs = std::filesystem;
using runfixture::Program;
using runfixture::ReadText;
using runfixture::RunProgram;

ParsedCommandLine Parse(std::vector<std::string> args) {
  args.insert(args.begin(), "vantorel");
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  return ParseCommandLine(static_cast<int>(argv.size()), argv.data());
}

TEST(CommandLine, OptionsReachTheRun) {
  const ParsedCommandLine p = Parse({"-n", "20", "-s", "11,22", "-q", "--plots", "png", "--output",
                                     "out", "-j", "1", "run.in", "3", "ignored"});
  ASSERT_TRUE(p.run) << p.text;
  EXPECT_EQ(p.options.parameterFile, "run.in");
  EXPECT_TRUE(p.options.showOnly);
  EXPECT_EQ(p.options.ions, 20);
  EXPECT_EQ(p.options.seeds, std::make_pair(11, 22));
  EXPECT_TRUE(p.options.quiet);
  EXPECT_EQ(p.options.plots, PlotMode::Png);
  EXPECT_EQ(p.options.outputDirectory, "out");
  EXPECT_EQ(p.options.threads, 1);

  const ParsedCommandLine plain = Parse({"run.in"});
  ASSERT_TRUE(plain.run);
  EXPECT_FALSE(plain.options.ions || plain.options.seeds || plain.options.quiet);
  EXPECT_EQ(plain.options.plots, PlotMode::Automatic);
  EXPECT_TRUE(plain.options.outputDirectory.empty());

  // The second argument selects the show-only mode when it reads as a non-zero integer.
  const std::pair<const char*, bool> second[] = {
      {"1", true}, {"-1", true}, {"7xyz", true}, {"0", false}, {"abc", false}};
  for (const auto& [text, show] : second) {
    const ParsedCommandLine s = Parse({"run.in", text});
    ASSERT_TRUE(s.run) << text << "\n" << s.text;
    EXPECT_EQ(s.options.showOnly, show) << text;
  }
  for (const auto& [name, mode] : std::vector<std::pair<std::string, PlotMode>>{
           {"window", PlotMode::Window}, {"none", PlotMode::None}}) {
    EXPECT_EQ(Parse({"--plots", name, "a.in"}).options.plots, mode) << name;
  }
  EXPECT_EQ(Parse({"--output", "out//", "a.in"}).options.outputDirectory, "out");
  EXPECT_EQ(Parse({"--output", "/", "a.in"}).options.outputDirectory, "/");
  EXPECT_EQ(ResolvePlotMode(PlotMode::Automatic, true), PlotMode::Window);
  EXPECT_EQ(ResolvePlotMode(PlotMode::Automatic, false), PlotMode::Png);
  EXPECT_EQ(ResolvePlotMode(PlotMode::None, true), PlotMode::None);
}

TEST(CommandLine, RefusedWithTheUsage) {
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"--bogus", "a.in"}, "--bogus"},
      {{"-x", "a.in"}, "-x"},
      {{"-n", "0", "a.in"}, "-n 0"},
      {{"-n", "ten", "a.in"}, "-n"},
      {{"-n"}, "-n"},
      {{"-s", "12", "a.in"}, "-s 12"},
      {{"-s", "1,2,3", "a.in"}, "-s 1,2,3"},
      {{"-s", "31329,1", "a.in"}, "between 0 and 31328"},
      {{"-s", "1,-1", "a.in"}, "between 0 and 31328"},
      {{"-j", "0", "a.in"}, "-j 0"},
      {{"-j", "1025", "a.in"}, "at most 1024 threads"},
      {{"--plots", "x11", "a.in"}, "--plots"},
      {{"--output", "", "a.in"}, "--output"},
  };
  for (const auto& [args, message] : cases) {
    const ParsedCommandLine p = Parse(args);
    EXPECT_FALSE(p.run) << message;
    EXPECT_EQ(p.exitCode, 2) << message;
    EXPECT_EQ(p.text.rfind("# Error: ", 0), 0u) << p.text;
    EXPECT_NE(p.text.find(message), std::string::npos) << p.text;
    EXPECT_NE(p.text.find("Usage: vantorel"), std::string::npos) << message;
  }
}

TEST(CommandLine, ProgressLine) {
  EXPECT_EQ(Progress::Line(2, 250, 1000, 50.0),
            "Implant set 2: 250/1000 ions, 5.0 ions/s, 0:50 elapsed, 2:30 left");
  EXPECT_EQ(Progress::Line(1, 0, 10, 0.0),
            "Implant set 1: 0/10 ions, 0.0 ions/s, 0:00 elapsed, --:-- left");
  const std::pair<double, const char*> clocks[] = {
      {0.4, "0:00"}, {59.6, "1:00"}, {3599.0, "59:59"}, {3600.0, "1:00:00"}, {90061.0, "25:01:01"}};
  for (const auto& [seconds, text] : clocks) EXPECT_EQ(Progress::Clock(seconds), text) << seconds;
}

// Boron at 5 keV into diamond silicon, away from the major channels.
std::string BoronRun(const std::string& extra) {
  return runfixture::SiliconTarget() +
         "Projectiles 1 0.0\nENERGY 5000\nTha 7\nPhi 22\nREThreshold 100000\n" + extra;
}

TEST(CommandLineProgram, HelpVersionAndRefusal) {
  runfixture::EnterWorkFolder("help");
  for (const char* help : {"--help", "-h"}) {
    ASSERT_EQ(RunProgram("help", {help}), 0) << help;
    const std::string out = ReadText("help.out");
    for (const char* line :
         {"Usage: vantorel [OPTIONS]", "-n N", "-s S1,S2", "-j N", "-q,--quiet",
          "--plots png|window|none", "--output DIR", "--version", "TABLES3DDIR", "EDTDIR"}) {
      EXPECT_NE(out.find(line), std::string::npos) << help << " lacks " << line << "\n" << out;
    }
    EXPECT_EQ(out.find("\33["), std::string::npos) << "no banner, no colour";
  }
  ASSERT_EQ(RunProgram("version", {"--version"}), 0);
  const std::string version = ReadText("version.out");
  EXPECT_TRUE(std::regex_search(version, std::regex("^Vantorel [0-9]+\\.[0-9]+\\.[0-9]+\n")))
      << version;
  for (const char* line : {"\nBuild type: ", "\nCompiler: ", "\nMPI: "}) {
    EXPECT_NE(version.find(line), std::string::npos) << line;
  }

  EXPECT_EQ(RunProgram("bogus", {"--bogus", "run.in"}), 2);
  const std::string err = ReadText("bogus.err");
  EXPECT_NE(err.find("--bogus"), std::string::npos) << err;
  EXPECT_NE(err.find("Usage: vantorel"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists("Drun.in"));
  // Several threads need the per-ion stream; the refusal says how to turn it on.
  runfixture::WriteText("run.in", BoronRun("NumberOfImplants 5\n"));
  EXPECT_EQ(RunProgram("threads", {"-j", "2", "run.in"}), 2);
  EXPECT_NE(ReadText("threads.err").find("put \"FastStream On\" in run.in"), std::string::npos)
      << ReadText("threads.err");
  EXPECT_FALSE(fs::exists("Drun.in/Histo1D.01_01"));
}

std::size_t TableLines(const std::string& out) {
  const std::regex line("^ +[0-9]+ +-?[0-9]+\\.[0-9]{4} +[0-9]+\\.[0-9]{10} ");
  std::size_t n = 0;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) n += std::regex_search(l, line) ? 1 : 0;
  return n;
}

// The first number after `key` in the moments file.
double Moment(const std::string& text, const std::string& key) {
  const std::size_t at = text.find(key);
  return at == std::string::npos ? -1.0 : std::stod(text.substr(at + key.size()));
}

// -n and -s replace the file's values (and the echo shows them), -q drops the table, --output
// names the result folder, and the summary holds the moments of the moments file. Standard
// output goes to a file, so no escape code may appear in it.
TEST(CommandLineProgram, OptionsChangeTheRun) {
  runfixture::UseSharedTables({5, 14});
  runfixture::EnterWorkFolder("options");
  runfixture::WriteText("b.in", BoronRun("NumberOfImplants 7\nSeed1 1\nSeed2 2\nPearsonIV On\n"
                                         "NextSimulation\nENERGY 3000\n"));
  ASSERT_EQ(RunProgram("plain", {"b.in"}), 0) << ReadText("plain.err");
  const std::string plain = ReadText("plain.out");
  EXPECT_EQ(TableLines(plain), 14u) << plain;
  EXPECT_EQ(plain.find('\33'), std::string::npos) << "escape code in redirected output";
  EXPECT_NE(plain.find("[VTL] Vantorel (Version 2004.10.04) DAMAGE3D"), std::string::npos);

  ASSERT_EQ(RunProgram("n", {"-n", "20", "-s", "3,4", "b.in", "--output", "out/n"}), 0)
      << ReadText("n.err");
  EXPECT_EQ(TableLines(ReadText("n.out")), 40u);
  const std::string echo = ReadText("out/n/Parameters.out");
  for (const char* line : {"NumberOfImplants = +20\n", "Seed1 = +3\n", "Seed2 = +4\n"}) {
    EXPECT_TRUE(std::regex_search(echo, std::regex(line))) << line << "\n" << echo;
  }
  // 20 ions per set reach the profile header ("# <ions> <real> <virtual> ...").
  EXPECT_EQ(ReadText("out/n/.Histo1D.01_01").rfind("# 20 ", 0), 0u);
  EXPECT_EQ(ReadText("out/n/.Histo1D.02_01").rfind("# 20 ", 0), 0u);

  // The same run again gives the same profiles; other seeds give others.
  ASSERT_EQ(RunProgram("q", {"-q", "-n", "20", "-s", "3,4", "--output", "out/q", "b.in"}), 0);
  const std::string quiet = ReadText("q.out");
  EXPECT_EQ(TableLines(quiet), 0u);
  EXPECT_EQ(quiet.find("Cascade time"), std::string::npos);
  EXPECT_EQ(ReadText("out/q/.Histo1D.02_01"), ReadText("out/n/.Histo1D.02_01"));
  EXPECT_NE(ReadText("out/q/.Histo1D.02_01"), ReadText("Db.in/.Histo1D.02_01"));

  const nlohmann::json summary = nlohmann::json::parse(ReadText("out/n/summary.json"));
  EXPECT_EQ(summary["parameter_file"], "b.in");
  EXPECT_EQ(summary["seeds"], nlohmann::json({3, 4}));
  ASSERT_EQ(summary["implant_sets"].size(), 2u);
  const nlohmann::json& last = summary["implant_sets"][1];
  EXPECT_EQ(last["number"], 2);
  EXPECT_EQ(last["ions"], 20);
  EXPECT_GT(last["wall_time_s"].get<double>(), 0.0);
  ASSERT_EQ(last["projectiles"].size(), 1u);
  const nlohmann::json& boron = last["projectiles"][0];
  EXPECT_EQ(boron["element"], "B");
  EXPECT_EQ(boron["virtual_ions"], 20);
  // The moments file of the last set, in Å; the summary gives nm.
  const std::string moments = ReadText("out/n/PearsonIV_01.dat");
  for (const auto& [key, name, scale] :
       std::vector<std::tuple<std::string, std::string, double>>{{"m1 = ", "mean_range_nm", 0.1},
                                                                 {"m2 = ", "straggle_nm", 0.1},
                                                                 {"m3 = ", "skewness", 1.0},
                                                                 {"m4 = ", "kurtosis", 1.0}}) {
    const double expected = Moment(moments, key) * scale;
    EXPECT_NEAR(boron[name].get<double>(), expected, 1e-5 * std::abs(expected)) << name;
  }
  EXPECT_GT(boron["mean_range_nm"].get<double>(), 1.0);
  EXPECT_GT(boron["peak_concentration_cm3"].get<double>(), 0.0);
}

bool IsCompletePng(const fs::path& path) {
  const std::string png = ReadText(path);
  return png.size() > 100 && png.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0 &&
         png.compare(png.size() - 8, 4, "IEND") == 0;
}

// Without a display, plots asked for become pictures in the result folder, complete when the
// program ends; --plots none starts no gnuplot at all.
TEST(CommandLineProgram, PicturesWithoutADisplay) {
  runfixture::UseSharedTables({5, 14});
  const fs::path dir = runfixture::EnterWorkFolder("pictures");
  const std::string run = BoronRun(
      "NumberOfImplants 40\nREThreshold 10\nREInterval 20\nRareEvent 2\nMaxDepth 10000\n"
      "ShowHisto1D On\nREShow On\n");
  runfixture::WriteText("p.in", run);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"p.in"}, std::vector<std::string>{"--plots", "png", "p.in"}}) {
    fs::remove_all("Dp.in");
    ASSERT_EQ(RunProgram("p", args), 0) << ReadText("p.err");
    for (const char* picture : {"Dp.in/DopingProfile_01.png", "Dp.in/SplittingDepths_01_01.png"}) {
      EXPECT_TRUE(IsCompletePng(picture)) << picture << "\n" << ReadText("p.err");
    }
    // The hard copy holds the plot.
    const std::string ps = ReadText("Dp.in/Histo1D..ps");
    EXPECT_NE(ps.find("%%Trailer"), std::string::npos);
    EXPECT_GT(ps.size(), 10000u);
  }

  // A gnuplot that records what it is sent and fails the test if it is started at all.
  fs::create_directories("bin");
  runfixture::WriteText("bin/gnuplot", "#!/bin/sh\ntouch started\ncat > /dev/null\n");
  fs::permissions("bin/gnuplot", fs::perms::owner_all);
  const std::string path = (dir / "bin").string() + ":" + std::getenv("PATH");
  ASSERT_EQ(RunProgram("none", {"--plots", "none", "p.in"}, "", {{"PATH", path.c_str()}}), 0);
  EXPECT_FALSE(fs::exists("started"));
  ASSERT_EQ(RunProgram("png", {"--plots", "png", "p.in"}, "", {{"PATH", path.c_str()}}), 0);
  EXPECT_TRUE(fs::exists("started")) << "the fake gnuplot was not used";
}

// No file or folder name can make gnuplot run a command: the name of the parameter file (and so
// of the result folder) reaches gnuplot only inside quoted strings.
TEST(CommandLineProgram, NamesCannotRunCommands) {
  runfixture::UseSharedTables({5, 14});
  runfixture::EnterWorkFolder("names");
  const std::string name = "q\";system \"touch X\";\".in";
  runfixture::WriteText(name, BoronRun("NumberOfImplants 20\nREThreshold 5\nREInterval 10\n"
                                       "ShowHisto1D On\nREShow On\n"));
  ASSERT_EQ(RunProgram("evil", {"--plots", "png", name}), 0) << ReadText("evil.err");
  EXPECT_TRUE(IsCompletePng("D" + name + "/DopingProfile_01.png")) << ReadText("evil.err");
  EXPECT_FALSE(fs::exists("X"));
  EXPECT_FALSE(fs::exists("D" + name + "/X"));
  // A result folder named like a gnuplot input command is still read as a folder.
  runfixture::WriteText("r.in", BoronRun("NumberOfImplants 20\nREThreshold 5\nREInterval 10\n"
                                         "ShowHisto1D On\n"));
  ASSERT_EQ(RunProgram("lt", {"--plots", "png", "--output", "<touch Y", "r.in"}), 0)
      << ReadText("lt.err");
  EXPECT_TRUE(IsCompletePng("<touch Y/DopingProfile_01.png")) << ReadText("lt.err");
  EXPECT_FALSE(fs::exists("Y"));
}

// A gnuplot that never reads its input cannot hold the run up: the plots it cannot take are
// dropped with one warning per window, and the results are those of a run without plots.
TEST(CommandLineProgram, StuckGnuplotDoesNotHoldTheRun) {
  runfixture::UseSharedTables({5, 14});
  const fs::path dir = runfixture::EnterWorkFolder("stuck");
  fs::create_directories("bin");
  // Never reads; ends when the program that started it has gone.
  runfixture::WriteText("bin/gnuplot",
                        "#!/bin/sh\nwhile kill -0 $PPID 2>/dev/null; do sleep 0.2; done\n");
  fs::permissions("bin/gnuplot", fs::perms::owner_all);
  const std::string path = (dir / "bin").string() + ":" + std::getenv("PATH");
  // One profile plot per ion: far more than a pipe holds.
  const std::string run = BoronRun("NumberOfImplants 400\nREThreshold 0\nREInterval 1\n");
  runfixture::WriteText("s.in", run + "ShowHisto1D On\nREShow On\n");
  runfixture::WriteText("plain.in", run);
  ASSERT_EQ(RunProgram("s", {"--plots", "window", "-q", "s.in"}, "", {{"PATH", path.c_str()}}), 0)
      << ReadText("s.err");
  const std::string err = ReadText("s.err");
  std::size_t warnings = 0;
  for (std::size_t at = err.find("# Warning: gnuplot"); at != std::string::npos;
       at = err.find("# Warning: gnuplot", at + 1)) {
    ++warnings;
  }
  EXPECT_GE(warnings, 1u) << err;
  EXPECT_LE(warnings, 2u) << err;
  ASSERT_EQ(RunProgram("plain", {"-q", "plain.in"}), 0);
  EXPECT_EQ(ReadText("Ds.in/.Histo1D.01_01"), ReadText("Dplain.in/.Histo1D.01_01"));
}

}  // namespace
