#include "driver/MainLoop.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <vector>

#include "base/AtomicFile.h"
#include "base/Console.h"
#include "base/Error.h"
#include "config/Input.h"
#include "config/SimulationParameters.h"
#include "driver/Cluster.h"
#include "driver/CommandLine.h"
#include "driver/IonWorkers.h"
#include "driver/JoinSplitting.h"
#include "driver/Progress.h"
#include "driver/Run.h"
#include "driver/Stages.h"
#include "results/PlotPipe.h"
#include "results/RunSummary.h"
#include "species/Atom.h"

#ifndef VANTOREL_VERSION
#define VANTOREL_VERSION "unknown"
#endif

const char* const kBanner =
    "\033[H\033[2J\n"
    "\33[1m\33[34m[VTL] \33[0m\33[34mVantorel\33[31m (Version 2004.10.04)\33[1m DAMAGE3D\33[0m\n"
    "\33[0m\n";

namespace {

// How long a process of an MPI run other than rank 0 leaves rank 0 to end the run with its own
// message when it meets a failure (rank 0 meets the same ones a little later, as it also writes
// the result files on the way).
constexpr double kOtherRankFailureGraceSeconds = 3.0;

// Longest wait for a gnuplot that draws pictures to finish them when the run ends.
constexpr double kPictureWaitSeconds = 10.0;

// Marks the result folder as holding a run in progress: the marker is written before any result
// and removed only when the run ends normally, so a folder with the marker holds the files of
// a run that was killed or failed, possibly beside complete-looking files of an earlier run.
// The splitting-depth logs are the only results that grow by appending: they are started anew.
// A marker that cannot be written means a result folder that cannot take any result either.
void StartRunFolder(const std::string& folder, const std::string& parameterFile) {
  const std::string marker = folder + "/" + kRunningMarker;
  if (!WriteFileAtomic(marker,
                       "A run of " + parameterFile + " is in progress or was cut short.\n")) {
    Fail(ExitCode::kCannotCreate,
         "# Error: the result folder " + folder + " is not a folder that can be written\n");
  }
  for (int species = 1; species <= kMaxAtoms; ++species) {
    char name[32];
    std::snprintf(name, sizeof name, "/RE_Depths.%02d", species);
    std::remove((folder + name).c_str());
  }
}

void EndRunFolder(const std::string& folder) {
  std::remove((folder + "/" + kRunningMarker).c_str());
}

// A new empty folder for the files of a process other than rank 0.
std::string MakeScratchFolder(const Cluster& cluster) {
  std::error_code error;
  std::string pattern = (std::filesystem::temp_directory_path(error) /
                         ("vantorel-rank" + std::to_string(cluster.Rank()) + "-XXXXXX"))
                            .string();
  if (error || mkdtemp(pattern.data()) == nullptr) {
    Fail(ExitCode::kCannotCreate, "# Error: MPI rank " + std::to_string(cluster.Rank()) +
                                      " cannot make a scratch folder in the temporary folder\n");
  }
  return pattern;
}

// The ions of a set in the per-ion stream, in batches: the threads follow the ions of a batch
// apart, reading the splitting depths and the damage map as they stood at the batch's start;
// then every ion is booked in ion order (profiles, table line, damage map) as if it had just
// been followed. The batch ends where the run looks back at the ions before, so the results are
// the same bytes for any number of threads.
void FollowInBatches(Run& run, const RunStages& stages, uint32_t implants, int threads,
                     FollowAhead* ahead) {
  IonWorkers workers;
  workers.Begin(run.sim, threads);
  run.tallies.damage.writesFile = run.Processes().Main();
  run.deferProfiles = threads > 1 && run.Processes().Size() == 1;
  uint32_t done = run.counters.ion;
  const auto book = [&] {
    done = stages.afterIon(run);
    run.progress.Update(done - 1);
  };
  // Every batch of the set is known at its start: with several threads or processes they follow
  // on from one into the next.
  std::vector<int> sizes;
  for (uint32_t counter = done; counter <= implants;
       counter += static_cast<uint32_t>(sizes.back())) {
    sizes.push_back(BatchSize(counter, implants, run.setup.params.REInterval));
  }
  if (run.Processes().Size() > 1) {
    FollowAndBookShared(run, workers, sizes, book, ahead);
  } else if (run.deferProfiles) {
    FollowAndBookAhead(run, workers, sizes, book, ahead);
  } else {
    for (const int size : sizes) FollowAndBook(run, workers, size, book);
  }
  WritePendingProfiles(run);
  run.deferProfiles = false;
  workers.CollectCounters(run.sim, run.Processes());
}

}  // namespace

std::string BannerText(const ConsoleStyle& console) {
  if (console.colours) return kBanner;
  return "\n[VTL] Vantorel (Version 2004.10.04) DAMAGE3D\n\n";
}

const RunStages& ProgramStages() {
  static const RunStages stages{SetUpRun,          BeginImplantSet, FollowRunIon, AfterIon,
                                ImplantSetSummary, ShowOnly,        JoinSplitting};
  return stages;
}

bool ShowOnlyRequested(int argc, char** argv) {
  if (argc < 3) return false;
  return std::strtol(argv[2], nullptr, 10) != 0;
}

