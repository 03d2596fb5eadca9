// A run is an object of its own: two runs of the same parameter file one after the other in the
// same process write the same bytes and print the same text.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "RunFixture.h"
#include "base/Error.h"
#include "driver/Cluster.h"
#include "driver/IonWorkers.h"
#include "driver/MainLoop.h"

namespace {

namespace fs = std::filesystem;

// Every result file of the folder by name, except the summary (it holds wall times).
std::map<std::string, std::string> ResultFiles(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name != "summary.json") files[name] = runfixture::ReadText(entry.path());
  }
  return files;
}

// Runs the program's stages on `file` in this process with `threads` threads (following ahead
// as `ahead` asks); returns the standard output.
std::string RunInProcess(const std::string& file, int threads = 1, FollowAhead* ahead = nullptr) {
  std::string program = "vantorel", name = file, quietPlots = "--plots=none";
  std::string jobs = "-j" + std::to_string(threads);
  std::vector<char*> argv = {program.data(), quietPlots.data(), jobs.data(), name.data(), nullptr};
  testing::internal::CaptureStdout();
  ProcessContext process;
  process.followAhead = ahead;
  EXPECT_EQ(RunSequence(static_cast<int>(argv.size()) - 1, argv.data(), ProgramStages(), process),
            0);
  return testing::internal::GetCapturedStdout();
}

// Two sets, the second a dose split with damage feedback, and splitting rebuilt on the way.
void WriteTwiceRun() {
  runfixture::WriteText("twice.in",
                        runfixture::SiliconTarget() +
                            "Projectiles 1 0.0\nENERGY 3000\nTha 7\nPhi 22\nDose 1e14\n"
                            "NumberOfImplants 20\nLevelOfSimulation 2\nRareEvent 1\nMaxDepth 600\n"
                            "REThreshold 10\nREInterval 10\nSeed1 11\nSeed2 29\n"
                            "NextSimulation\nENERGY 2000\nDose 1e15\nDoseSplitting On\n"
                            "NumberOfImplants 10\n");
}

// What a run of twice.in printed and wrote (its result folder is removed, ready for the next).
struct Outcome {
  std::string text;
  std::map<std::string, std::string> files;
};

Outcome RunTwiceFile(const fs::path& work) {
  Outcome outcome;
  outcome.text = RunInProcess("twice.in");
  outcome.files = ResultFiles(work / "Dtwice.in");
  fs::remove_all(work / "Dtwice.in");
  return outcome;
}

void ExpectSameOutcome(const Outcome& first, const Outcome& second) {
  EXPECT_EQ(second.text, first.text);
  ASSERT_GT(first.files.size(), 5u);
  ASSERT_EQ(second.files.size(), first.files.size());
  for (const auto& [name, bytes] : first.files) {
    ASSERT_EQ(second.files.count(name), 1u) << name;
    EXPECT_TRUE(second.files.at(name) == bytes) << name << " differs between the runs";
  }
}

TEST(RunObject, TwoRunsInOneProcessGiveTheSameResults) {
  runfixture::UseSharedTables({5, 14});
  const fs::path work = runfixture::EnterWorkFolder("run_twice");
  WriteTwiceRun();
  const Outcome first = RunTwiceFile(work);
  ExpectSameOutcome(first, RunTwiceFile(work));
}

// A run leaves nothing behind for the next one in the process: a run of another description in
// between (the atoms in the other order, another crystal orientation, temperature, pair
// screening, stopping and ionization models and rs0, the per-ion stream on two threads, the
// verbose listing) does not change a byte of the first run when it is made again.
TEST(RunObject, ARunInBetweenLeavesNothingBehind) {
  runfixture::UseSharedTables({5, 14});
  const fs::path work = runfixture::EnterWorkFolder("run_between");
  WriteTwiceRun();
  runfixture::WriteText("other.in",
                        "Atom Si 14 28.086 645\nAtom B 5 11.009 1250\n"
                        "XTal 1 6 0.00 0.00 0.00 15.0\nXTal 1 6 0.25 0.25 0.25 15.0\n"
                        "SpecificPotential 5 14 2\nStopping[ ZBL ]\nIonization[ MP ]\n"
                        "ABC 1 1 0\nProjectiles 2 0.0\nENERGY 2500\nTha 3\nPhi 10\n"
                        "Temperature 500\nRS0 2.2 0.0\nNumberOfImplants 8\nFastStream On\n"
                        "Verbose On\nSeed1 5\nSeed2 7\n");
  const Outcome first = RunTwiceFile(work);
  testing::internal::CaptureStderr();
  RunInProcess("other.in", 2);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(fs::exists(work / "Dother.in" / "Histo1D.01_02"));
  ExpectSameOutcome(first, RunTwiceFile(work));
}

