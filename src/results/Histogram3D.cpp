/*
 * Turns the end points of one species into a concentration map on a 50 x 50 x 50 grid and into a
 * list of coordinates. Both outputs walk the records through ForEachRecord, so every ion that
 * stands for images is expanded again on each pass, and RecordCount walks them once more. Write
 * first finds the extremes, then bins the weights and scales them to at/cm³. It always writes a
 * little-endian binary map, and a text map as well when asked.
 */
#include "results/Histogram3D.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/AtomicFile.h"
#include "base/Error.h"
#include "config/Parameters.h"

namespace {

std::string IonFileName(const std::string& folder, int species, const char* what) {
  char tail[64];
  std::snprintf(tail, sizeof tail, "/Ion.%02d.%s", species, what);
  return folder + tail;
}

// Cell width of an extent split into 50 cells. An extent of 0 (every record on one plane) gets
// cells of 1 Å so that the records still have a cell and a finite volume.
double CellWidth(double extent) {
  return extent > 0.0 ? extent / kGrid3D : 1.0;
}

// Cell of `offset` from the lower bound: records on the upper bound go into the last cell.
int CellOf(double offset, double width) {
  const double q = offset / width;
  // A negative or NaN quotient goes to cell 0. An offset equal to the extent gives q = 50 and is
  // kept in cell 49.
  if (!(q >= 0.0)) return 0;
  return q >= kGrid3D - 1 ? kGrid3D - 1 : static_cast<int>(q);
}

// The bytes are reversed on big-endian hosts, so the file holds little-endian values on any host.
template <typename T>
void AppendLittleEndian(std::string& out, T value) {
  unsigned char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  if constexpr (std::endian::native == std::endian::big) std::reverse(bytes, bytes + sizeof(T));
  out.append(reinterpret_cast<const char*>(bytes), sizeof(T));
}

}  // namespace

long Histogram3D::RecordCount() const {
  long count = 0;
  ForEachRecord([&](const Record3D&) { ++count; });
  return count;
}

