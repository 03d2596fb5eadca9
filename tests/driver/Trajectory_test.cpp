// Whole ions followed through diamond silicon. Every scenario runs in a child process (the run
// state is process-wide) and reports a failed check through its exit code and standard error.
#include "engine/Trajectory.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>

#include "RunFixture.h"
#include "config/SimulationParameters.h"
#include "driver/Stages.h"
#include "engine/Simulation.h"

namespace {

bool IsIonState(int status) {
  return status == BACK_SCATTERED || status == IMPLANTED_ION || status == OUTSIDE_ION ||
         status == ION_NOT_FOLLOWED;
}

// Reads `parameters`, sets the run up and starts implant set 1; never returns to the test.
void StartRun(const std::string& name, const std::string& parameters) {
  runfixture::UseSharedTables({5, 14});
  runfixture::EnterWorkFolder(name);
  runfixture::WriteText("run.in", parameters);
  static char program[] = "vantorel";
  static char file[] = "run.in";
  static char* argv[] = {program, file, nullptr};
  SetDefaults();
  ReadSimulationParameters(2, argv);
  SetUpRun(argv, 1, 0);
  BeginImplantSet(ImplantSets.First(), 1);
}

[[noreturn]] void Finish(bool ok, const std::string& why) {
  std::cout.flush();
  if (!ok) std::cerr << "CHECK FAILED: " << why << "\n";
  std::exit(ok ? 0 : 1);
}

std::string Ion(double energy, const std::string& extra) {
  std::ostringstream p;
  p << runfixture::SiliconTarget() << "Projectiles 1 0.0\nENERGY " << energy
    << "\nTha 7\nPhi 22\nDose 1e13\n"
    << extra;
  return p.str();
}

// Follows `ions` ions and checks that each ends in exactly one ion state.
void FollowAndCheckEndStates(const std::string& name, const std::string& parameters, int ions) {
  StartRun(name, parameters);
  for (int i = 0; i < ions; ++i) {
    FollowIon();
    int ionCount = 0;
    for (const Particle& p : Sim.finished) {
      if (p.Status == PROJECTILE || p.Status == SECONDARY_PROJ)
        Finish(false, "moving particle finished");
      if (IsIonState(p.Status)) ++ionCount;
    }
    if (ionCount != 1)
      Finish(false, name + ": ion " + std::to_string(i) + " ended in " + std::to_string(ionCount) +
                        " ion states");
    if (!Sim.cascade.Empty()) Finish(false, "cascade not empty after the ion");
    AfterIon();
  }
  Finish(true, "");
}

TEST(Trajectory, EveryIonEndsInAnIonStateForEveryLayerKindAndModel) {
  struct Case {
    const char* name;
    int kind;
    const char* stopping;
    const char* ionization;
  };
  const Case cases[] = {
      {"crystal_our_bk", 0, "Our", "BK"},
      {"crystal_help_mp", 0, "?", "MP"},
      {"poly_zbl_zbl", 1, "ZBL", "ZBL"},
      {"amorphous_none_cgj", 2, "None", "CGJ"},
  };
  for (const Case& c : cases) {
    std::ostringstream extra;
    extra << "Amorphous " << c.kind << "\nStopping[ " << c.stopping << " ]\nIonization[ "
          << c.ionization << " ]\nNumberOfImplants 1000\nREThreshold 100000\n";
    EXPECT_EXIT(FollowAndCheckEndStates(c.name, Ion(10000.0, extra.str()), 1000),
                ::testing::ExitedWithCode(0), "")
        << c.name;
  }
}

// The energy of every ion is found again in what its cascade left behind: the energies the
// particles kept when they stopped or left, the displacement energies spent, what struck atoms
// that stayed on their sites received, and the electronic losses.
void CheckEnergyBalance(const std::string& name, const std::string& stopping) {
  StartRun(name, Ion(5000.0, "LevelOfSimulation 2\nNumberOfImplants 30\nStopping[ " + stopping +
                                 " ]\nREThreshold 100000\n"));
  double worst = 0.0;
  for (int i = 0; i < 30; ++i) {
    Sim.target.ledger.Clear();
    FollowIon();
    const double w = Params.WEffective;
    double kept = 0.0;
    for (const Particle& p : Sim.finished) kept += p.Energy * p.Weight;
    const EnergyLedger& l = Sim.target.ledger;
    const double total = kept + l.electronic + l.displacement + l.deposited;
    worst = std::max(worst, std::fabs(total - 5000.0 * w) / (5000.0 * w));
    if (stopping != "None" && !(l.electronic > 0.0)) Finish(false, "no electronic loss");
    AfterIon();
  }
  Finish(worst < 1e-9, name + ": relative imbalance " + std::to_string(worst));
}

TEST(Trajectory, CascadeConservesTheIonEnergy) {
  EXPECT_EXIT(CheckEnergyBalance("balance_none", "None"), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(CheckEnergyBalance("balance_our", "Our"), ::testing::ExitedWithCode(0), "");
}

// Writes every finished particle of `ions` ions to `out`, one line each, full precision.
void RecordFinishedLists(const std::string& name, const std::string& out) {
  StartRun(name, Ion(10000.0, "LevelOfSimulation 2\nNumberOfImplants 40\nREThreshold 100000\n"));
  std::ofstream file(out);
  file.precision(17);
  for (int i = 0; i < 40; ++i) {
    FollowIon();
    for (const Particle& p : Sim.finished) {
      file << i << ' ' << int(p.site.species) << ' ' << p.Status << ' ' << p.Abs.x << ' ' << p.Abs.y
           << ' ' << p.Abs.z << ' ' << p.Energy << ' ' << p.Path << ' ' << p.Time << '\n';
    }
    AfterIon();
  }
  file.close();
  Finish(true, "");
}

TEST(Trajectory, SameSeedsGiveTheSameFinishedLists) {
  const std::string first = (runfixture::ScratchRoot() / "finished_1.txt").string();
  const std::string second = (runfixture::ScratchRoot() / "finished_2.txt").string();
  EXPECT_EXIT(RecordFinishedLists("determinism_1", first), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(RecordFinishedLists("determinism_2", second), ::testing::ExitedWithCode(0), "");
  const std::string a = runfixture::ReadText(first);
  EXPECT_GT(a.size(), 1000u);
  EXPECT_EQ(a, runfixture::ReadText(second));
}

void RunIterationLimited(const std::string& name) {
  StartRun(name, Ion(10000.0,
                     "MaxIterationsPerImplant 5\nNumberOfImplants 50\n"
                     "REThreshold 100000\n"));
  int limited = 0;
  for (int i = 0; i < 50; ++i) {
    FollowIon();
    for (const Particle& p : Sim.finished) {
      if (p.Collisions > 7) Finish(false, "particle ran past its collision limit");
      if (p.Status == ION_NOT_FOLLOWED) ++limited;
    }
    AfterIon();
  }
  Finish(limited > 0, "no ion reached the collision limit");
}

TEST(Trajectory, IterationLimitEndsParticlesNotTheRun) {
  EXPECT_EXIT(RunIterationLimited("iteration_limit"), ::testing::ExitedWithCode(0), "");
}

void RunIntoGap(const std::string& name) {
  const std::string layers = runfixture::SiliconTarget() +
                             "XMin 0\nXMax 30\nNextLayer\n"
                             "XTal 2 6 0.00 0.00 0.00 15.0\nXTal 2 6 0.25 0.25 0.25 15.0\n"
                             "XMin 5000\nXMax 1e9\n";
  StartRun(name, layers + "Projectiles 1 0.0\nENERGY 10000\nTha 7\nPhi 22\nNumberOfImplants 5\n");
  for (int i = 0; i < 5; ++i) {
    FollowIon();
    AfterIon();
  }
  Finish(true, "");
}

TEST(Trajectory, DepthInAGapBetweenLayersEndsTheRun) {
  EXPECT_EXIT(RunIntoGap("gap"), ::testing::ExitedWithCode(405 & 0xFF),
              "MAIN: No layers found at \\(");
}

}  // namespace
