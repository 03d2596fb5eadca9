/*
 * Turns the program's arguments into CommandLine options with CLI11, then checks what CLI11 leaves
 * raw: the seed pair, the thread count, the plot mode and the output folder. Help, --version and
 * every refusal come back with run set to false and a text to print; a refusal also has exit code
 * 2 and the usage after its message. Describe declares the options once for both parsing and the
 * help text, binding some to CommandLine directly and the rest to a Fields holder for checking
 * after the parse.
 */
#include "driver/CommandLine.h"

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <sstream>

#ifndef VANTOREL_VERSION
#define VANTOREL_VERSION "unknown"
#endif
#ifndef VANTOREL_BUILD_TYPE
#define VANTOREL_BUILD_TYPE "unknown"
#endif

namespace {

// Help footer listing the environment variables the program reads.
constexpr const char* kFooter =
    "Environment:\n"
    "  TABLES3DDIR  prefix of the scattering, stopping and screening tables (end it with /)\n"
    "  EDTDIR       prefix of the electron density tables and N??.den files (end it with /)\n"
    "  NO_COLOR     when set, no colours on the console\n";

// Raw values that must be checked or converted before they can go into CommandLine.
struct Fields {
  std::vector<std::string> positionals;
  std::string seeds;
  std::string plots;
  bool version = false;
};

// Both UsageText and ParseCommandLine call this, so the help always matches the options that are
// parsed.
void Describe(CLI::App& app, CommandLine& c, Fields& f) {
  app.description(
      "Monte Carlo simulation of ion implantation into crystalline and amorphous multilayer "
      "targets.\nResults go to the folder D<parameter file> unless --output names another.");
  app.add_option("file", f.positionals,
                 "the parameter file; a non-zero number after it only redraws the profiles of "
                 "an earlier run")
      ->type_name("FILE [SHOW]");
  app.add_flag("--version", f.version, "print the version and how it was built, then exit");
  app.add_option("-n", c.ions, "ions per implant set (replaces NumberOfImplants)")->type_name("N");
  app.add_option("-s", f.seeds, "the two seeds of the random generator (replace Seed1, Seed2)")
      ->type_name("S1,S2");
  app.add_option("-j", c.threads, "threads that follow the ions (needs FastStream On)")
      ->type_name("N");
  app.add_flag("-q,--quiet", c.quiet, "no per-ion table");
  app.add_option("--plots", f.plots,
                 "plots of ShowHisto1D/REShow: PNG files in the result folder, windows, or none "
                 "(default: windows when a display is available, else png)")
      ->type_name("png|window|none");
  app.add_option("--output", c.outputDirectory, "result folder (default D<parameter file>)")
      ->type_name("DIR");
  app.footer(kFooter);
}

// Reads "S1,S2" into two integers; false when the text is anything else.
bool ReadSeedPair(const std::string& text, std::pair<int, int>& seeds) {
  // The text is split at the first comma. With "1,2,3", the second part "2,3" stops strtol at the
  // comma, *end is not '\0', and the pair is refused. strtol also skips leading blanks, so " 12,5"
  // is read.
  const std::size_t comma = text.find(',');
  if (comma == std::string::npos) return false;
  const std::string parts[2] = {text.substr(0, comma), text.substr(comma + 1)};
  long values[2];
  for (int i = 0; i < 2; ++i) {
    if (parts[i].empty()) return false;
    char* end = nullptr;
    // errno is cleared so that only an ERANGE from this call refuses the value. The INT32 range is
    // checked because long may be wider than int.
    errno = 0;
    values[i] = std::strtol(parts[i].c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || values[i] < INT32_MIN || values[i] > INT32_MAX) return false;
  }
  seeds = {static_cast<int>(values[0]), static_cast<int>(values[1])};
  return true;
}

ParsedCommandLine Refuse(const std::string& message) {
  ParsedCommandLine p;
  p.run = false;
  p.exitCode = 2;
  p.text = "# Error: " + message + "\n\n" + UsageText();
  return p;
}

}  // namespace

std::string UsageText() {
  CommandLine c;
  Fields f;
  // A fresh app is built only to render the help text; the values it binds are thrown away.
  CLI::App app{"", "vantorel"};
  Describe(app, c, f);
  return app.help();
}

