// Whole ions followed through diamond silicon. Every scenario runs in a child process (the
// scenarios share one run object of the test program) and reports a failed check through its
// exit code and standard error.
#include "engine/Trajectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>

#include "RunFixture.h"
#include "base/Matrix3.h"
#include "config/SimulationParameters.h"
#include "driver/Run.h"
#include "driver/Stages.h"
#include "engine/Simulation.h"
#include "engine/Tallies.h"
#include "results/Histogram3D.h"

namespace {

bool IsIonState(int status) {
  return status == BACK_SCATTERED || status == IMPLANTED_ION || status == OUTSIDE_ION ||
         status == ION_NOT_FOLLOWED;
}

// The run of the scenario (each scenario has a process of its own).
Run& TheRun() {
  static Run run;
  return run;
}

// Reads `parameters`, sets the run up and starts implant set 1; never returns to the test.
void StartRun(const std::string& name, const std::string& parameters) {
  runfixture::UseSharedTables({5, 14});
  runfixture::EnterWorkFolder(name);
  runfixture::WriteText("run.in", parameters);
  static char program[] = "vantorel";
  static char file[] = "run.in";
  static char* argv[] = {program, file, nullptr};
  ReadSimulationParameters(TheRun().setup, 2, argv);
  SetUpRun(TheRun(), argv, 1, 0);
  BeginImplantSet(TheRun(), TheRun().setup.implantSets.First(), 1);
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
    FollowRunIon(TheRun());
    int ionCount = 0;
    for (const Particle& p : TheRun().sim.finished) {
      if (p.Status == PROJECTILE || p.Status == SECONDARY_PROJ)
        Finish(false, "moving particle finished");
      if (IsIonState(p.Status)) ++ionCount;
    }
    if (ionCount != 1)
      Finish(false, name + ": ion " + std::to_string(i) + " ended in " + std::to_string(ionCount) +
                        " ion states");
    if (!TheRun().sim.cascade.Empty()) Finish(false, "cascade not empty after the ion");
    AfterIon(TheRun());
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
    TheRun().sim.target.ledger.Clear();
    FollowRunIon(TheRun());
    const double w = TheRun().setup.params.WEffective;
    double kept = 0.0;
    for (const Particle& p : TheRun().sim.finished) kept += p.Energy * p.Weight;
    const EnergyLedger& l = TheRun().sim.target.ledger;
    const double total = kept + l.electronic + l.displacement + l.deposited;
    worst = std::max(worst, std::fabs(total - 5000.0 * w) / (5000.0 * w));
    if (stopping != "None" && !(l.electronic > 0.0)) Finish(false, "no electronic loss");
    AfterIon(TheRun());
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
    FollowRunIon(TheRun());
    for (const Particle& p : TheRun().sim.finished) {
      file << i << ' ' << int(p.site.species) << ' ' << p.Status << ' ' << p.Abs.x << ' ' << p.Abs.y
           << ' ' << p.Abs.z << ' ' << p.Energy << ' ' << p.Path << ' ' << p.Time << '\n';
    }
    AfterIon(TheRun());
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
    FollowRunIon(TheRun());
    for (const Particle& p : TheRun().sim.finished) {
      if (p.Collisions > 7) Finish(false, "particle ran past its collision limit");
      if (p.Status == ION_NOT_FOLLOWED) ++limited;
    }
    AfterIon(TheRun());
  }
  Finish(limited > 0, "no ion reached the collision limit");
}

TEST(Trajectory, IterationLimitEndsParticlesNotTheRun) {
  EXPECT_EXIT(RunIterationLimited("iteration_limit"), ::testing::ExitedWithCode(0), "");
}