void Histogram3D::Write(const std::string& folder, int species, double dose, double area,
                        int text) {
  grid.assign(static_cast<std::size_t>(kGrid3D) * kGrid3D * kGrid3D, 0.0);

  // The extremes start at 0, so the x range is always [0, largestX] and the y and z ranges always
  // include 0.
  double largestX = 0.0, largestY = 0.0, smallestY = 0.0, largestZ = 0.0, smallestZ = 0.0;
  ForEachRecord([&](const Record3D& r) {
    largestX = std::max(largestX, r.x);
    largestY = std::max(largestY, r.y);
    smallestY = std::min(smallestY, r.y);
    largestZ = std::max(largestZ, r.z);
    smallestZ = std::min(smallestZ, r.z);
  });
  const double dx = CellWidth(largestX);
  const double dy = CellWidth(largestY - smallestY);
  const double dz = CellWidth(largestZ - smallestZ);

  double total = 0.0, outside = 0.0;
  ForEachRecord([&](const Record3D& r) {
    if (r.x < 0.0) {
      outside += r.weight;
    } else {
      const int ix = CellOf(r.x, dx);
      // The y and z values are measured from their smallest value, so the lowest record lies in
      // cell 0. Records at negative x were counted in the total but left out of the map.
      const int iy = CellOf(r.y - smallestY, dy);
      const int iz = CellOf(r.z - smallestZ, dz);
      grid[(static_cast<std::size_t>(ix) * kGrid3D + iy) * kGrid3D + iz] += r.weight;
    }
    total += r.weight;
  });
  if (!(total > 0.0)) Fail(ExitCode::kHistogram3DWeight, "RealIons <=0\n");

  const double volume = dx * dy * dz;  // Å³
  // A dose in at/cm² over an area in Å² gives dose·area·1e-16 atoms, and a cell holds volume·1e-24
  // cm³, hence the factor 1e8. For example, dose 1e15, area 1e6 Å² and 1000 Å³ cells give 1e26
  // times the cell's weight share.
  const double scale = dose / total * area / volume * 1e8;
  for (double& cell : grid) cell *= scale;

  if (text != 0) {
    std::string out;
    out.reserve(static_cast<std::size_t>(kGrid3D) * kGrid3D * (kGrid3D * 48 + 1) + 512);
    char line[160];
    std::snprintf(line, sizeof line, "# Real Ions    = %.1lf\n", total);
    out += line;
    std::snprintf(line, sizeof line, "# Virtual Ions = %d\n", static_cast<int>(RecordCount()));
    out += line;
    std::snprintf(line, sizeof line, "# Real Ions outside = %4.2lf %%\n", 100 * outside / total);
    out += line;
    std::snprintf(line, sizeof line, "# Volume cell  = %lg cm^3\n", volume * 1e-24);
    out += line;
    out += "# Format:\n";
    out += "#   X (nm)     Y (nm)     Z (nm) Conc(at/cm^3)\n";
    // Cells are listed at their lower corners in nm with iz fastest. A blank line follows each run
    // of iz and another follows each ix block.
    for (int ix = 0; ix < kGrid3D; ++ix) {
      for (int iy = 0; iy < kGrid3D; ++iy) {
        for (int iz = 0; iz < kGrid3D; ++iz) {
          const double cell = grid[(static_cast<std::size_t>(ix) * kGrid3D + iy) * kGrid3D + iz];
          std::snprintf(line, sizeof line, "%10.2lf %10.2lf %10.2lf %13.4lg\n", ix * dx * 0.1,
                        (iy * dy + smallestY) * 0.1, (iz * dz + smallestZ) * 0.1, cell);
          out += line;
        }
        out += "\n";
      }
      out += "\n";
    }
    const std::string file = IonFileName(folder, species, "histo3D.dat");
    if (!WriteFileAtomic(file, out)) {
      Fail(ExitCode::kCannotCreate, "# Error: Histogram3D::Write, Can't create " + file + "\n");
    }
  }

  // A zero extent was widened to 50 cells of 1 Å: the bounds written are then those of the
  // cells, so that a reader still gets the cell size from them.
  const double upperX = largestX > 0.0 ? largestX : dx * kGrid3D;
  // With every record at y = 0, dy is 1 Å and the upper y bound written is 50.
  const double upperY = largestY > smallestY ? largestY : smallestY + dy * kGrid3D;
  const double upperZ = largestZ > smallestZ ? largestZ : smallestZ + dz * kGrid3D;
  std::string bin;
  bin.reserve(3 * sizeof(int32_t) + 6 * sizeof(double) + grid.size() * sizeof(double));
  // The binary layout is three int32 grid sizes, then lower and upper bounds for x, y and z as six
  // doubles, then the cells in grid order.
  for (int i = 0; i < 3; ++i) AppendLittleEndian<int32_t>(bin, kGrid3D);
  AppendLittleEndian(bin, 0.0);
  AppendLittleEndian(bin, upperX);
  AppendLittleEndian(bin, smallestY);
  AppendLittleEndian(bin, upperY);
  AppendLittleEndian(bin, smallestZ);
  AppendLittleEndian(bin, upperZ);
  for (double cell : grid) AppendLittleEndian(bin, cell);
  const std::string file = IonFileName(folder, species, "histo3D.bin");
  if (!WriteFileAtomic(file, bin)) {
    Fail(ExitCode::kCannotCreate, "# Error: Histogram3D::Write, Can't create " + file + "\n");
  }
}

void Histogram3D::WriteCoordinates(const std::string& folder, int species, double dose) const {
  std::string out = "# Format\n";
  out += "#    X (A)      Y (A)      Z (A) Stat. Weigth Dist. travel. (A)\n";
  char line[160];
  double weight = 0.0;
  // Images appear as their own lines, shifted laterally and carrying the ion's full weight, with
  // coordinates in Å.
  ForEachRecord([&](const Record3D& r) {
    std::snprintf(line, sizeof line, "%10.2lf %10.2lf %10.2lf %12.6lf %10.2lf\n", r.x, r.y, r.z,
                  r.weight, r.path);
    out += line;
    weight += r.weight;
  });
  out += "# Dose (at/cm^2) Real_Ions Virtual_Ions\n";
  std::snprintf(line, sizeof line, "# %14g %9.0lf %12d\n", dose, weight,
                static_cast<int>(RecordCount()));
  out += line;
  // The write result is not checked, so unlike in Write a failure here does not end the run.
  WriteFileAtomic(IonFileName(folder, species, "coordinates.dat"), out);
}
