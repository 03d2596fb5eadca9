#include "config/Input.h"

#include <sys/stat.h>

#include <cassert>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "base/AtomicFile.h"
#include "base/Error.h"
#include "base/Vector.h"
#include "config/Parameters.h"
#include "species/Atom.h"

namespace {

// Extracts the next whitespace-separated word the way operator>> would, but stores at most
// `cap` characters of it. Returns the full length of the word; 0 when no word could be
// extracted (the stream is then failed).
std::size_t ReadWord(std::istream& in, std::string& out, std::size_t cap) {
  out.clear();
  const std::istream::sentry sentry(in);  // skips leading whitespace
  if (!sentry) return 0;
  std::streambuf* buffer = in.rdbuf();
  std::size_t length = 0;
  for (;;) {
    const int c = buffer->sgetc();
    if (c == std::char_traits<char>::eof()) {
      in.setstate(std::ios::eofbit);
      break;
    }
    if (std::isspace(static_cast<unsigned char>(c))) break;
    if (length < cap) out.push_back(static_cast<char>(c));
    ++length;
    buffer->sbumpc();
  }
  if (length == 0) in.setstate(std::ios::failbit);
  return length;
}

std::string NumberText(double x) {
  std::ostringstream os;
  os << x;
  return os.str();
}

[[noreturn]] void Refuse(const std::string& text) {
  Fail(ExitCode::kBadInput, "# Error: Input::ReadParameters, " + text + "\n");
}

// Truncation toward zero of a number that must fit a 32-bit int.
int TruncateToInt(double x, const char* keyword) {
  if (!(x > -2147483649.0 && x < 2147483648.0)) {
    Refuse(std::string(keyword) + " value " + NumberText(x) + " does not fit a 32-bit integer");
  }
  return static_cast<int>(x);
}

// Reads up to five numbers ended by 0.0 into `values`; positions after the 0.0 are filled with
// the last number given (repeatLast) or with 0.0. Returns false when a number could not be
// extracted (nothing is stored then).
bool ReadFiveValues(std::istream& in, const Token& token, bool repeatLast, double* target) {
  double values[kLayerValueCount];
  int count = 0;
  for (;;) {
    double x;
    if (!(in >> x)) return false;
    if (x == 0.0) break;
    if (count == kLayerValueCount) {
      Fail(ExitCode::kListEnd,
           std::string("# Error: Input::ReadParameters, ") + token.name +
               " token must end with 0.0\nMAXLAYER = " + std::to_string(kLayerValueCount) + "\n");
    }
    values[count++] = x;
  }
  if (repeatLast && count == 0) {
    Refuse(std::string(token.name) + " list starts with 0.0: it needs at least one value");
  }
  for (int i = count; i < kLayerValueCount; ++i) values[i] = repeatLast ? values[count - 1] : 0.0;
  std::memcpy(target, values, sizeof values);
  return true;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

Token MakeToken(std::string_view name, TokenKind kind, void* target, void* auxiliary,
                int maxLength) {
  assert(!name.empty() && name.size() <= static_cast<std::size_t>(kTokenNameLength));
  Token token;
  std::memcpy(token.name, name.data(), name.size());
  token.name[name.size()] = '\0';
  token.kind = kind;
  token.target = target;
  token.auxiliary = auxiliary;
  token.maxLength = maxLength;
  return token;
}

Input::Input(std::string_view fileName, int caseSensitive) : caseSensitive_(caseSensitive) {
  SetFileName(fileName);
}

void Input::SetFileName(std::string_view fileName) {
  if (fileName.size() > static_cast<std::size_t>(kFileNameLength)) {
    Fail(ExitCode::kBadInput, "# Error: Input, the file name " + std::string(fileName) +
                                  " is longer than " + std::to_string(kFileNameLength) +
                                  " characters\n");
  }
  std::memcpy(fileName_, fileName.data(), fileName.size());
  fileName_[fileName.size()] = '\0';
}

bool Input::Matches(const Token& token, std::string_view word) const {
  return caseSensitive_ != 0 ? word == token.name : EqualNoCase(word, token.name);
}

int Input::ReadParameters(int noClose) {
  // A directory opens like a file on some systems but has no text to read.
  struct stat info;
  const bool isDirectory = ::stat(fileName_, &info) == 0 && S_ISDIR(info.st_mode);
  std::ifstream in;
  if (!isDirectory) in.open(fileName_, std::ios::binary);
  if (isDirectory || !in.is_open()) {
    Fail(ExitCode::kCannotOpen,
         std::string("# Error: Input::ReadParameters, Can't open ") + fileName_ + "\n");
  }
  return ReadParameters(in, noClose);
}

int Input::ReadParameters(std::istream& in, int noClose) {
  int hits = 0;
  std::string word;
  for (;;) {
    // One character more than a keyword can have: a longer word can never match and is
    // skipped whole, like any other word that is not a keyword.
    const std::size_t length = ReadWord(in, word, kTokenNameLength + 1);
    if (length == 0) break;
    if (length <= static_cast<std::size_t>(kTokenNameLength)) {
      for (const Token& token : tokens_) {
        if (!Matches(token, word)) continue;
        ReadValue(in, token);
        ++hits;
      }
    }
    if (in.eof()) break;
  }
  if (noClose == 0) CloseBlocks();
  return hits;
}

// Values are read into temporaries first: a value that cannot be extracted leaves its target
// untouched, fails the stream and so ends the reading.
void Input::ReadValue(std::istream& in, const Token& token) {
  if (!in) return;
  switch (token.kind) {
    case TokenKind::Integer:
    case TokenKind::LimitValue: {
      double x;
      if (!(in >> x)) return;
      *static_cast<int*>(token.target) = TruncateToInt(x, token.name);
      return;
    }
    case TokenKind::Real: {
      double x;
      if (!(in >> x)) return;
      *static_cast<double*>(token.target) = x;
      return;
    }
    case TokenKind::Word: {
      std::string text;
      const std::size_t length = ReadWord(in, text, token.maxLength + 1);
      if (length == 0) return;
      if (length > static_cast<std::size_t>(token.maxLength)) {
        Refuse(std::string(token.name) + " word longer than " + std::to_string(token.maxLength) +
               " characters");
      }
      *static_cast<std::string*>(token.target) = text;
      return;
    }
    case TokenKind::VectorValue: {
      Vector v;
      if (!(in >> v.x >> v.y >> v.z)) return;
      *static_cast<Vector*>(token.target) = v;
      return;
    }
    case TokenKind::AtomEntry: {
      std::string symbol;
      if (ReadWord(in, symbol, kTokenNameLength) == 0) return;
      if (symbol[0] < 'A' || symbol[0] > 'Z') {
        Refuse(std::string(token.name) + " symbol '" + symbol +
               "' must start with an upper-case letter A to Z");
      }
      int z;
      double w, tDebye;
      if (!(in >> z >> w >> tDebye)) return;
      const char* problem = AtomProblem(symbol, z, w);
      if (*problem != '\0') {
        Refuse(std::string(token.name) + " " + symbol + " (Z = " + std::to_string(z) +
               ", mass = " + NumberText(w) + "): " + problem);
      }
      Atom atom;
      atom.SetSymbol(symbol);
      atom.Z = z;
      atom.W = w;
      atom.TDebye = tDebye;
      atom.TAmp = 0.0;
      static_cast<List<Atom>*>(token.target)->Add(atom);
      return;
    }
    case TokenKind::BasisShort: {
      int a, type;
      double x, y, z, energy;
      if (!(in >> a >> type >> x >> y >> z >> energy)) return;
      BasisSite site;
      site.position = {x, y, z};
      site.speciesA = site.speciesB = a;
      site.fraction = 1.0;
      site.type = type;
      site.energyA = site.energyB = energy;
      static_cast<List<BasisSite>*>(token.target)->Add(site);
      return;
    }
    case TokenKind::BasisFull: {
      int a, b, type;
      double fraction, x, y, z, energyA, energyB;
      if (!(in >> a >> b >> fraction >> type >> x >> y >> z >> energyA >> energyB)) return;
      BasisSite site;
      site.position = {x, y, z};
      site.speciesA = a;
      site.speciesB = b;
      site.fraction = fraction;
      site.type = type;
      site.energyA = energyA;
      site.energyB = energyB;
      static_cast<List<BasisSite>*>(token.target)->Add(site);
      return;
    }
    case TokenKind::LayerEnd: {
      // The appended copy takes the basis sites read so far; the next layer starts afresh.
      Layer* block = static_cast<Layer*>(token.auxiliary);
      static_cast<List<Layer>*>(token.target)->Add(*block);
      *block = Layer{};
      return;
    }
    case TokenKind::BracketText: {
      std::string text, word;
      for (;;) {
        const std::size_t length = ReadWord(in, word, token.maxLength + 1);
        if (length == 0 || (word[0] != ']' && in.eof())) {
          Fail(ExitCode::kIncompleteString,
               std::string("# Error: Input::ReadParameters, Incomplete string in ") + fileName_ +
                   "\n");
        }
        if (word[0] == ']') break;
        if (text.size() + length + 1 > static_cast<std::size_t>(token.maxLength)) {
          Refuse(std::string(token.name) + " text longer than " + std::to_string(token.maxLength) +
                 " characters");
        }
        text += word;
        text += ' ';
      }
      *static_cast<std::string*>(token.target) = text;
      return;
    }
    case TokenKind::PairSelector: {
      int i, j, value;
      if (!(in >> i >> j >> value)) return;
      if (i < 0 || i >= kPairTableSize || j < 0 || j >= kPairTableSize) {
        Refuse(std::string(token.name) + " " + std::to_string(i) + " " + std::to_string(j) +
               ": both atomic numbers must lie between 0 and 99");
      }
      if (value < 0 || value > 65535) {
        Refuse(std::string(token.name) + " " + std::to_string(i) + " " + std::to_string(j) +
               ": the selector " + std::to_string(value) + " must lie between 0 and 65535");
      }
      static_cast<uint16_t(*)[kPairTableSize]>(token.target)[i][j] = static_cast<uint16_t>(value);
      return;
    }
    case TokenKind::ImplantSetEnd:
      static_cast<List<ImplantSet>*>(token.target)->Add(*static_cast<ImplantSet*>(token.auxiliary));
      return;
    case TokenKind::LayerValues:
      ReadFiveValues(in, token, true, static_cast<double*>(token.target));
      return;
    case TokenKind::StepValues:
      ReadFiveValues(in, token, false, static_cast<double*>(token.target));
      return;
    case TokenKind::AtomNumbers: {
      int values[kAtomNumberCount];
      std::memcpy(values, token.target, sizeof values);
      for (int count = 0;; ++count) {
        double x;
        if (!(in >> x)) return;
        if (x == 0.0) break;
        if (count == kAtomNumberCount) {
          Fail(ExitCode::kListEnd, std::string("# Error: Input::ReadParameters, ") + token.name +
                                       " token must end with 0.0\nN_ATOMS = " +
                                       std::to_string(kAtomNumberCount) + "\n");
        }
        values[count] = TruncateToInt(x, token.name);
      }
      std::memcpy(token.target, values, sizeof values);
      return;
    }
    case TokenKind::Switch: {
      std::string word;
      if (ReadWord(in, word, 4) == 0) return;
      int value;
      if (word == "On" || word == "Yes" || word == "1") {
        value = 1;
      } else if (word == "Off" || word == "No" || word == "0") {
        value = 0;
      } else {
        Fail(ExitCode::kBoolean,
             std::string("# Boolean error (") + token.name + ") in: " + fileName_ + "\n");
      }
      *static_cast<int*>(token.target) = value;
      return;
    }
  }
}

void Input::CloseBlocks() {
  for (const Token& token : tokens_) {
    if (token.kind != TokenKind::LayerEnd) continue;
    static_cast<List<Layer>*>(token.target)->Add(*static_cast<Layer*>(token.auxiliary));
    break;
  }
  for (const Token& token : tokens_) {
    if (token.kind != TokenKind::ImplantSetEnd) continue;
    static_cast<List<ImplantSet>*>(token.target)->Add(*static_cast<ImplantSet*>(token.auxiliary));
    break;
  }
}

// One entry per token (BasisFull excepted: BasisShort already lists the same basis sites): the
// keyword right-aligned in 25 characters, " = " and the value. Numbers show 4 significant
// digits with a decimal point; a scalar number is right-aligned in 10 characters.
std::string Input::FormatParameters() {
  std::ostringstream os;
  os << std::showpoint << std::setprecision(4);
  for (const Token& token : tokens_) {
    if (token.kind == TokenKind::BasisFull) continue;
    os << std::setw(25) << token.name << " = ";
    switch (token.kind) {
      case TokenKind::Integer:
      case TokenKind::LimitValue:
        os << std::setw(10) << *static_cast<const int*>(token.target) << "\n";
        break;
      case TokenKind::Real:
        os << std::setw(10) << *static_cast<const double*>(token.target) << "\n";
        break;
      case TokenKind::Word:
      case TokenKind::BracketText:
        os << *static_cast<const std::string*>(token.target) << "\n";
        break;
      case TokenKind::VectorValue:
        os << *static_cast<const Vector*>(token.target) << "\n";
        break;
      case TokenKind::Switch:
        os << (*static_cast<const int*>(token.target) != 0 ? "On" : "Off") << "\n";
        break;
      case TokenKind::LayerValues:
      case TokenKind::StepValues: {
        const double* values = static_cast<const double*>(token.target);
        for (int i = 0; i < kLayerValueCount; ++i) os << values[i] << ",";
        os << "\n";
        break;
      }
      case TokenKind::AtomNumbers: {
        const int* values = static_cast<const int*>(token.target);
        for (int i = 0; i < kAtomNumberCount; ++i) os << values[i] << ",";
        os << "\n";
        break;
      }
      case TokenKind::PairSelector: {
        const auto* table = static_cast<const uint16_t(*)[kPairTableSize]>(token.target);
        os << "\n";
        for (int i = 0; i < kPairTableSize; ++i) {
          for (int j = 0; j < kPairTableSize; ++j) {
            if (table[i][j] != 0) {
              os << " Z1 = " << i << ", Z2 = " << j << ", Type = " << table[i][j] << "\n";
            }
          }
        }
        break;
      }
      case TokenKind::AtomEntry:
        PrintAtomList(os, *static_cast<const List<Atom>*>(token.target));
        os << "\n";
        break;
      case TokenKind::BasisShort:
        os << "\n";
        for (const BasisSite& site : *static_cast<const List<BasisSite>*>(token.target)) {
          PrintBasisSite(os, site);
        }
        os << "\n\n";
        break;
      case TokenKind::LayerEnd:
        os << "\n";
        for (const Layer& layer : *static_cast<const List<Layer>*>(token.target)) {
          PrintLayer(os, layer);
        }
        os << "\n\n";
        break;
      case TokenKind::ImplantSetEnd:
        os << "\n";
        for (const ImplantSet& set : *static_cast<const List<ImplantSet>*>(token.target)) {
          PrintImplantSet(os, set);
        }
        os << "\n\n";
        break;
      case TokenKind::BasisFull:
        break;
    }
  }
  return os.str();
}

int Input::WriteParameters() {
  if (!WriteFileAtomic(fileName_, FormatParameters())) {
    std::cerr << "Error: Input::WriteParameters, Can't open " << fileName_ << "\n";
    return -1;
  }
  return 0;
}
