/*
 * Writes the layer and implant-set listings used by the parameter echo and the verbose layer
 * set-up. PrintLayer prints the layer header and then calls PrintBasisSite for each basis site,
 * which names the centring through LatticeTypeName. All output goes to the caller's stream in its
 * current number notation.
 */
#include "config/Parameters.h"

#include <ostream>

const char* LatticeTypeName(int type) {
  static const char* const kNames[6] = {"PRIMITIVE",      "BODY CENTERED",  "A END CENTERED",
                                        "B END CENTERED", "C END CENTERED", "FACE CENTERED"};
  // The type is 1-based: 6 reads kNames[5], "FACE CENTERED". Anything outside 1..6 gives "UNKNOWN"
  // instead of reading past the table.
  if (type < 1 || type > 6) return "UNKNOWN";
  return kNames[type - 1];
}

void PrintBasisSite(std::ostream& os, const BasisSite& site) {
  os << "    Atom " << site.speciesA;
  // A fraction other than 1.0 marks a mixed site. For example, 0.25 prints "(25%)/speciesB (75%)"
  // and appends energyB after energyA.
  if (site.fraction != 1.0) {
    os << " (" << site.fraction * 100.0 << "%)/" << site.speciesB << " ("
       << (1.0 - site.fraction) * 100.0 << "%) : ";
  } else {
    os << " : ";
  }
  os << LatticeTypeName(site.type) << site.position << " " << site.energyA;
  if (site.fraction != 1.0) os << "/" << site.energyB;
  os << " eV\n";
}

void PrintLayer(std::ostream& os, const Layer& layer) {
  static const char* const kKinds[3] = {"CRISTALLINE layer", "POLYCRISTALLINE layer",
                                        "AMORPHOUS layer"};
  const char* kind =
      (layer.Amorphous >= 0 && layer.Amorphous <= 2) ? kKinds[layer.Amorphous] : "UNKNOWN layer";
  os << "\n==> " << kind << " ( " << layer.XMin << " to " << layer.XMax << " ) A"
     << "\n";
  os << "    LatticeParameter " << layer.LatticeParameter << " A"
     << "\n";
  os << "    Angles           " << layer.Angles << "\n";
  os << "    EDTFile          ' " << layer.EDTFile << "'"
     << (layer.EDTCreate ? " (new)\n" : " (old)\n");
  os << "\n";
  for (const BasisSite& s : layer.Basis) PrintBasisSite(os, s);
  os << "\n";
}

void PrintImplantSet(std::ostream& os, const ImplantSet& set) {
  // A non-zero first entry means a projectile list was given, and all ten entries are printed,
  // zeros included. Otherwise only DefaultAtom is shown.
  if (set.Projectiles[0] != 0) {
    os << "Implanted atoms ";
    for (int i = 0; i < 9; ++i) os << set.Projectiles[i] << ", ";
    os << set.Projectiles[9];
  } else {
    os << "Implanted atom = " << set.DefaultAtom;
  }
  os << "\n";
  os << "Energy         = " << set.ENERGY << " eV\n";
  if (set.Miller != 0) {
    os << "DIR            = " << set.DIR;
  } else {
    os << "Tha, Phi       = " << set.Tha << ", " << set.Phi;
  }
  os << "\t";
  os << "Divergency     = " << set.Divergence << "\n";
  os << "Implants       = " << set.NumberOfImplants << "\t\t";
  os << "Dose           = " << set.Dose << "at/cm^2\n";
  os << "DoseSplitting  ";
  if (set.DoseSplitting != 0) {
    os << "On\n";
    os << "DoseDistribution = ";
    for (double dose : set.DoseDistribution) {
      // Zero steps are skipped and a closing 0.0 is written, so the list ends with 0.0 as the
      // reader's lists do.
      if (dose != 0.0) os << dose << ",";
    }
    os << "0.0\n";
  } else {
    os << "Off\n";
  }
  os << "Temperature    = " << set.Temperature << "\t\t";
  os << "Rare Event     = " << set.RareEvent << "\n";
  os << "RS0            = ";
  // Every RS0 entry is printed, zeros included, followed by the closing 0.0.
  for (double rs0 : set.RS0) os << rs0 << ",";
  os << "0.0\n";
  os << "\n";
}
