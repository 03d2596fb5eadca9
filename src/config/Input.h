// Generic keyword-driven reader of the parameter file. Callers register Token descriptors that
// bind a keyword to the storage its value fills; ReadParameters then reads the file as a stream
// of whitespace-separated words and reads the value of every word that equals a keyword. Words
// that match no keyword are skipped silently (that is how a parameter file carries comments).
// A value is read strictly: every number must be a whole word that is a finite number of its
// kind and lie in the keyword's range, or the run is refused naming the keyword, the word and
// its line. WriteParameters writes the same token list back out as the parameter echo.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <limits>
#include <string>
#include <string_view>

#include "base/List.h"

// How the value of a keyword is written in the file. Target types:
//   Integer, LimitValue, Switch: int          Real: double         Word, BracketText: std::string
//   VectorValue: Vector                       AtomEntry: List<Atom>
//   BasisShort, BasisFull: List<BasisSite>    LayerValues, StepValues: double[5]
//   AtomNumbers: int[10]                      PairSelector: uint16_t[100][100]
//   LayerEnd: List<Layer> (auxiliary: the current Layer block)
//   ImplantSetEnd: List<ImplantSet> (auxiliary: the current ImplantSet)
enum class TokenKind : uint8_t {
  Integer = 0,
  Real = 1,
  Word = 2,
  VectorValue = 3,
  LimitValue = 4,
  AtomEntry = 5,
  BasisShort = 6,
  LayerEnd = 7,
  BracketText = 8,
  PairSelector = 9,
  ImplantSetEnd = 10,
  LayerValues = 11,
  BasisFull = 12,
  AtomNumbers = 13,
  Switch = 14,
  StepValues = 15,
};

inline constexpr int kTokenNameLength = 24;  // longest keyword; also the longest word matched
inline constexpr int kFileNameLength = 255;  // file names and gnuplot texts
inline constexpr int kModelNameLength = 79;  // "Stopping[" and "Ionization["
inline constexpr int kLayerValueCount = 5;   // entries of LayerValues / StepValues (MAXLAYER)
inline constexpr int kAtomNumberCount = 10;  // entries of AtomNumbers (N_ATOMS)
inline constexpr int kPairTableSize = 100;   // rows and columns of the PairSelector table

inline constexpr std::size_t kMaxParameterFileBytes = 4u << 20;  // a parameter file is text

// The values a numeric keyword accepts: every number of its value (each component of a vector,
// each entry of a list before its closing 0.0) must lie in [lo, hi], an end excluded when it is
// open. Integer kinds are checked after truncation. A value outside ends the run with `code`.
struct ValueRange {
  double lo = -std::numeric_limits<double>::infinity();
  double hi = std::numeric_limits<double>::infinity();
  bool loOpen = false;
  bool hiOpen = false;
  int code = 2;

  bool Contains(double x) const;
  // "> 0", "between 0 and 100", "above -90 and below 90", ...; empty for any finite number.
  std::string Text() const;
};

// Ranges by their ends: [lo, hi], (lo, hi), (lo, hi] ...
ValueRange Closed(double lo, double hi);
ValueRange Open(double lo, double hi);
ValueRange AboveUpTo(double lo, double hi);  // (lo, hi]
ValueRange AtLeast(double lo);               // [lo, inf)
ValueRange Above(double lo);                 // (lo, inf)

struct Token {
  char name[kTokenNameLength + 1] = {};
  TokenKind kind = TokenKind::Integer;
  void* target = nullptr;
  void* auxiliary = nullptr;
  int maxLength = kFileNameLength;  // longest text a Word / BracketText target may receive
  ValueRange range;                 // numeric kinds only
};

// A token for `name` (at most 24 characters; bracket keywords end with "[").
Token MakeToken(std::string_view name, TokenKind kind, void* target, void* auxiliary = nullptr,
                int maxLength = kFileNameLength);
// A numeric token whose values must lie in `range`.
Token MakeToken(std::string_view name, TokenKind kind, void* target, const ValueRange& range);

class Input {
 public:
  // The file name must fit 255 characters: a longer one is refused (kBadInput).
  explicit Input(std::string_view fileName = "input_file", int caseSensitive = 1);

  void SetFileName(std::string_view fileName);
  const char* FileName() const { return fileName_; }

  // Appends a copy; registration order is the matching order and the echo order.
  int Register(const Token& token) { return tokens_.Add(token); }
  List<Token>& Tokens() { return tokens_; }

  // Reads the whole file into the targets and returns the number of keyword occurrences
  // handled. With noClose 0 the current layer and implant-set blocks are appended to their
  // lists at the end of the file. A file longer than kMaxParameterFileBytes is refused before
  // any value is read (a device such as /dev/zero never ends).
  int ReadParameters(int noClose);
  // The same from an open stream (the file name only appears in messages).
  int ReadParameters(std::istream& in, int noClose);

  // The words of the text being read (defined with the reader).
  class Scanner;

  // Writes the parameter echo to the file name; returns -1 when it cannot be created.
  int WriteParameters();
  // The echo text that WriteParameters writes.
  std::string FormatParameters();

 private:
  bool Matches(const Token& token, std::string_view word) const;
  void ReadValue(Scanner& in, const Token& token);
  void CloseBlocks();

  List<Token> tokens_;
  char fileName_[kFileNameLength + 1] = {};
  int caseSensitive_ = 1;
};
