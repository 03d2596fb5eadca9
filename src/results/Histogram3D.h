// End points of the ions of one projectile species in the target frame, turned at the end of an
// implant set into a 50 x 50 x 50 concentration map and a list of coordinates.
#pragma once

#include <vector>

inline constexpr int kGrid3D = 50;

struct Record3D {
  double x, y, z;  // target frame, Å (x is the depth)
  double weight;
  double path;  // Å
};

struct Histogram3D {
  std::vector<Record3D> records;
  std::vector<double> grid;  // [ix][iy][iz], iz fastest; filled by Write

  void AddRecord(double x, double y, double z, double weight, double path) {
    records.push_back({x, y, z, weight, path});
  }
  void Clear() { records.clear(); }
  // Builds the concentration map (at/cm³) for `dose` (at/cm²) over the window `area` (Å²) and
  // writes "Ion.<species>.histo3D.bin" and, with `text` set, "Ion.<species>.histo3D.dat".
  // Exit 403 when the records carry no positive weight.
  void Write(int species, double dose, double area, int text);
  // Writes "Ion.<species>.coordinates.dat"; nothing when the file cannot be created.
  void WriteCoordinates(int species, double dose) const;
};

// One 3D histogram per atom number (slot 0 unused).
extern Histogram3D Histograms3D[11];
