// The target as a stack of layers along the depth axis: one crystal per layer, the front and back
// surfaces, the electron density table of every layer, and the layer that contains a depth.
#pragma once

#include <string>
#include <vector>

#include "base/List.h"
#include "base/Vector.h"
#include "config/Parameters.h"
#include "structure/Crystal.h"

struct LayerStack {
  double m = 1.5;                            // extent factor of the generated block
  double interactionRadius = 2.7155;         // Å
  double ghiLimit = 0.1 + kLengthTolerance;  // Å
  double simultaneousDistance = 0.5;         // Å
  double front = 1e10;                       // Å, smallest XMin of all layers
  double back = -1e10;                       // Å, largest XMax of all layers
  std::vector<Crystal> crystals;             // one per layer, in layer order
  std::vector<double> xMin;                  // depth range of every layer, Å
  std::vector<double> xMax;
  // Every layer's description, in layer order (the nodes of the list given to Build, which
  // outlives the stack).
  std::vector<const Layer*> descriptions;

  // Checks every layer, then builds one crystal per layer, prints the listing and writes the
  // XMol pictures when verbose, names every layer's density table (stored back into the layer)
  // and reads or creates that table. The crystals read the species, axes and thermal table of
  // `setup`, which outlives the stack. With more than one thread, the binary density tables of
  // the later layers are read ahead on other threads while the earlier layers are made; what is
  // printed, and in which order, is the same.
  void Build(List<Layer>& layers, const RunSetup& setup, int densityTables, int verbose,
             int threads = 1);

  // Index of the layer that starts at the surface (the smallest XMin; the first such layer).
  int FrontLayer() const;

  // Index of the first layer with XMin < depth < XMax; -1 when there is none.
  int LayerAt(double depth) const;

  // Layer to make current for a particle at `targetPosition` (target frame; its x is the depth)
  // while `current` is the current layer: -1 when the current layer stays (the particle is
  // outside the target or still inside that layer's range), otherwise the new layer's index.
  // A depth inside the target that no layer contains ends the run (405).
  int LayerSwitch(const Vector& targetPosition, const Layer& current) const;

  // The density table name of a layer: the given name without the blank the bracketed-text
  // reader leaves at its end, or "EDT_" followed by the symbols of its atoms with their
  // reduced counts.
  static std::string TableName(const Layer& layer, const List<Atom>& atoms);
};
