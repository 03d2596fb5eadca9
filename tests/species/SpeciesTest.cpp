/*
 * Tests atoms, particles and thermal vibrations. Atoms parse and check their symbols, are
 * validated by AtomProblem, looked up by number and listed. Particles start from fixed defaults
 * and map status codes to texts. ThermalSetUp fills one array: a rising table of quantiles, then
 * one amplitude per atom number at kThermalTableSize + n, also copied into the atom's TAmp.
 * ThermalDisplacement, ThermalShiftPerIon and ThermalMaxShift read that array, so each thermal
 * test calls ThermalSetUp (or fills the array by hand) before drawing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>
#include <string>

#include "species/Atom.h"
#include "species/Particle.h"
#include "species/Thermal.h"

namespace {

// An upper-case first letter and an optional lower-case second are kept and the rest cut off
// ("Sil" stores "Si"); a rejected text leaves the default symbol "H".
TEST(AtomTest, SymbolRules) {
  struct Case {
    const char* text;
    bool accepted;
    char stored[3];
  };
  const Case cases[] = {
      {"B", true, {'B', 0, 0}}, {"Si", true, {'S', 'i', 0}}, {"Sil", true, {'S', 'i', 0}},
      {"si", false, {}},        {"1H", false, {}},           {"", false, {}},
      {"[B", false, {}},
  };
  for (const Case& c : cases) {
    Atom atom;
    EXPECT_EQ(atom.SetSymbol(c.text), c.accepted) << c.text;
    if (c.accepted) {
      // Comparing all three bytes also checks the padding: after "B" both following bytes must be
      // zero.
      EXPECT_EQ(std::memcmp(atom.Symbol, c.stored, 3), 0) << c.text;
    } else {
      EXPECT_STREQ(atom.Symbol, "H") << c.text;  // unchanged
    }
  }
}

TEST(AtomTest, ParameterFileChecks) {
  struct Case {
    const char* symbol;
    int z;
    double w;
    bool valid;
  };
  const Case cases[] = {
      {"No", 102, 259.0, true}, {"Xx", 103, 1.0, false}, {"H", 0, 1.0, false},
      {"B", 5, 0.0, false},     {"B", 5, -1.0, false},   {"b", 5, 11.0, false},
  };
  for (const Case& c : cases) {
    // AtomProblem returns an empty text for a valid atom and a message otherwise: Z 102 passes,
    // 103 and 0 fail, as do a weight of zero or below and a lower-case symbol.
    EXPECT_EQ(*AtomProblem(c.symbol, c.z, c.w) == '\0', c.valid)
        << c.symbol << " " << c.z << " " << c.w;
  }
}

TEST(AtomTest, ListingAndNumbers) {
  List<Atom> atoms;
  atoms.Add(Atom("B", 11.0, 5, 1250.0));
  atoms.Add(Atom("Si", 28.086, 14, 645.0));
  EXPECT_EQ(AtomByNumber(atoms, 2).Z, 14);
  EXPECT_STREQ(AtomByNumber(atoms, 1).Name(), "B");

  std::ostringstream os;
  PrintAtomList(os, atoms);
  // Atoms that have not been set up print a TAmp of 0.
  EXPECT_EQ(os.str(),
            "\n"
            "[B]\tW =        11 amu, Z =   5, TDebye =  1250 K, TAmp =          0 A\n"
            "[Si]\tW =    28.086 amu, Z =  14, TDebye =   645 K, TAmp =          0 A\n"
            "\n");
}

TEST(ParticleTest, DefaultsAndStatusTexts) {
  const Particle p;
  EXPECT_EQ(p.Status, LATTICE_ATOM);
  EXPECT_EQ(p.Weight, 1.0);
  EXPECT_EQ(p.Ghi, 0.1);
  EXPECT_EQ(p.Dir, UnitX);
  EXPECT_EQ(p.site.fraction, 1.0);
  EXPECT_EQ(p.site.species, 0);

  // Status codes 0 to 12 index these texts; the two pinned constants keep the numbering from
  // shifting.
  const char* const texts[13] = {
      "LATTICE ATOM", "PROJECTILE",     "VACANCY",       "INTERSTITIAL", "SECONDARY_PROJ",
      "SPUTTERED",    "BACK SCATTERED", "IMPLANTED ION", "OUTSIDE ION",  "ION NOT FOLLOWED",
      "NOT FOLLOWED", "OUTSIDE ATOM",   "PHONON EXCITED"};
  for (int s = 0; s < 13; ++s) EXPECT_STREQ(StatusText(s), texts[s]);
  EXPECT_EQ(BACK_SCATTERED, 6);
  EXPECT_EQ(PHONON_EXCITED, 12);

  // Only the species (in brackets) and the position are printed; the other arguments do not
  // appear.
  const LatticeSite site(3, 1, {0.5, 0.0, -1.0}, 4, 0.25);
  EXPECT_EQ(site.species, 3);
  std::ostringstream os;
  PrintLatticeSite(os, site);
  EXPECT_EQ(os.str(), "[3]\tR   (       0.5,         0,        -1 )\n");
}

TEST(ThermalTest, AmplitudesAndTable) {
  double thermal[kThermalTableEntries] = {};
  struct Case {
    double theta, mass, temperature, amplitude;
  };
  // A temperature of 0 still gives a nonzero amplitude, while -1 gives 0 and turns vibrations off.
  const Case cases[] = {
      {645.0, 28.086, 300.0, 0.0647736}, {645.0, 28.086, 1000.0, 0.112241},
      {645.0, 28.086, 0.0, 0.0448144},   {1250.0, 11.0, 300.0, 0.0599964},
      {645.0, 28.086, -1.0, 0.0},
  };
  for (const Case& c : cases) {
    List<Atom> atoms;
    // Atom 1 has a Debye temperature of 0, so its preset TAmp of 0.5 must survive every set-up.
    atoms.Add(Atom("B", 11.0, 5, 0.0));  // no Debye temperature: left alone
    atoms.Add(Atom("Si", c.mass, 14, c.theta));
    atoms.GoTo(1).TAmp = 0.5;
    ThermalSetUp(thermal, atoms, c.temperature);
    EXPECT_NEAR(atoms.GoTo(2).TAmp, c.amplitude, 5e-7) << c.theta << " K at " << c.temperature;
    // The amplitude of atom n is stored at thermal[kThermalTableSize + n], here n = 2.
    EXPECT_EQ(thermal[kThermalTableSize + 2], atoms.GoTo(2).TAmp);
    EXPECT_EQ(atoms.GoTo(1).TAmp, 0.5);
  }
  // The quantile part does not depend on the atoms: it starts at 0 and rises strictly from index 1
  // on.
  EXPECT_EQ(thermal[0], 0.0);
  EXPECT_NEAR(thermal[1], 0.00060990, 5e-8);
  EXPECT_NEAR(thermal[1024], 0.673997, 5e-7);
  EXPECT_NEAR(thermal[2047], 3.377422, 5e-7);
  for (int i = 2; i < kThermalTableSize; ++i) ASSERT_GT(thermal[i], thermal[i - 1]);
}

TEST(ThermalTest, Displacement) {
  double thermal[kThermalTableEntries] = {};
  List<Atom> atoms;
  atoms.Add(Atom("Si", 28.086, 14, 645.0));
  RandomGenerator generator;

  // With the amplitude at 0 the displacement leaves the site position untouched.
  ThermalSetUp(thermal, atoms, -1.0);  // vibrations off: nothing moves
  Particle p;
  p.site.position = {1.0, 2.0, 3.0};
  ThermalDisplacement(thermal, p, 1, generator);
  EXPECT_EQ(p.site.position, (Vector{1.0, 2.0, 3.0}));

  ThermalSetUp(thermal, atoms, 300.0);
  const double amplitude = atoms.Front().TAmp;
  double sumSquares = 0.0;
  const int kDraws = 20000;
  for (int i = 0; i < kDraws; ++i) {
    Particle q;
    q.Abs = {4.0, 5.0, 6.0};
    ThermalDisplacement(thermal, q, 1, generator);
    EXPECT_EQ(q.Abs, (Vector{4.0, 5.0, 6.0}));  // only the site position moves
    // No component can exceed the amplitude times the largest quantile, thermal[2047].
    ASSERT_LE(std::fabs(q.site.position.x), amplitude * thermal[2047]);
    sumSquares += Dot(q.site.position, q.site.position);
  }
  // Each component is Gaussian with standard deviation `amplitude`.
  EXPECT_NEAR(std::sqrt(sumSquares / (3.0 * kDraws)), amplitude, 0.02 * amplitude);
}

// The bound takes the largest amplitude wherever it sits among atoms 1..10, ignores the atoms
// with no amplitude (NaN) and the atoms that do not vibrate (0), and the largest quantile of
// either sign.
TEST(ThermalTest, MaxShiftTakesTheLargestAmplitudeOfEveryAtom) {
  double thermal[kThermalTableEntries] = {};
  // This ramp gives thermal[1] = 0.001·(1 − 1024) = −1.023 and thermal[2047] = 1.023, so the bound
  // must use the magnitude of a negative quantile.
  for (int i = 1; i < kThermalTableSize; ++i) thermal[i] = 0.001 * (i - 1024);
  const double quantile = std::fabs(thermal[1]);  // −1.023, larger than thermal[2047]
  const double nan = std::nan("");
  for (int largest = 1; largest <= 10; ++largest) {
    SCOPED_TRACE("largest amplitude at atom " + std::to_string(largest));
    for (int n = 1; n <= 10; ++n) {
      const double others[3] = {0.05, nan, 0.0};
      // The other atoms cycle through 0.05, NaN and 0 by n % 3. For example, with 0.2 as the
      // largest amplitude the bound is √3 · 1.023 · 0.2 ≈ 0.354.
      thermal[kThermalTableSize + n] = n == largest ? 0.2 : others[n % 3];
    }
    EXPECT_EQ(ThermalMaxShift(thermal), 1.7320508075688772 * quantile * 0.2);
  }
  // With no atom holding an amplitude the bound is 0.
  for (int n = 1; n <= 10; ++n) thermal[kThermalTableSize + n] = nan;
  EXPECT_EQ(ThermalMaxShift(thermal), 0.0);
}

// The per-ion draw gives each component the same distribution (a symmetric pick of the same
// quantiles) and stays within the bound the sparse partner search relies on.
TEST(ThermalTest, PerIonDisplacement) {
  double thermal[kThermalTableEntries] = {};
  List<Atom> atoms;
  atoms.Add(Atom("Si", 28.086, 14, 645.0));
  atoms.Add(Atom("B", 11.0, 5, 1250.0));
  ThermalSetUp(thermal, atoms, 300.0);
  const double bound = ThermalMaxShift(thermal);
  // The bound is √3 times the largest quantile times the larger amplitude of the two atoms.
  EXPECT_DOUBLE_EQ(
      bound, std::sqrt(3.0) * thermal[2047] * std::max(atoms.GoTo(1).TAmp, atoms.GoTo(2).TAmp));
  RandomGenerator generator;
  generator.SeedIon(4321, 8765, 17);
  for (int atom : {1, 2}) {
    const double amplitude = atoms.GoTo(atom).TAmp;
    const int kDraws = 20000;
    double sum[3] = {}, sumSquares[3] = {};
    for (int i = 0; i < kDraws; ++i) {
      Vector x = NullVector;
      ThermalShiftPerIon(thermal, x, atom, generator);
      // Each component is at most quantile × amplitude, so the length stays within √3 times that.
      ASSERT_LE(Norm(x), bound);
      const double c[3] = {x.x, x.y, x.z};
      for (int k = 0; k < 3; ++k) {
        sum[k] += c[k];
        sumSquares[k] += c[k] * c[k];
      }
    }
    // One standard error is amplitude/√20000 ≈ 0.0071·amplitude, so the mean may stray by about
    // 0.028·amplitude.
    for (int k = 0; k < 3; ++k) {
      // Mean 0 within 4 standard errors; standard deviation `amplitude` within 2 %.
      EXPECT_NEAR(sum[k] / kDraws, 0.0, 4.0 * amplitude / std::sqrt(kDraws)) << atom << " " << k;
      EXPECT_NEAR(std::sqrt(sumSquares[k] / kDraws), amplitude, 0.02 * amplitude)
          << atom << " " << k;
    }
  }
}

}  // namespace
