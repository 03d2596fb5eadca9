// End points of the ions of one projectile species in the target frame, turned at the end of an
// implant set into a 50 x 50 x 50 concentration map and a list of coordinates.
#pragma once

#include <string>
#include <vector>

inline constexpr int kGrid3D = 50;

struct Record3D {
  double x, y, z;  // target frame, Å (x is the depth)
  double weight;
  double path;  // Å
};

// Lateral replication of the ions over the implantation window: the simulated area of
// periodY x periodZ is repeated so that one ion stands for itself and its periodic images whose
// entry points lie inside the window of winY x winZ (target frame, centred on 0).
struct LateralWindow {
  double winY = 0.0, winZ = 0.0;
  double periodY = 0.0, periodZ = 0.0;
};

struct Histogram3D {
  // One entry per finished ion: its end point, and its entry point (y0, z0, target frame) when
  // it stands for its images; the images are generated when the results are written, so memory
  // grows by one entry per ion whatever the window.
  struct Ion {
    Record3D end;
    double y0, z0;
    bool images;
  };
  std::vector<Ion> ions;
  LateralWindow window;
  std::vector<double> grid;  // [ix][iy][iz], iz fastest; filled by Write

  // A record that stands only for itself.
  void AddRecord(double x, double y, double z, double weight, double path) {
    ions.push_back({{x, y, z, weight, path}, 0.0, 0.0, false});
  }
  // An ion that ended at (x, y, z) after entering at lateral (y0, z0): it stands for every
  // periodic image whose entry point lies inside the window, each recorded at the end point
  // shifted by the image's offset with the ion's full weight.
  void AddIon(double x, double y, double z, double y0, double z0, double weight, double path) {
    ions.push_back({{x, y, z, weight, path}, y0, z0, true});
  }
  // Forgets the ions and sets the window of the next implant set.
  void Clear(const LateralWindow& w = {}) {
    ions.clear();
    window = w;
  }
  // Calls f(record) for every record: the plain ones and every image of the ions, in the order
  // they were added (images of one ion with the y offset outer, the z offset inner).
  template <typename F>
  void ForEachRecord(F&& f) const;
  // Number of records, images counted.
  long RecordCount() const;
  // Builds the concentration map (at/cm³) for `dose` (at/cm²) over the window `area` (Å²) and
  // writes "Ion.<species>.histo3D.bin" and, with `text` set, "Ion.<species>.histo3D.dat".
  // Exit 403 when the records carry no positive weight.
  void Write(const std::string& folder, int species, double dose, double area, int text);
  // Writes "Ion.<species>.coordinates.dat"; nothing when the file cannot be created.
  void WriteCoordinates(const std::string& folder, int species, double dose) const;
};

template <typename F>
void Histogram3D::ForEachRecord(F&& f) const {
  const LateralWindow& w = window;
  for (const Ion& ion : ions) {
    if (!ion.images) {
      f(ion.end);
      continue;
    }
    // Offsets of -10.5 to +9.5 periods; an image counts when its entry point lies inside the
    // window (bounds included).
    for (int i = 0; i <= 20; ++i) {
      const double dy = -21.0 * w.periodY / 2.0 + i * w.periodY;
      if (ion.y0 + dy < -w.winY / 2.0 || ion.y0 + dy > w.winY / 2.0) continue;
      for (int j = 0; j <= 20; ++j) {
        const double dz = -21.0 * w.periodZ / 2.0 + j * w.periodZ;
        if (ion.z0 + dz < -w.winZ / 2.0 || ion.z0 + dz > w.winZ / 2.0) continue;
        f(Record3D{ion.end.x, ion.end.y + dy, ion.end.z + dz, ion.end.weight, ion.end.path});
      }
    }
  }
}
