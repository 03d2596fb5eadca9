// The start of an ion and the rules of its trajectory in diamond silicon: atoms of a molecular
// ion, entry points, energy spread, the depth limit, layer boundaries and rare-event splitting.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <vector>

#include "engine/EngineRun.h"
#include "engine/Trajectory.h"
#include "results/Hist.h"
#include "species/Atom.h"

namespace {

using enginerun::TheRun;

using enginerun::DepthOf;
using enginerun::Finish;

bool IsIonState(int status) {
  return status == BACK_SCATTERED || status == IMPLANTED_ION || status == OUTSIDE_ION ||
         status == ION_NOT_FOLLOWED;
}

// The cascade list as the first step of the ion finds it, and the current layer at the second
// step (after the first step's layer change).
std::vector<Particle> startCascade;
int stepOfIon = 0;
int layerAtSecondStep = -1;

void WatchStart(const Particle&, const std::vector<Vector>&) {
  if (++stepOfIon == 1) {
    startCascade.clear();
    for (const Particle& p : TheRun().sim.cascade) startCascade.push_back(p);
  } else if (stepOfIon == 2) {
    layerAtSecondStep = TheRun().sim.target.layerIndex;
  }
}

// Starts ions only: a negative depth limit ends every particle at its first step.
void StartIon() {
  stepOfIon = 0;
  FollowRunIon(TheRun());
}

// A molecular ion puts one particle per listed atom on the cascade list, the last listed in
// front, with the energy shared in proportion to the masses.
void CheckMolecularIons(const std::string& name) {
  enginerun::StartRun(name, enginerun::BoronRun(39000.0, "Randomize 0\nNumberOfImplants 1\n"));
  TheRun().sim.observeStep = WatchStart;
  TheRun().setup.params.MaxDepth = -1e9;
  const double mB = TheRun().setup.AtomByNumber(1).W, mSi = TheRun().setup.AtomByNumber(2).W;
  struct Case {
    std::vector<int> listed;
    std::vector<int> followed;  // species in the order the cascade list holds them
  };
  const Case cases[] = {
      {{1}, {1}},
      {{1, 2}, {2, 1}},
      {{2, 1}, {1, 2}},
      {{1, 2, 2}, {2, 2, 1}},
  };
  std::ostringstream errors;
  for (const Case& c : cases) {
    std::fill(TheRun().setup.projectiles, TheRun().setup.projectiles + 10, 0);
    double M = 0.0;
    for (size_t i = 0; i < c.listed.size(); ++i) {
      TheRun().setup.projectiles[i] = c.listed[i];
      M += c.listed[i] == 1 ? mB : mSi;
    }
    StartIon();
    double sum = 0.0;
    bool ok = startCascade.size() == c.followed.size();
    for (size_t i = 0; ok && i < startCascade.size(); ++i) {
      const Particle& p = startCascade[i];
      const double share = 39000.0 * (c.followed[i] == 1 ? mB : mSi) / M;
      sum += p.Energy;
      ok = p.site.species == c.followed[i] && std::fabs(p.Energy - share) < 1e-9 * share &&
           p.Status == PROJECTILE && p.Weight == TheRun().setup.params.WEffective &&
           p.Abs == TheRun().setup.params.POS;
    }
    if (!ok || std::fabs(sum - 39000.0) > 1e-8) {
      errors << c.listed.size() << " atoms: " << startCascade.size() << " particles, ";
      for (const Particle& p : startCascade)
        errors << int(p.site.species) << ":" << p.Energy << " ";
      errors << "; ";
    }
  }
  Finish(errors.str().empty(), errors.str());
}

TEST(Cascade, MolecularIonsShareTheEnergyByMassLastAtomFirst) {
  EXPECT_EXIT(CheckMolecularIons("molecular"), ::testing::ExitedWithCode(0), "");
}

// Energy spread: 1000 ions per case. A uniform spread of width sigma (given directly or as a
// percentage of the energy) fills [E - sigma/2, E + sigma/2); a Gaussian one has mean E and
// standard deviation sigma.
void CheckEnergySpread(const std::string& name) {
  enginerun::StartRun(name, enginerun::BoronRun(1000.0, "NumberOfImplants 1\n"));
  TheRun().sim.observeStep = WatchStart;
  TheRun().setup.params.MaxDepth = -1e9;
  struct Case {
    int spread;
    double sigma, percentage;
    double low, high;  // bounds every energy must keep (low included, high excluded)
    double edge;       // the extremes must come within this of the bounds (0: no check)
    double sd;         // expected standard deviation (0: no check)
  };
  const Case cases[] = {
      {0, 10.0, 0.0, 1000.0, std::nextafter(1000.0, 2000.0), 0.0, 0.0},
      {1, 10.0, 0.0, 995.0, 1005.0, 0.5, 0.0},
      {1, 0.0, 3.0, 985.0, 1015.0, 1.5, 0.0},
      {2, 10.0, 0.0, 950.0, 1050.0, 0.0, 10.0},
      // sigma = E: about 16 % of the draws fall at or below zero and must be made again.
      {2, 0.0, 100.0, std::nextafter(0.0, 1.0), 1e9, 0.0, 0.0},
  };
  std::ostringstream errors;
  for (const Case& c : cases) {
    TheRun().setup.params.EnergySpread = c.spread;
    TheRun().setup.params.EnergySigma = c.sigma;
    TheRun().setup.params.EnergyPercentage = c.percentage;
    double low = 1e9, high = -1e9, sum = 0.0, sum2 = 0.0;
    const int n = 1000;
    for (int i = 0; i < n; ++i) {
      StartIon();
      const double e = startCascade.front().Energy;
      low = std::min(low, e);
      high = std::max(high, e);
      sum += e;
      sum2 += e * e;
    }
    const double mean = sum / n;
    const double sd = std::sqrt(std::max(0.0, sum2 / n - mean * mean));
    bool ok = low >= c.low && high < c.high;
    if (c.edge > 0.0) ok = ok && low < c.low + c.edge && high > c.high - c.edge;
    // Mean within 4 standard errors, deviation within 10 % (its standard error is 2.2 %).
    if (c.sd > 0.0)
      ok = ok && std::fabs(mean - 1000.0) < 4.0 * c.sd / std::sqrt(n) &&
           std::fabs(sd - c.sd) < 0.1 * c.sd;
    if (!ok) {
      errors << "spread " << c.spread << " sigma " << c.sigma << " %" << c.percentage << ": ["
             << low << ", " << high << "] mean " << mean << " sd " << sd << "; ";
    }
  }
  Finish(errors.str().empty(), errors.str());
}

TEST(Cascade, EnergySpreadStaysWithinItsBounds) {
  EXPECT_EXIT(CheckEnergySpread("energy_spread"), ::testing::ExitedWithCode(0), "");
}

// Entry points and directions: POS itself without Randomize; with it, a point of the surface one
// beam direction in front, uniform over PeriodA along y and PeriodB along z (target frame).
void CheckEntryPoints(const std::string& name) {
  enginerun::StartRun(name,
                      enginerun::BoronRun(1000.0,
                                          "WinA 30\nWinB 6\nImplantationArea 100\n"
                                          "Randomize 0\nPOS 1.5 2.0 -3.0\nNumberOfImplants 1\n"));
  TheRun().sim.observeStep = WatchStart;
  TheRun().setup.params.MaxDepth = -1e9;
  if (TheRun().setup.params.PeriodA != 10.0 || TheRun().setup.params.PeriodB != 6.0)
    Finish(false, "periods");
  std::ostringstream errors;
  // Tha 7, Phi 22 with the default axes (the third one along -z), no divergence.
  const double t = 7.0 * M_PI / 180.0, f = 22.0 * M_PI / 180.0;
  const Vector dir{std::cos(t), std::sin(t) * std::sin(f), -std::sin(t) * std::cos(f)};
  for (int i = 0; i < 20; ++i) {
    StartIon();
    const Particle& p = startCascade.front();
    if (!(p.Abs == (Vector{1.5, 2.0, -3.0})) || !(p.Org == p.Abs) || Norm(p.Dir - dir) > 1e-12) {
      errors << "Randomize 0 entered elsewhere or along " << p.Dir << "; ";
      break;
    }
  }
  TheRun().setup.params.Randomize = 1;
  double lowY = 1e9, highY = -1e9, lowZ = 1e9, highZ = -1e9;
  for (int i = 0; i < 400; ++i) {
    StartIon();
    const Particle& p = startCascade.front();
    const Vector surface = TheRun().setup.axes.Apply(p.Org + TheRun().sim.beamDirection);
    if (std::fabs(surface.x) > 1e-12 || !(p.Abs == p.Org)) {
      errors << "entry not one beam direction in front of the surface; ";
      break;
    }
    lowY = std::min(lowY, surface.y);
    highY = std::max(highY, surface.y);
    lowZ = std::min(lowZ, surface.z);
    highZ = std::max(highZ, surface.z);
  }
  // 400 uniform draws: the extremes lie within 2 % of the ends (a miss has odds 0.98^400).
  if (!(lowY >= 0.0 && lowY < 0.2 && highY < 10.0 && highY > 9.8 && lowZ >= 0.0 && lowZ < 0.12 &&
        highZ < 6.0 && highZ > 5.88)) {
    errors << "y in [" << lowY << ", " << highY << "], z in [" << lowZ << ", " << highZ << "]; ";
  }
  Finish(errors.str().empty(), errors.str());
}

TEST(Cascade, EntryPointsArePosOrRandomOverThePeriods) {
  EXPECT_EXIT(CheckEntryPoints("entry_points"), ::testing::ExitedWithCode(0), "");
}

// Every particle, ion or recoil, that starts a step deeper than MaxDepth ends there as
// ION NOT FOLLOWED; none ends much deeper.
void CheckMaxDepth(const std::string& name) {
  enginerun::StartRun(name, enginerun::BoronRun(10000.0,
                                                "LevelOfSimulation 2\nMaxDepth 40\n"
                                                "NumberOfImplants 20\nREThreshold 100000\n"));
  int ionsCut = 0, recoilsCut = 0;
  std::ostringstream errors;
  for (int i = 0; i < 20; ++i) {
    FollowRunIon(TheRun());
    for (const Particle& p : TheRun().sim.finished) {
      const double depth = DepthOf(p);
      if (p.Status == ION_NOT_FOLLOWED) {
        (p.site.species == 1 ? ionsCut : recoilsCut) += 1;
        if (!(depth > 40.0)) errors << "cut at " << depth << "; ";
      } else if (depth > 50.0 || p.Status == NOT_FOLLOWED) {
        errors << "status " << p.Status << " at " << depth << "; ";
      }
    }
  }
  Finish(errors.str().empty() && ionsCut > 10 && recoilsCut > 0,
         errors.str() + " ions cut " + std::to_string(ionsCut) + ", recoils cut " +
             std::to_string(recoilsCut));
}

TEST(Cascade, MaxDepthEndsEveryParticleBeyondIt) {
  EXPECT_EXIT(CheckMaxDepth("max_depth"), ::testing::ExitedWithCode(0), "");
}

// Two silicon layers touching at 30 Å. A step that starts exactly on the boundary keeps the
// current layer; one rounding step beyond it changes to the layer behind.
void CheckLayerBoundaries(const std::string& name) {
  const std::string layers = runfixture::SiliconTarget() +
                             "XMin 0\nXMax 30\nNextLayer\n"
                             "XTal 2 6 0.00 0.00 0.00 15.0\nXTal 2 6 0.25 0.25 0.25 15.0\n"
                             "XMin 30\nXMax 1e9\n";
  enginerun::StartRun(name, layers +
                                "Projectiles 1 0.0\nENERGY 500\nTha 7\nPhi 22\n"
                                "Randomize 0\nLevelOfSimulation 1\nNumberOfImplants 1\n");
  TheRun().sim.observeStep = WatchStart;
  struct Case {
    int current;
    double depth;
    int expected;
  };
  const double up = std::nextafter(30.0, 100.0), down = std::nextafter(30.0, 0.0);
  const Case cases[] = {{0, 30.0, 0}, {1, 30.0, 1}, {0, up, 1},  {1, down, 0},
                        {0, 29.0, 0}, {1, 31.0, 1}, {1, 10.0, 0}};
  std::ostringstream errors;
  for (const Case& c : cases) {
    MakeLayerCurrent(TheRun().sim, c.current);
    TheRun().setup.params.POS = c.depth * TheRun().setup.axes.row[0];
    layerAtSecondStep = -1;
    StartIon();
    if (layerAtSecondStep != c.expected) {
      errors << "from layer " << c.current << " at " << c.depth - 30.0 << ": layer "
             << layerAtSecondStep << "; ";
    }
  }
  Finish(errors.str().empty(), errors.str());
}

TEST(Cascade, ALayerChangesOnlyStrictlyBeyondItsBounds) {
  EXPECT_EXIT(CheckLayerBoundaries("layer_bounds"), ::testing::ExitedWithCode(0), "");
}

// Rare-event splitting: the copies of an ion carry weights that add up to the ion's weight,
// and each copy's weight is the ion's weight halved once per split counted on it, so no copy
// split twice at one level.
void CheckSplitting(const std::string& name, int rareEvent, int reType, double pE) {
  std::ostringstream extra;
  extra << "LevelOfSimulation 1\nRareEvent " << rareEvent << "\nREType " << reType << "\npE " << pE
        << "\npX 0.5\nMaxDepth 1500\nNumberOfImplants 30\nREThreshold 4\nREInterval 2\n";
  enginerun::StartRun(name, enginerun::BoronRun(10000.0, extra.str()));
  const int N = TheRun().tallies.histograms[1].Levels();
  const double w = TheRun().setup.params.WEffective;
  long copies = 0, energySplit = 0;
  std::ostringstream errors;
  for (int i = 0; i < 30 && errors.str().empty(); ++i) {
    FollowRunIon(TheRun());
    double sum = 0.0;
    for (const Particle& p : TheRun().sim.finished) {
      if (!IsIonState(p.Status)) continue;
      ++copies;
      if (p.EnergySplits < 0) ++energySplit;
      sum += p.Weight;
      const int splits = p.DepthSplits - p.EnergySplits;
      if (p.DepthSplits > N || -p.EnergySplits > N || p.Weight != std::ldexp(w, -splits)) {
        errors << "ion " << i << ": weight " << p.Weight / w << " after " << p.DepthSplits
               << " depth and " << -p.EnergySplits << " energy splits; ";
      }
    }
    if (std::fabs(sum - w) > 1e-12 * w) errors << "ion " << i << ": weights sum to " << sum / w;
    AfterIon(TheRun());
  }
  const bool split = copies > 60 && (pE == 0.0 || energySplit > 0);
  Finish(errors.str().empty() && split, errors.str() + " levels " + std::to_string(N) +
                                            ", copies " + std::to_string(copies) +
                                            ", energy-split " + std::to_string(energySplit));
}

TEST(Cascade, SplitCopiesShareTheWeightOfTheirIon) {
  struct Case {
    int rareEvent, reType;
    double pE;
  };
  const Case cases[] = {{1, 0, 0.5}, {2, 1, 0.1}, {3, 0, 0.0}, {4, 1, 0.0}};
  for (const Case& c : cases) {
    const std::string name = "split_" + std::to_string(c.rareEvent);
    EXPECT_EXIT(CheckSplitting(name, c.rareEvent, c.reType, c.pE), ::testing::ExitedWithCode(0), "")
        << "RareEvent " << c.rareEvent;
  }
}

}  // namespace