// With a window of 30 x 6 Å and periods of 10 x 6 Å (ImplantationArea 100), the random entry
// points and their lateral images must cover the window evenly: every ion enters at the surface
// within one period of the simulated area (target frame), and the entry points of its images,
// taken in the frame of the recorded end points, fill the window without gaps or overlaps.
void CheckLateralImagesTileTheWindow(const std::string& name) {
  StartRun(name, Ion(3000.0,
                     "WinA 30\nWinB 6\nImplantationArea 100\nNumberOfImplants 300\n"
                     "REThreshold 100000\n"));
  if (TheRun().setup.params.PeriodA != 10.0 || TheRun().setup.params.PeriodB != 6.0)
    Finish(false, "periods");
  constexpr int kBinsY = 6, kBinsZ = 3;  // cells of 5 x 2 Å over the window
  int count[kBinsY][kBinsZ] = {};
  int images = 0;
  for (int n = 0; n < 300; ++n) {
    FollowRunIon(TheRun());
    const Particle& ion = TheRun().sim.finished.Front();
    const Vector surface = TheRun().setup.axes.Apply(ion.Org + TheRun().sim.beamDirection);
    if (std::fabs(surface.x) > 1e-9 || surface.y < 0.0 || surface.y >= 10.0 || surface.z < 0.0 ||
        surface.z >= 6.0) {
      Finish(false, "entry point outside the simulated area: " + std::to_string(surface.y) + " " +
                        std::to_string(surface.z));
    }
    const Vector entry = TheRun().setup.axes.Apply(ion.Org);
    const Vector end = TheRun().setup.axes.Apply(ion.Abs);
    const std::size_t before = TheRun().tallies.maps[1].RecordCount();
    AfterIon(TheRun());
    long seen = 0;
    TheRun().tallies.maps[1].ForEachRecord([&](const Record3D& r) {
      if (seen++ < static_cast<long>(before)) return;
      const double y = entry.y + (r.y - end.y) + 15.0;
      const double z = entry.z + (r.z - end.z) + 3.0;
      if (y < -1e-9 || y > 30.0 + 1e-9 || z < -1e-9 || z > 6.0 + 1e-9) {
        Finish(false, "image entering outside the window");
      }
      ++count[std::min(kBinsY - 1, static_cast<int>(y / 5.0))]
             [std::min(kBinsZ - 1, static_cast<int>(z / 2.0))];
      ++images;
    });
  }
  // 300 ions x 3 images over 18 cells: 50 per cell, with a Poisson spread of 7.
  for (int i = 0; i < kBinsY; ++i) {
    for (int j = 0; j < kBinsZ; ++j) {
      if (count[i][j] < 25 || count[i][j] > 75) {
        Finish(false, "cell " + std::to_string(i) + "," + std::to_string(j) + " holds " +
                          std::to_string(count[i][j]) + " of " + std::to_string(images));
      }
    }
  }
  Finish(images > 850 && images < 950, "images " + std::to_string(images));
}

TEST(Trajectory, RandomEntryPointsAndTheirImagesTileTheWindow) {
  EXPECT_EXIT(CheckLateralImagesTileTheWindow("lateral_images"), ::testing::ExitedWithCode(0), "");
}