// Two layers (an amorphous cap re-oriented at every step), a set with splitting rebuilt every 7
// ions (batches that end off the hundreds) and a dose split with damage feedback and full
// cascades, in the per-ion stream.
void WriteThreadedRun() {
  runfixture::WriteText(
      "threads.in",
      runfixture::SiliconTarget() + "Amorphous 2\nXMin 0\nXMax 20\nNextLayer\n" +
          "XTal 2 6 0.00 0.00 0.00 15.0\nXTal 2 6 0.25 0.25 0.25 15.0\nXMin 20\nXMax 1e9\n" +
          "Projectiles 1 0.0\nENERGY 3000\nTha 0\nDose 1e14\nNumberOfImplants 40\n"
          "RareEvent 1\nMaxDepth 600\nREThreshold 10\nREInterval 7\nREShow 1\nFastStream On\n"
          "Seed1 11\nSeed2 29\nNextSimulation\nENERGY 2000\nDose 1e15\nDoseSplitting On\n"
          "LevelOfSimulation 2\nNumberOfImplants 12\n"
          // Channelled ions reach beyond the first 1000 Å of the damage grids and widen them in
          // the middle of a batch: the ions after such an ion are booked from their collisions.
          "NextSimulation\nENERGY 25000\nDose 1e13\nDoseSplitting Off\nLevelOfSimulation 1\n"
          "MaxDepth 5000\nNumberOfImplants 21\n");
}

// The result files `got` are those of `expected`, byte for byte; `what` names the run.
void ExpectSameFiles(const std::map<std::string, std::string>& expected,
                     const std::map<std::string, std::string>& got, const std::string& what) {
  ASSERT_EQ(got.size(), expected.size()) << what;
  for (const auto& [name, bytes] : expected) {
    ASSERT_EQ(got.count(name), 1u) << name;
    EXPECT_TRUE(got.at(name) == bytes) << name << " differs " << what;
  }
}

// The ions of threads.in after the first batch of their set (the dose split runs as two sets of
// 12): with every such ion followed ahead, the checks add up to this.
uint64_t IonsAfterFirstBatches() {
  uint64_t ahead = 0;
  for (const unsigned implants : {40u, 12u, 12u, 21u}) {
    ahead += implants - BatchSize(1, implants, 7);
  }
  return ahead;
}

// In the per-ion stream an ion's result depends only on its index and on the batch it belongs
// to: the profiles, maps, damage, splitting logs and the ion table are the same bytes for any
// number of threads.
TEST(RunObject, ThreadCountDoesNotChangeAByte) {
  runfixture::UseSharedTables({5, 14});
  const fs::path work = runfixture::EnterWorkFolder("threads");
  WriteThreadedRun();
  std::string text[4];
  std::map<std::string, std::string> files[4];
  for (int threads = 1; threads <= 3; ++threads) {
    fs::remove_all(work / "Dthreads.in");
    text[threads] = RunInProcess("threads.in", threads);
    files[threads] = ResultFiles(work / "Dthreads.in");
  }
  ASSERT_GT(files[1].size(), 6u);
  ASSERT_EQ(files[1].count("RE_Depths.01"), 1u);
  ASSERT_EQ(files[1].count("Target.damage3D.bin"), 1u);
  for (int threads = 2; threads <= 3; ++threads) {
    EXPECT_EQ(text[threads], text[1]) << threads << " threads";
    ExpectSameFiles(files[1], files[threads], "with " + std::to_string(threads));
  }
}