std::string VersionText() {
  std::ostringstream out;
  out << "Vantorel " << VANTOREL_VERSION << "\n";
  out << "Build type: " << VANTOREL_BUILD_TYPE << "\n";
#if defined(__clang__)
  out << "Compiler: clang " << __clang_major__ << "." << __clang_minor__ << "."
      << __clang_patchlevel__ << "\n";
#elif defined(__GNUC__)
  out << "Compiler: gcc " << __GNUC__ << "." << __GNUC_MINOR__ << "." << __GNUC_PATCHLEVEL__
      << "\n";
#else
  out << "Compiler: unknown\n";
#endif
#if defined(VANTOREL_WITH_MPI)
  out << "MPI: yes\n";
#else
  out << "MPI: no\n";
#endif
  return out.str();
}

ParsedCommandLine ParseCommandLine(int argc, const char* const* argv) {
  ParsedCommandLine result;
  CommandLine& c = result.options;
  Fields f;
  CLI::App app{"", "vantorel"};
  Describe(app, c, f);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    result.run = false;
    result.text = UsageText();
    return result;
  } catch (const CLI::ParseError& e) {
    return Refuse(e.what());
  }
  // --version is looked at only after a successful parse, so a malformed option is refused even
  // when --version is given.
  if (f.version) {
    result.run = false;
    result.text = VersionText();
    return result;
  }
  if (!f.positionals.empty()) c.parameterFile = f.positionals[0];
  // The second argument is read as a decimal integer up to its first other character; further
  // arguments are ignored.
  if (f.positionals.size() >= 2)
    c.showOnly = std::strtol(f.positionals[1].c_str(), nullptr, 10) != 0;
  if (c.ions && *c.ions < 1) {
    return Refuse("-n " + std::to_string(*c.ions) + ": at least one ion must be followed");
  }
  // The count catches "-s" given an empty value, which ReadSeedPair then refuses.
  if (!f.seeds.empty() || app.count("-s") > 0) {
    std::pair<int, int> seeds;
    if (!ReadSeedPair(f.seeds, seeds)) {
      return Refuse("-s " + f.seeds + ": give two integers separated by a comma, as -s 1234,5678");
    }
    // Each seed has its own allowed range, checked after the pair has been read.
    if (seeds.first < 0 || seeds.first > 31328 || seeds.second < 0 || seeds.second > 30081) {
      return Refuse("-s " + f.seeds +
                    ": the first seed must lie between 0 and 31328, the second between 0 and "
                    "30081");
    }
    c.seeds = seeds;
  }
  if (c.threads < 1) return Refuse("-j " + std::to_string(c.threads) + ": at least one thread");
  if (c.threads > kMaxThreads) {
    return Refuse("-j " + std::to_string(c.threads) + ": at most " + std::to_string(kMaxThreads) +
                  " threads");
  }
  static const std::map<std::string, PlotMode> kModes = {{"", PlotMode::Automatic},
                                                         {"png", PlotMode::Png},
                                                         {"window", PlotMode::Window},
                                                         {"none", PlotMode::None}};
  const auto mode = kModes.find(f.plots);
  // An empty text maps to Automatic only when --plots was not given at all; "--plots ''" is
  // refused.
  if (mode == kModes.end() || (f.plots.empty() && app.count("--plots") > 0)) {
    return Refuse("--plots " + f.plots + ": choose png, window or none");
  }
  c.plots = mode->second;
  if (app.count("--output") > 0 && c.outputDirectory.empty()) {
    return Refuse("--output needs a folder name");
  }
  // "out/" names the folder "out": the result files are joined to it with a '/'.
  while (c.outputDirectory.size() > 1 && c.outputDirectory.back() == '/') {
    c.outputDirectory.pop_back();
  }
  return result;
}

// Any explicit choice stands; Automatic becomes Window when a display is available and Png when
// not.
PlotMode ResolvePlotMode(PlotMode asked, bool displayAvailable) {
  if (asked != PlotMode::Automatic) return asked;
  return displayAvailable ? PlotMode::Window : PlotMode::Png;
}

// A display counts as available when DISPLAY or WAYLAND_DISPLAY is set and not empty.
bool DisplayAvailable() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}
