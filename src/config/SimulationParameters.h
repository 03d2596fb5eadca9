// The parameter vocabulary of the run: every keyword with its kind, scope and target, the
// defaults, and the post-processing that turns what was read into a consistent run
// description (default atoms, limits, crystal orientation, thermal set-up, dose-split
// expansion, output directory and parameter echo).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "config/Input.h"
#include "config/Parameters.h"

// Puts every parameter field to its default and empties the atom, layer and implant-set lists
// and the pair table (a fresh run description).
void SetDefaults(RunSetup& setup);

// What the command line puts in place of values of the parameter file.
struct ParameterOverrides {
  std::optional<int> numberOfImplants;       // every implant set
  std::optional<std::pair<int, int>> seeds;  // Seed1, Seed2
  std::string outputDirectory;               // replaces "D<file>" when not empty
};

// Reads the parameter file named by argv[1] into `setup` and post-processes it. On return the
// atom list,
// the layer list and the expanded implant-set list are complete, the output directory exists
// and "Parameters.out" has been written there. The overrides are applied after the file has
// been read and before anything is written, so the echo shows the values the run uses.
void ReadSimulationParameters(RunSetup& setup, int argc, char** argv,
                              const ParameterOverrides& overrides = {});

// Registers the keyword table, in registration (= echo) order.
void RegisterParameterTokens(Input& input, RunSetup& setup);

// Reads the file named by `input` and applies the post-processing up to and including the
// dose-split expansion; creates nothing on disk. `parameterFile` names the output directory.
void LoadSimulationParameters(Input& input, RunSetup& setup, std::string_view parameterFile);

// Refuses (kBadInput) a run description the rest of the program cannot hold: atom numbers
// outside the atom list, implant sets without ions, a dose-split set without a positive dose,
// an output path too long for its fields.
void ValidateParameters(const RunSetup& setup, std::string_view parameterFile);

// Replaces every dose-split implant set by its run of dose steps (exit 501 when the given
// doses exceed the set's dose).
void ExpandDoseSplitting(RunSetup& setup);

// "D" followed by the last path component of the parameter file name.
std::string OutputDirectoryName(std::string_view parameterFile);

// Creates `path` together with any missing parent directories; an existing directory is fine.
// Returns false when a component cannot be created.
bool MakeDirectories(const std::string& path);