// With InteractionRadius 1.5 Å the partner search of diamond silicon often finds nobody and
// the particle flies. The search after a flight must find the first atom ahead of the new
// position, as an independent lattice (vibrations off) gives it.
void CheckSearchAfterFlights(const std::string& name) {
  StartRun(name, Ion(20000.0, "InteractionRadius 1.5\nTherm Off\nNumberOfImplants 1\n"));
  const double a = 5.431;
  // Smallest path coordinate p > pOld of a diamond-lattice atom within 1.5 Å of the line.
  const auto firstAhead = [a](const Vector& from, const Vector& u, double pOld) {
    double best = 1e10;
    const int c0[3] = {static_cast<int>(std::floor(from.x / a)),
                       static_cast<int>(std::floor(from.y / a)),
                       static_cast<int>(std::floor(from.z / a))};
    const double basis[8][3] = {{0, 0, 0},       {0, .5, .5},     {.5, 0, .5},     {.5, .5, 0},
                                {.25, .25, .25}, {.25, .75, .75}, {.75, .25, .75}, {.75, .75, .25}};
    for (int i = -6; i <= 6; ++i)
      for (int j = -6; j <= 6; ++j)
        for (int k = -6; k <= 6; ++k)
          for (const auto& b : basis) {
            // The lattice is built with its c axis towards negative z.
            const Vector x{(c0[0] + i + b[0]) * a, (c0[1] + j + b[1]) * a, (c0[2] + k - b[2]) * a};
            const Vector d = x - from;
            const double p = Dot(d, u);
            if (p > pOld && Dot(d, d) - p * p < 1.5 * 1.5 && p < best) best = p;
          }
    return best;
  };
  int flights = 0, checked = 0, wrong = 0;
  double worst = 0.0;
  for (int n = 0; n < 4000 && checked < 300; ++n) {
    // A particle deep in the target, at a random lattice-environment position and direction.
    Particle p;
    p.site = LatticeSite(1, 0, {0.0, 0.0, 0.0}, 0, 1.0);
    const Vector local{(TheRun().sim.random.Uniform() - 0.5) * a,
                       (TheRun().sim.random.Uniform() - 0.5) * a,
                       (TheRun().sim.random.Uniform() - 0.5) * a};
    p.site.position = TheRun().sim.target.Fold(local);
    p.Abs = p.site.position + Vector{100 * a, 0.0, 0.0};
    Vector dir;
    Matrix3 rotation;
    TheRun().sim.random.RandomRotation(rotation);
    dir = rotation.row[0];
    p.Dir = Unit(dir);
    p.Org = p.Abs;
    p.Energy = 20000.0;
    p.Ghi = TheRun().setup.params.GhiLimit;
    p.Impact = 1.0;
    p.Status = PROJECTILE;
    TheRun().sim.cascade.Clear();
    TheRun().sim.finished.Clear();
    TheRun().sim.cascade.Add(p);
    double b2 = 0.0;
    TheRun().sim.target.candidates.clear();
    if (TheRun().sim.crystal->FindPartners(
            TheRun().sim.target.candidates, TheRun().sim.cascade.Front(), b2, TheRun().sim.random,
            TheRun().sim.stack.front, TheRun().sim.stack.back) != 0) {
      continue;
    }
    ++flights;
    TheRun().sim.target.IncrementPosition(TheRun().sim.finished, TheRun().sim.cascade,
                                          TheRun().sim.stack.front, TheRun().sim.stack.back,
                                          TheRun().sim.crystal->Iads());
    if (TheRun().sim.cascade.Empty()) continue;
    Particle& moved = TheRun().sim.cascade.Front();
    TheRun().sim.target.candidates.clear();
    if (TheRun().sim.crystal->FindPartners(TheRun().sim.target.candidates, moved, b2,
                                           TheRun().sim.random, TheRun().sim.stack.front,
                                           TheRun().sim.stack.back) == 0) {
      continue;
    }
    const Vector offset = moved.Abs - moved.site.position;
    double pFound = 1e10;
    for (const Particle& c : TheRun().sim.target.candidates) {
      pFound = std::min(pFound, Dot(c.site.position + offset - moved.Abs, moved.Dir));
    }
    const double pTrue =
        firstAhead(moved.Abs, moved.Dir, TheRun().setup.params.GhiLimit + 1.0862e-5);
    ++checked;
    if (std::fabs(pFound - pTrue) > 1e-6) {
      ++wrong;
      worst = std::max(worst, pFound - pTrue);
    }
  }
  Finish(flights > 50 && checked > 50 && wrong == 0,
         std::to_string(wrong) + " of " + std::to_string(checked) + " searches after " +
             std::to_string(flights) + " flights missed the first atom, by up to " +
             std::to_string(worst) + " A");
}

TEST(Trajectory, TheSearchAfterAFlightFindsTheFirstAtomAhead) {
  EXPECT_EXIT(CheckSearchAfterFlights("search_after_flight"), ::testing::ExitedWithCode(0), "");
}

