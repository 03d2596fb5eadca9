#include "driver/MainLoop.h"

#include <cstdlib>
#include <iostream>

#include "config/SimulationParameters.h"
#include "driver/JoinSplitting.h"
#include "driver/Stages.h"

const char* const kBanner =
    "\033[H\033[2J\n"
    "\33[1m\33[34m[VTL] \33[0m\33[34mVantorel\33[31m (Version 2004.10.04)\33[1m DAMAGE3D\33[0m\n"
    "\33[0m\n";

const RunStages& ProgramStages() {
  static const RunStages stages{SetUpRun,          BeginImplantSet, FollowIon,    AfterIon,
                                ImplantSetSummary, ShowOnly,        JoinSplitting};
  return stages;
}

bool ShowOnlyRequested(int argc, char** argv) {
  if (argc < 3) return false;
  return std::strtol(argv[2], nullptr, 10) != 0;
}

int RunSequence(int argc, char** argv, const RunStages& stages) {
  std::cout << kBanner << std::flush;
  SetDefaults();
  ReadSimulationParameters(argc, argv);

  if (ShowOnlyRequested(argc, argv)) {
    stages.showOnly();
  } else {
    stages.setUpRun(argv, 1, 1);
    int number = 0;
    for (const ImplantSet& set : ImplantSets) {
      ++number;
      stages.beginImplantSet(set, number);
      const uint32_t implants = static_cast<uint32_t>(set.NumberOfImplants);
      uint32_t done;
      do {
        stages.followIon();
        done = stages.afterIon();
      } while (done <= implants);
      stages.implantSetSummary(number);
    }
  }

  stages.joinSplitting();
  return 0;
}

int RunVantorel(int argc, char** argv) {
  return RunSequence(argc, argv, ProgramStages());
}
