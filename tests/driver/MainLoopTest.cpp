/*
 * Exercises the run driver in two ways. In-process, RunSequence is given recording stages, so each
 * case yields the list of stage calls for a parameter text: set sizes, set numbering, dose steps
 * and show-only mode. Out of process, the built binary is run with redirected output to check exit
 * codes, the plain banner, the parameter echo and error text. WarnAboutTablePrefixes is called
 * directly with TABLES3DDIR set case by case. RunSequenceTest moves the working directory into a
 * fresh folder for each test and restores it afterwards, so run.in and its Drun.in output land
 * there.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "TestScratch.h"
#include "config/Parameters.h"
#include "driver/MainLoop.h"
#include "driver/Stages.h"

namespace {

// The process id in the folder name keeps runs in separate processes apart.
std::string ScratchDirectory() {
  return FreshTestFolder(std::string("run.") + std::to_string(getpid())).string();
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream os;
  os << in.rdbuf();
  return os.str();
}

// Expected when RunSequence prints to captured standard output inside the test; it carries escape
// sequences, unlike kPlainBanner.
const char* const kExpectedBanner =
    "\x1b[H\x1b[2J\n"
    "\x1b[1m\x1b[34m[VTL] \x1b[0m\x1b[34mVantorel\x1b[31m (Version 2004.10.04)\x1b[1m DAMAGE3D"
    "\x1b[0m\n"
    "\x1b[0m\n";
// The banner when standard output is not a terminal: no escape sequence at all.
const char* const kPlainBanner = "\n[VTL] Vantorel (Version 2004.10.04) DAMAGE3D\n\n";

// Stages that only record the order in which the run sequence calls them.
std::vector<std::string> g_calls;
// The begin stage resets this to 1 and the counting stage pre-increments and returns it, so the
// driver sees 2, 3, ... within each set.
unsigned g_ionCounter = 0;

// The lambdas follow RunStages' field order. Setup records buildTables and openPipes side by side,
// so "setup 11" means both were 1.
const RunStages kRecordingStages{
    [](Run&, char**, int buildTables, int openPipes) {
      g_calls.push_back("setup " + std::to_string(buildTables) + std::to_string(openPipes));
    },
    [](Run&, const ImplantSet& set, int number) {
      g_calls.push_back("begin " + std::to_string(number) + " " +
                        std::to_string(static_cast<int>(set.ENERGY)));
      g_ionCounter = 1;
    },
    [](Run&) { g_calls.push_back("ion"); },
    [](Run&) { return ++g_ionCounter; },
    [](Run&, int number) { g_calls.push_back("summary " + std::to_string(number)); },
    [](Run&) { g_calls.push_back("show"); },
    [](const RunSetup&) { g_calls.push_back("join"); },
};

std::vector<std::string> Ions(int count) {
  return std::vector<std::string>(count, "ion");
}

std::vector<std::string> Concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

class RunSequenceTest : public testing::Test {
 protected:
  // Each test starts in an empty folder, so outputs from earlier tests cannot satisfy its checks.
  void SetUp() override {
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(ScratchDirectory());
  }
  void TearDown() override { std::filesystem::current_path(previous_); }

  // Runs the sequence on a parameter file holding `text`, with an optional second argument.
  static std::vector<std::string> Run(const std::string& text, const char* second = nullptr) {
    // g_calls is global, so it is cleared before every run.
    std::ofstream("run.in") << text;
    g_calls.clear();
    std::string program = "vantorel", file = "run.in", extra = second ? second : "";
    // argv points into the local strings, which outlive the call; the trailing null is not counted
    // in argc.
    std::vector<char*> argv = {program.data(), file.data()};
    if (second != nullptr) argv.push_back(extra.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    EXPECT_EQ(RunSequence(static_cast<int>(argv.size()) - 1, argv.data(), kRecordingStages), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), kExpectedBanner);
    return g_calls;
  }

  std::filesystem::path previous_;
};

TEST_F(RunSequenceTest, NormalRuns) {
  using V = std::vector<std::string>;
  struct Case {
    std::string text;
    const char* second;
    V calls;
  };
  // An unset ENERGY begins as 200. Seconds "0" and "abc" still run normally. The third multi-set
  // case, with no NumberOfImplants of its own, runs 2 ions like the set before it.
  const Case cases[] = {
      {"NumberOfImplants 3 ENERGY 1000", nullptr,
       Concat({{"setup 11", "begin 1 1000"}, Ions(3), {"summary 1", "join"}})},
      {"NumberOfImplants 1", "0",
       Concat({{"setup 11", "begin 1 200"}, Ions(1), {"summary 1", "join"}})},
      {"NumberOfImplants 2", "abc",
       Concat({{"setup 11", "begin 1 200"}, Ions(2), {"summary 1", "join"}})},
      // Three sets numbered in order, each with its own number of ions.
      {"NumberOfImplants 1 ENERGY 1 NextSimulation NumberOfImplants 2 ENERGY 2 NextSimulation "
       "ENERGY 3",
       nullptr,
       Concat({{"setup 11", "begin 1 1"},
               Ions(1),
               {"summary 1", "begin 2 2"},
               Ions(2),
               {"summary 2", "begin 3 3"},
               Ions(2),
               {"summary 3", "join"}})},
      // A set split into three dose steps occupies three numbers.
      {"NumberOfImplants 1 DoseSplitting On Dose 1e16", nullptr,
       Concat({{"setup 11", "begin 1 200"},
               Ions(1),
               {"summary 1", "begin 2 200"},
               Ions(1),
               {"summary 2", "begin 3 200"},
               Ions(1),
               {"summary 3", "join"}})},
  };
  for (const Case& c : cases) EXPECT_EQ(Run(c.text, c.second), c.calls) << c.text;
  EXPECT_TRUE(std::filesystem::is_regular_file("Drun.in/Parameters.out"));
}

TEST_F(RunSequenceTest, ShowOnlyMode) {
  // These seconds select show-only, where "0" and "abc" in NormalRuns did not; a missing second
  // never does.
  for (const char* second : {"2", "-1", "7xyz"}) {
    EXPECT_EQ(Run("NumberOfImplants 3", second), (std::vector<std::string>{"show", "join"}))
        << second;
  }
  const char* noSecond[] = {"vantorel", "run.in"};
  EXPECT_FALSE(ShowOnlyRequested(2, const_cast<char**>(noSecond)));
}

// Runs the program binary in `directory`; returns its exit code and fills stdout / stderr.
int RunBinary(const std::string& directory, const std::string& arguments, std::string& out,
              std::string& err) {
  // Both table variables point at the scratch folder with a trailing slash, and output goes to
  // stdout.txt and stderr.txt there.
  const std::string command = "cd '" + directory + "' && TABLES3DDIR='" + directory +
                              "/' EDTDIR='" + directory + "/' '" VANTOREL_BINARY "' " + arguments +
                              " > stdout.txt 2> stderr.txt";
  const int status = std::system(command.c_str());
  out = ReadText(directory + "/stdout.txt");
  err = ReadText(directory + "/stderr.txt");
  // A run ended by a signal reports -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ProgramTest, NoParameterFile) {
  const std::string directory = ScratchDirectory();
  std::string out, err;
  // Exit statuses keep only the low 8 bits of the code.
  EXPECT_EQ(RunBinary(directory, "", out, err), 300 & 0xFF);
  EXPECT_EQ(out, kPlainBanner);
  EXPECT_EQ(err, "# Error, I do not known the name of input file.\n");
  char program[] = "vantorel";
  char* argv[] = {program, nullptr};
  // The same check in-process; the anchored pattern requires the message to be all of stderr.
  EXPECT_EXIT(RunVantorel(1, argv), testing::ExitedWithCode(300 & 0xFF),
              "^# Error, I do not known the name of input file.\n$");
}

TEST(ProgramTest, EmptyParameterFile) {
  const std::string directory = ScratchDirectory();
  std::filesystem::create_directories(directory + "/inputs");
  std::ofstream(directory + "/inputs/empty.in") << "";
  std::string out, err;
  // The default layer has no basis site: the parameters are read and echoed, then the set-up
  // refuses the target before any table is built.
  EXPECT_EQ(RunBinary(directory, "inputs/empty.in", out, err), 2) << err;
  EXPECT_NE(err.find("# Error: "), std::string::npos);
  EXPECT_NE(err.find("layer 1 has no basis site"), std::string::npos) << err;
  EXPECT_EQ(out.rfind(kPlainBanner, 0), 0u);
  const std::string echo = ReadText(directory + "/Dempty.in/Parameters.out");
  // The echo must begin with the projectile list, all zero for an empty file.
  EXPECT_EQ(echo.rfind("              Projectiles = 0,0,0,0,0,0,0,0,0,0,\n", 0), 0u);
  EXPECT_NE(echo.find("[B]\tW =     11.00 amu"), std::string::npos);
  EXPECT_NE(echo.find("[Si]\tW =     28.09 amu"), std::string::npos);
  EXPECT_NE(echo.find("\n==> CRISTALLINE layer ( 0.000 to 1.000e+09 ) A\n"), std::string::npos);
  EXPECT_NE(echo.find("Implanted atom = 1\n"), std::string::npos);
}

TEST(ProgramTest, TablePrefixNamingAFolderWithoutItsSeparatorIsWarnedAbout) {
  const std::string directory = ScratchDirectory();
  std::filesystem::create_directories(directory + "/tables");
  struct Case {
    std::string tables;  // TABLES3DDIR; EDTDIR stays unset
    bool warned;
  };
  // Only a value naming an existing folder without the trailing separator warns; a prefix or an
  // empty value does not.
  const Case cases[] = {
      {directory + "/tables", true},
      {directory + "/tables/", false},
      {directory + "/tab", false},  // a plain prefix of names, not a folder
      {"", false},
  };
  // With EDTDIR unset, any warning can only come from TABLES3DDIR.
  unsetenv("EDTDIR");
  for (const Case& c : cases) {
    setenv("TABLES3DDIR", c.tables.c_str(), 1);
    testing::internal::CaptureStderr();
    WarnAboutTablePrefixes();
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string warning = "# Warning: TABLES3DDIR=" + c.tables +
                                " names a folder but does not end with '/': the tables are read "
                                "and written beside it as " +
                                c.tables + "<table name>\n";
    EXPECT_EQ(err, c.warned ? warning : "") << c.tables;
  }
  // Unset so later tests do not inherit the last case's value.
  unsetenv("TABLES3DDIR");
}

}  // namespace