// The two copies of a split go on from the same state: the copy followed second starts with the
// position, direction and recent hits the particle had when it split. Particles are told apart
// by their exact position and direction, which only a split copy shares with an earlier step.
using StepKey = std::array<double, 6>;
std::map<StepKey, std::vector<Vector>>* seenSteps = nullptr;
int resumedCopies = 0, wrongHits = 0;

void WatchStep(const Particle& p, const std::vector<Vector>& hits) {
  if (p.Status != PROJECTILE) return;
  const StepKey key{p.Abs.x, p.Abs.y, p.Abs.z, p.Dir.x, p.Dir.y, p.Dir.z};
  const auto [at, added] = seenSteps->try_emplace(key, hits);
  if (added) return;
  ++resumedCopies;
  if (at->second != hits) ++wrongHits;
}

void CheckSplitCopiesKeepTheirRecentHits(const std::string& name) {
  // Six splitting levels every 50 Å down to 300 Å: up to 63 copies per ion.
  StartRun(name, Ion(10000.0,
                     "RareEvent 2\nMaxDepth 300\nNumberOfImplants 5\n"
                     "REThreshold 100000\n"));
  std::map<StepKey, std::vector<Vector>> seen;
  seenSteps = &seen;
  TheRun().sim.observeStep = WatchStep;
  for (int n = 0; n < 5; ++n) {
    seen.clear();
    FollowRunIon(TheRun());
    AfterIon(TheRun());
  }
  Finish(resumedCopies > 100 && wrongHits == 0, std::to_string(wrongHits) + " of " +
                                                    std::to_string(resumedCopies) +
                                                    " split copies resumed with other recent hits");
}

TEST(Trajectory, TheSecondCopyOfASplitResumesWithTheRecentHitsOfTheSplit) {
  EXPECT_EXIT(CheckSplitCopiesKeepTheirRecentHits("split_hits"), ::testing::ExitedWithCode(0), "");
}

// In an amorphous layer a new random orientation holds until the particle has moved on by the
// mean atomic radius, so that the neighbours of the atom just passed are not drawn anew in front
// of it at every step. A re-orientation shows as a rise of the rotation count between two
// observed steps; the particle's path at the earlier step is where it happened.
int lastRotations = 0;
double lastPath = 0.0, rotatedAtPath = -1.0, closestRotations = 1e30;
int rotationsSeen = 0;

void WatchRotations(const Particle& p, const std::vector<Vector>&) {
  if (static_cast<int>(TheRun().sim.rotations) != lastRotations) {
    if (rotatedAtPath >= 0.0 && lastPath >= rotatedAtPath) {
      closestRotations = std::min(closestRotations, lastPath - rotatedAtPath);
    }
    rotatedAtPath = lastPath;
    lastRotations = static_cast<int>(TheRun().sim.rotations);
    ++rotationsSeen;
  }
  if (p.Path < lastPath) rotatedAtPath = -1.0;  // another ion or a split copy
  lastPath = p.Path;
}

void CheckAmorphousOrientationHolds(const std::string& name) {
  StartRun(name, Ion(10000.0, "Amorphous 2\nDose 1e8\nNumberOfImplants 20\n"));
  const double radius = std::sqrt(TheRun().sim.crystal->MeanRadius2());
  TheRun().sim.observeStep = WatchRotations;
  for (int n = 0; n < 20; ++n) {
    FollowRunIon(TheRun());
    AfterIon(TheRun());
  }
  Finish(rotationsSeen > 200 && closestRotations >= radius - 1e-9,
         std::to_string(rotationsSeen) + " re-orientations, two of them " +
             std::to_string(closestRotations) + " A apart on the path; mean atomic radius " +
             std::to_string(radius) + " A");
}