int RunSequence(int argc, char** argv, const RunStages& stages, const ProcessContext& process) {
  const ParsedCommandLine parsed = ParseCommandLine(argc, argv);
  if (!parsed.run) {
    if (parsed.exitCode != 0) Fail(parsed.exitCode, parsed.text);
    std::cout << parsed.text << std::flush;
    return 0;
  }
  // The run and everything it holds: nothing of it outlives this call.
  const auto owner = std::make_unique<Run>();
  Run& run = *owner;
  run.options = parsed.options;
  run.progress.Enable(process.showProgress);
  run.console = process.console;
  run.cluster = process.cluster;
  Cluster& cluster = run.Processes();
  const CommandLine& options = run.options;
  RunSetup& setup = run.setup;
  const Parameters& params = setup.params;

  std::cout << BannerText(run.console) << std::flush;
  std::string file = options.parameterFile;
  char* fileArguments[] = {argv[0], file.data(), nullptr};
  ParameterOverrides overrides;
  overrides.numberOfImplants = options.ions;
  overrides.seeds = options.seeds;
  overrides.outputDirectory = options.outputDirectory;
  // The other processes of an MPI run keep their (identical) files in a scratch folder of their
  // own that goes when the run ends: rank 0 writes the results.
  const std::string scratch = cluster.Main() ? std::string() : MakeScratchFolder(cluster);
  if (!scratch.empty()) overrides.outputDirectory = scratch;
  if (!cluster.Main()) cluster.Barrier();
  ReadSimulationParameters(setup, file.empty() ? 1 : 2, fileArguments, overrides);
  run.plots.mode =
      cluster.Main() ? ResolvePlotMode(options.plots, DisplayAvailable()) : PlotMode::None;
  run.plots.folder = setup.outputDirectory;
  // The run-wide stream draws every number in one sequence across the ions: only the per-ion
  // stream lets ions be followed side by side.
  if (options.threads > 1 && params.FastStream == 0 && !options.showOnly) {
    Fail(ExitCode::kBadInput,
         "# Error: -j " + std::to_string(options.threads) +
             " follows ions on several threads, which needs the per-ion random stream: put "
             "\"FastStream On\" in " +
             file + " (or use -j 1)\n");
  }
  if (cluster.Size() > 1 && options.threads > 1 && !cluster.ThreadsMayDraw()) {
    Fail(ExitCode::kBadInput,
         "# Error: this MPI library does not let threads take part in the "
         "exchanges: run one thread per process (-j 1)\n");
  }
  if (cluster.Size() > 1 && params.FastStream == 0 && !options.showOnly) {
    Fail(ExitCode::kBadInput,
         "# Error: " + std::to_string(cluster.Size()) +
             " MPI processes follow ions side by side, which needs the per-ion random stream: "
             "put \"FastStream On\" in " +
             file + " (or run one process)\n");
  }

  // Rank 0 reads and checks the parameter file first; the others read it once it has passed.
  // Were they to read it side by side, the first process to refuse it could end the run before
  // rank 0, the one that talks to the user, had said why.
  if (cluster.Main()) cluster.Barrier();

  if (options.showOnly) {
    stages.showOnly(run);
  } else {
    StartRunFolder(setup.outputDirectory, file);
    // Rank 0 reads or builds the tables first; the other processes then read them.
    if (!cluster.Main()) cluster.Barrier();
    stages.setUpRun(run, fileArguments, 1, cluster.Main() ? 1 : 0);
    if (cluster.Main()) cluster.Barrier();
    // The summary's checksum covers the text the reader took (it refused anything longer).
    std::string text(kMaxParameterFileBytes, '\0');
    std::ifstream in(file, std::ios::binary);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    run.tallies.summary.Start(VANTOREL_VERSION, file, text, params.Seed1, params.Seed2);
    int number = 0;
    for (const ImplantSet& set : setup.implantSets) {
      ++number;
      const auto start = std::chrono::steady_clock::now();
      run.plots.implantSet = number;
      run.tallies.summary.BeginSet();
      stages.beginImplantSet(run, set, number);
      const uint32_t implants = static_cast<uint32_t>(set.NumberOfImplants);
      run.progress.Begin(number, implants);
      uint32_t done;
      if (params.FastStream != 0) {
        FollowInBatches(run, stages, implants, options.threads, process.followAhead);
      } else {
        do {
          stages.followIon(run);
          done = stages.afterIon(run);
          run.progress.Update(done - 1);
        } while (done <= implants);
      }
      stages.implantSetSummary(run, number);
      run.progress.End();
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      std::vector<int> projectiles;
      for (int i = 0; i < params.ProjectileCount && i < 10; ++i) {
        projectiles.push_back(setup.projectiles[i]);
      }
      run.tallies.summary.EndSet(number, implants, seconds, projectiles, run.tallies.histograms,
                                 setup.atoms, setup.outputDirectory);
    }
  }

  if (cluster.Main()) stages.joinSplitting(setup);
  run.plots.FinishPictures(kPictureWaitSeconds);
  if (!options.showOnly) EndRunFolder(setup.outputDirectory);
  if (!scratch.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
  }
  return 0;
}

int RunVantorel(int argc, char** argv) {
  Cluster cluster(&argc, &argv);
  if (!cluster.Main()) {
    // Only rank 0 talks to the user; the others would print the same lines again. A failure
    // that rank 0 does not meet as well is still told, on the standard error the process was
    // given, once rank 0 has had the time to end the run with its own message.
    const int userErrors = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (userErrors < 0 || std::freopen("/dev/null", "w", stdout) == nullptr ||
        std::freopen("/dev/null", "w", stderr) == nullptr) {
      return ExitCode::kCannotOpen;
    }
    ReportFailuresAfter(kOtherRankFailureGraceSeconds, userErrors,
                        "# MPI rank " + std::to_string(cluster.Rank()) + " of " +
                            std::to_string(cluster.Size()) + " ends the run:\n");
  }
  ProcessContext process;
  process.console.colours = WantsColours(1);
  process.console.errorColours = WantsColours(2);
  process.showProgress = cluster.Main() && IsTerminal(2);
  process.cluster = &cluster;
  return RunSequence(argc, argv, ProgramStages(), process);
}
