/*
 * Builds, validates, prints and looks up atom species held in a List. The checks of AtomProblem
 * match the constructor's assertions, so any atom that passes them can be built.
 */
#include "species/Atom.h"

#include <cassert>
#include <iomanip>
#include <ostream>

Atom::Atom(std::string_view symbol, double w, int z, double tDebye) : Z(z), W(w), TDebye(tDebye) {
  assert(w > 0.0 && z > 0 && z < 103 && "WC>0.0 && ZC>0 && ZC<103");
  // The result is checked only by the assert below.
  [[maybe_unused]] const bool ok = SetSymbol(symbol);
  assert(ok && "TC[0]>='A' && TC[0]<='Z'");
}

bool Atom::SetSymbol(std::string_view text) {
  if (text.empty() || text[0] < 'A' || text[0] > 'Z') return false;
  Symbol[0] = text[0];
  // A one-letter symbol leaves a terminator in the second place; the second character itself is
  // not checked.
  Symbol[1] = text.size() > 1 ? text[1] : '\0';
  Symbol[2] = '\0';
  return true;
}

const char* Atom::Name() const {
  return Symbol;  // SetSymbol keeps the third character a terminator
}

const char* AtomProblem(std::string_view symbol, int z, double w) {
  if (symbol.empty() || symbol[0] < 'A' || symbol[0] > 'Z')
    return "the symbol must start with an upper-case letter";
  if (z < 1 || z > 102) return "Z must lie between 1 and 102";
  if (!(w > 0.0)) return "the mass must be positive";
  // The checks run in order, so only the first problem is reported; the negated mass test also
  // rejects NaN.
  return "";
}

void PrintAtom(std::ostream& os, const Atom& atom) {
  os << "[" << atom.Symbol << "]\tW =" << std::setw(10) << atom.W << " amu, Z =" << std::setw(4)
     << atom.Z << ", TDebye = " << std::setw(5) << atom.TDebye << " K, TAmp = " << std::setw(10)
     << atom.TAmp << " A"
     << "\n";
}

void PrintAtomList(std::ostream& os, const List<Atom>& atoms) {
  os << "\n";
  for (const Atom& a : atoms) PrintAtom(os, a);
  os << "\n";
}

const Atom& AtomByNumber(const List<Atom>& atoms, int n) {
  assert(n >= 1 && n <= atoms.NumberOfElements());
  auto it = atoms.begin();
  // A linear walk: atom n is reached after n - 1 steps.
  for (int i = 1; i < n; ++i) ++it;
  return *it;
}

int DistinctAtoms(const int* list, int out[kMaxAtoms]) {
  int count = 0;
  for (int i = 0; i < kMaxAtoms && list[i] != 0; ++i) {
    bool seen = false;
    for (int j = 0; j < count; ++j) seen |= out[j] == list[i];
    // Worked: {5, 9, 9, 0} gives {5, 9} and returns 2.
    if (!seen) out[count++] = list[i];
  }
  return count;
}