TEST(Trajectory, AnAmorphousOrientationHoldsForTheMeanAtomicRadius) {
  EXPECT_EXIT(CheckAmorphousOrientationHolds("amorphous_hold"), ::testing::ExitedWithCode(0), "");
}

void RunIntoGap(const std::string& name) {
  const std::string layers = runfixture::SiliconTarget() +
                             "XMin 0\nXMax 30\nNextLayer\n"
                             "XTal 2 6 0.00 0.00 0.00 15.0\nXTal 2 6 0.25 0.25 0.25 15.0\n"
                             "XMin 5000\nXMax 1e9\n";
  StartRun(name, layers + "Projectiles 1 0.0\nENERGY 10000\nTha 7\nPhi 22\nNumberOfImplants 5\n");
  for (int i = 0; i < 5; ++i) {
    FollowRunIon(TheRun());
    AfterIon(TheRun());
  }
  Finish(true, "");
}

TEST(Trajectory, DepthInAGapBetweenLayersEndsTheRun) {
  EXPECT_EXIT(RunIntoGap("gap"), ::testing::ExitedWithCode(405 & 0xFF),
              "MAIN: No layers found at \\(");
}

// An ion followed with a log of its reads of the tallies logs one damage test per step and one
// splitting test per projectile step; the log holds against the tallies it was made with, and a
// map amorphized everywhere or splitting depths moved deeper turn some decision around.
int stepsSeen = 0, projectileStepsSeen = 0;

void CountSteps(const Particle& p, const std::vector<Vector>&) {
  ++stepsSeen;
  if (p.Status == PROJECTILE) ++projectileStepsSeen;
}

void CheckEveryTallyReadIsLogged(const std::string& name) {
  StartRun(name, Ion(10000.0,
                     "RareEvent 2\nMaxDepth 300\nNumberOfImplants 6\nREThreshold 100000\n"
                     "LevelOfSimulation 2\nDose 1e15\n"));
  Run& run = TheRun();
  run.sim.observeStep = CountSteps;
  const Parameters& params = run.setup.params;
  bool splitSeen = false;
  for (int n = 0; n < 6; ++n) {
    stepsSeen = projectileStepsSeen = 0;
    TallyReads reads;
    FollowIon(run.sim, run.tallies, &reads);
    const std::string ion = "ion " + std::to_string(n) + ": ";
    if (static_cast<int>(reads.damage.size()) != stepsSeen ||
        static_cast<int>(reads.splits.size()) != projectileStepsSeen) {
      Finish(false, ion + std::to_string(reads.damage.size()) + " damage tests in " +
                        std::to_string(stepsSeen) + " steps, " +
                        std::to_string(reads.splits.size()) + " splitting tests in " +
                        std::to_string(projectileStepsSeen) + " projectile steps");
    }
    if (!reads.HoldFor(run.tallies, params)) Finish(false, ion + "its log fails its own tallies");
    auto amorphized = std::make_unique<Tallies>(run.tallies);
    for (float& cell : amorphized->damage.G.cells) {
      cell = static_cast<float>(run.tallies.damage.amorphizationDensity);
    }
    if (reads.HoldFor(*amorphized, params)) Finish(false, ion + "holds in an amorphized map");
    bool split = false;
    for (const TallyReads::SplitTest& test : reads.splits) split |= (test.outcome & 2) != 0;
    splitSeen |= split;
    if (split) {
      auto deeper = std::make_unique<Tallies>(run.tallies);
      for (Hist& h : deeper->histograms) {
        for (double& depth : h.splittingDepths) depth += 1000.0;
      }
      if (reads.HoldFor(*deeper, params)) Finish(false, ion + "holds with deeper splitting");
    }
    AfterIon(run);
  }
  Finish(splitSeen, "no depth split in 6 ions");
}

TEST(Trajectory, EveryReadOfTheTalliesIsLoggedAndChecked) {
  EXPECT_EXIT(CheckEveryTallyReadIsLogged("tally_reads"), ::testing::ExitedWithCode(0), "");
}

}  // namespace
