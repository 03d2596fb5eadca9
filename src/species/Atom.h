// Atom species of the run. An atom number is the 1-based position of a species in the atom
// list (at most 10 species); 0 means none.
#pragma once

#include <iosfwd>
#include <string_view>

#include "base/List.h"

inline constexpr int kMaxAtoms = 10;

struct Atom {
  char Symbol[3] = {'H', 0, 0};
  int Z = 1;
  double W = 1.0;       // mass, amu
  double TAmp = 0.0;    // thermal vibration amplitude, Å
  double TDebye = 0.0;  // Debye temperature, K

  Atom() = default;
  // Requires W > 0 and 0 < Z < 103 and a symbol starting with an upper-case letter.
  Atom(std::string_view symbol, double w, int z, double tDebye);

  // Copies the first two characters; the first must be 'A'..'Z'. Returns false otherwise.
  bool SetSymbol(std::string_view text);
  // The symbol as a zero-terminated text.
  const char* Name() const;
};

// Checks an atom as read from a parameter file; returns an empty text when it is valid,
// otherwise the reason it cannot be used.
const char* AtomProblem(std::string_view symbol, int z, double w);

// "[Si]\tW =    28.086 amu, Z =  14, TDebye =   645 K, TAmp = 0.0647736 A\n"
void PrintAtom(std::ostream& os, const Atom& atom);
// A line end, one line per atom, another line end.
void PrintAtomList(std::ostream& os, const List<Atom>& atoms);

// The distinct atom numbers of a projectile list, in the order of their first appearance: the
// entries of `list` up to the first 0 (at most kMaxAtoms). A molecular ion such as BF2 names
// one atom twice; its profile, files and plots exist once. Returns their number.
int DistinctAtoms(const int* list, int out[kMaxAtoms]);

// Record of atom number n (1-based) of `atoms`. Atom numbers are validated when the parameters
// are read.
const Atom& AtomByNumber(const List<Atom>& atoms, int n);