// Threads that run out of ions follow the next batch's ions against the state of their own
// batch, and keep an ion only when every decision it made on the tallies comes out the same
// against its batch's state; the others are followed again. With every ion after each set's
// first batch followed ahead, the results are still the bytes of one thread, and both outcomes
// occur (the splitting depths move and the damage map fills between the batches).
TEST(RunObject, IonsFollowedAheadGiveTheBytesOfOneThread) {
  runfixture::UseSharedTables({5, 14});
  const fs::path work = runfixture::EnterWorkFolder("ahead");
  WriteThreadedRun();
  const std::string text = RunInProcess("threads.in", 1);
  const auto files = ResultFiles(work / "Dthreads.in");
  const uint64_t ahead = IonsAfterFirstBatches();
  for (int threads = 2; threads <= 3; ++threads) {
    fs::remove_all(work / "Dthreads.in");
    FollowAhead follow;
    follow.wholeBatches = true;
    EXPECT_EQ(RunInProcess("threads.in", threads, &follow), text) << threads << " threads";
    ExpectSameFiles(files, ResultFiles(work / "Dthreads.in"), "with " + std::to_string(threads));
    EXPECT_EQ(follow.accepted + follow.rejected, ahead) << threads << " threads";
    EXPECT_GT(follow.accepted, 0u) << threads << " threads";
    EXPECT_GT(follow.rejected, 0u) << threads << " threads";
  }
}

// Under mpirun the processes share out the ions of every batch and exchange what they left: two
// processes write the bytes of one process with two threads.
TEST(RunObject, MpiProcessesWriteTheBytesOfThreads) {
#if !defined(VANTOREL_MPIEXEC)
  GTEST_SKIP() << "built without MPI";
#else
  runfixture::UseSharedTables({5, 14});
  const fs::path work = runfixture::EnterWorkFolder("mpi");
  WriteThreadedRun();
  RunInProcess("threads.in", 2);
  const auto threaded = ResultFiles(work / "Dthreads.in");
  fs::remove_all(work / "Dthreads.in");
  const std::string command = std::string(VANTOREL_MPIEXEC) +
                              " --allow-run-as-root --oversubscribe -n 2 " + VANTOREL_BINARY +
                              " -q --plots none threads.in > mpi.out 2> mpi.err";
  ASSERT_EQ(std::system(command.c_str()), 0) << runfixture::ReadText("mpi.err");
  const auto processes = ResultFiles(work / "Dthreads.in");
  ASSERT_GT(threaded.size(), 6u);
  ExpectSameFiles(threaded, processes, "under mpirun");
  EXPECT_EQ(runfixture::ReadText("mpi.out").find("Vantorel"),
            runfixture::ReadText("mpi.out").rfind("Vantorel"))
      << "only rank 0 prints";
#endif
}

// Under mpirun the processes follow ahead as threads do: a thread that finds no ion of its batch
// left takes ions of the next batch from the shared counter, and the processes exchange only
// checked records. With every ion after each set's first batch followed ahead, two processes (of
// one and of two threads) write the bytes and the ion table of one thread, with both outcomes
// of the check. The processes are this test program run under mpirun (the next test).
TEST(RunObject, MpiProcessesFollowingAheadGiveTheBytesOfOneThread) {
#if !defined(VANTOREL_MPIEXEC)
  GTEST_SKIP() << "built without MPI";
#else
  runfixture::UseSharedTables({5, 14});
  const fs::path work = runfixture::EnterWorkFolder("mpi_ahead");
  WriteThreadedRun();
  const std::string text = RunInProcess("threads.in", 1);
  const auto files = ResultFiles(work / "Dthreads.in");
  const uint64_t ahead = IonsAfterFirstBatches();
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  for (const char* threads : {"1", "2"}) {
    fs::remove_all(work / "Dthreads.in");
    fs::remove("ahead.counts");
    setenv("VANTOREL_TEST_MPI_AHEAD", threads, 1);
    const std::string command =
        std::string(VANTOREL_MPIEXEC) + " --allow-run-as-root --oversubscribe -n 2 " + self +
        " --gtest_filter=RunObject.MpiProcessFollowingAhead > mpi.out 2> mpi.err";
    const int status = std::system(command.c_str());
    unsetenv("VANTOREL_TEST_MPI_AHEAD");
    ASSERT_EQ(status, 0) << runfixture::ReadText("mpi.out") << runfixture::ReadText("mpi.err");
    EXPECT_TRUE(runfixture::ReadText("ahead.out") == text)
        << "the ion table differs with " << threads << " threads";
    ExpectSameFiles(files, ResultFiles(work / "Dthreads.in"),
                    std::string("with ") + threads + " threads");
    std::istringstream counts(runfixture::ReadText("ahead.counts"));
    uint64_t accepted = 0, rejected = 0;
    ASSERT_TRUE(counts >> accepted >> rejected) << threads << " threads";
    EXPECT_EQ(accepted + rejected, ahead) << threads << " threads";
    EXPECT_GT(accepted, 0u) << threads << " threads";
    EXPECT_GT(rejected, 0u) << threads << " threads";
  }
#endif
}

// One process of the test above, started by mpirun with the threads it runs in
// VANTOREL_TEST_MPI_AHEAD: the run of threads.in with every ion after a set's first batch
// followed ahead; rank 0 leaves the ion table and the counts of both processes' checks.
TEST(RunObject, MpiProcessFollowingAhead) {
  const char* threads = std::getenv("VANTOREL_TEST_MPI_AHEAD");
  if (threads == nullptr) GTEST_SKIP() << "a process of RunObject.MpiProcessesFollowingAhead...";
  std::string program = "vantorel", quietPlots = "--plots=none", file = "threads.in";
  std::string jobs = std::string("-j") + threads;
  std::vector<char*> argv = {program.data(), quietPlots.data(), jobs.data(), file.data(), nullptr};
  int argc = static_cast<int>(argv.size()) - 1;
  char** args = argv.data();
  Cluster cluster(&argc, &args);
  ASSERT_EQ(cluster.Size(), 2);
  FollowAhead follow;
  follow.wholeBatches = true;
  ProcessContext process;
  process.cluster = &cluster;
  process.followAhead = &follow;
  testing::internal::CaptureStdout();
  EXPECT_EQ(RunSequence(argc, args, ProgramStages(), process), 0);
  const std::string text = testing::internal::GetCapturedStdout();
  const uint64_t accepted = cluster.Sum(follow.accepted);
  const uint64_t rejected = cluster.Sum(follow.rejected);
  if (cluster.Main()) {
    runfixture::WriteText("ahead.out", text);
    runfixture::WriteText("ahead.counts",
                          std::to_string(accepted) + " " + std::to_string(rejected) + "\n");
  }
}

#if defined(VANTOREL_MPIEXEC)
// How many times `part` appears in `text`.
size_t Occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// Runs `processes` (each "file.in" or "-n 1 file.in : ...") under mpirun; returns its exit
// status, standard error in `err`.
int RunUnderMpirun(const std::string& processes, std::string& err) {
  const std::string command = std::string(VANTOREL_MPIEXEC) +
                              " --allow-run-as-root --oversubscribe " + processes +
                              " > mpi.out 2> mpi.err";
  const int status = std::system(command.c_str());
  err = runfixture::ReadText("mpi.err");
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string SmallFastRun() {
  return runfixture::SiliconTarget() +
         "XMin 0\nXMax 1e9\nProjectiles 1 0.0\nENERGY 3000\nTha 7\nPhi 22\n"
         "NumberOfImplants 20\n";
}
#endif

// A parameter file that every process refuses is reported by rank 0, once, with its exit code,
// whichever process meets the refusal first (a few runs each, as the order varies).
TEST(RunObject, MpiRefusedParameterFileIsReportedOnce) {
#if !defined(VANTOREL_MPIEXEC)
  GTEST_SKIP() << "built without MPI";
#else
  runfixture::UseSharedTables({5, 14});
  runfixture::EnterWorkFolder("mpi_refused");
  struct Case {
    const char* file;
    std::string text;
    int code;
    const char* message;
  };
  const Case cases[] = {
      {"value.in", SmallFastRun() + "FastStream On\nTha x7\n", ExitCode::kBadInput,
       "# Error: Input::ReadParameters, Tha value \"x7\" is not a finite number"},
      {"stream.in", SmallFastRun(), ExitCode::kBadInput,
       "MPI processes follow ions side by side, which needs the per-ion random stream"},
      {"stopping.in", SmallFastRun() + "FastStream On\nStopping[ Nope ]\n",
       ExitCode::kStoppingModel, "# The stopping you can select are:\n"},
  };
  for (const Case& c : cases) {
    runfixture::WriteText(c.file, c.text);
    for (int repeat = 0; repeat < 3; ++repeat) {
      std::string err;
      EXPECT_EQ(RunUnderMpirun(
                    "-n 2 " + std::string(VANTOREL_BINARY) + " -q --plots none " + c.file, err),
                c.code % 256)
          << c.file << ":\n"
          << err;
      EXPECT_EQ(Occurrences(err, c.message), 1u) << c.file << ":\n" << err;
      EXPECT_EQ(err.find("# MPI rank"), std::string::npos) << c.file << ":\n" << err;
    }
  }
#endif
}

// A failure that only another process meets (here: it was given a file of its own that is
// refused) is still reported, once, by that process, after rank 0 had the time to end the run.
TEST(RunObject, MpiFailureOfAnotherRankAloneIsReported) {
#if !defined(VANTOREL_MPIEXEC)
  GTEST_SKIP() << "built without MPI";
#else
  runfixture::UseSharedTables({5, 14});
  runfixture::EnterWorkFolder("mpi_other_rank");
  runfixture::WriteText("good.in", SmallFastRun() + "FastStream On\n");
  runfixture::WriteText("bad.in", SmallFastRun() + "FastStream On\nENERGY 3keV\n");
  const std::string program = std::string(VANTOREL_BINARY) + " -q --plots none ";
  std::string err;
  EXPECT_EQ(RunUnderMpirun("-n 1 " + program + "good.in : -n 1 " + program + "bad.in", err),
            ExitCode::kBadInput);
  const std::string message = "# MPI rank 1 of 2 ends the run:\n# Error: Input::ReadParameters";
  EXPECT_EQ(Occurrences(err, message), 1u) << err;
  EXPECT_EQ(Occurrences(err, "# Error:"), 1u) << err;
#endif
}

// An error met while threads follow ions ends the process with the error's code and message,
// as it does on one thread (a depth between two layers ends the run, code 405).
TEST(RunObject, ErrorInAThreadEndsTheRunWithItsCode) {
  runfixture::UseSharedTables({5, 14});
  runfixture::EnterWorkFolder("thread_error");
  const std::string diamond = "XTal 2 6 0.00 0.00 0.00 15.0\nXTal 2 6 0.25 0.25 0.25 15.0\n";
  runfixture::WriteText("gap.in", "Atom B 5 11.009 1250\nAtom Si 14 28.086 519\n" + diamond +
                                      "XMin 0\nXMax 20\nNextLayer\n" + diamond +
                                      "XMin 30\nXMax 1e9\nProjectiles 1 0.0\nENERGY 3000\n"
                                      "Tha 7\nPhi 22\nNumberOfImplants 50\nFastStream On\n");
  for (const char* threads : {"1", "3"}) {
    EXPECT_EQ(runfixture::RunProgram("gap", {"-q", "--plots", "none", "-j", threads, "gap.in"}),
              405 % 256)
        << threads;
    EXPECT_NE(runfixture::ReadText("gap.err").find("MAIN: No layers found at"), std::string::npos)
        << threads;
  }
}

// A result file that cannot be written while threads follow the next ions ends the run with the
// writer's code and message, and nothing after it: the damage map, written at every hundredth
// ion, meets a folder of its name.
TEST(RunObject, FailedWriteWhileThreadsFollowEndsTheRun) {
  runfixture::UseSharedTables({5, 14});
  const fs::path work = runfixture::EnterWorkFolder("write_error");
  runfixture::WriteText("damage.in", runfixture::SiliconTarget() +
                                         "XMin 0\nXMax 1e9\nProjectiles 1 0.0\nENERGY 3000\n"
                                         "Tha 7\nPhi 22\nNumberOfImplants 150\n"
                                         "LevelOfSimulation 1\nFastStream On\n");
  const fs::path blocked = work / "Ddamage.in" / "Target.damage3D.bin";
  for (const char* threads : {"2", "3"}) {
    fs::remove_all(work / "Ddamage.in");
    fs::create_directories(blocked / "taken");
    EXPECT_EQ(
        runfixture::RunProgram("damage", {"-q", "--plots", "none", "-j", threads, "damage.in"}),
        ExitCode::kCannotCreate % 256)
        << threads;
    const std::string err = runfixture::ReadText("damage.err");
    const std::string message = "# I can't write in Ddamage.in/Target.damage3D.bin\n";
    ASSERT_GE(err.size(), message.size()) << threads;
    EXPECT_EQ(err.substr(err.size() - message.size()), message) << threads << ":\n" << err;
    EXPECT_EQ(err.find(message), err.size() - message.size()) << threads;
  }
}

}  // namespace
