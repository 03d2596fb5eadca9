/*
 * Reads a keyword-driven parameter file into variables registered as tokens, and writes their
 * values back out. The whole file is read into memory and the Scanner splits it into
 * whitespace-separated words. Each word that names a token makes ReadValue parse, check and store
 * that token's value words through its untyped target pointer, cast according to its kind. Layer
 * and implant-set blocks are built in an auxiliary object and copied into a list at their end
 * keyword, and again by CloseBlocks after the file. A bad value ends the run through Fail with an
 * exit code, and FormatParameters and WriteParameters turn the stored values back into text.
 */
#include "config/Input.h"

#include <sys/stat.h>

#include <cassert>
#include <cctype>
#include <charconv>
#include <cmath>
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

std::string NumberText(double x) {
  std::ostringstream os;
  os << x;
  return os.str();
}

// The sizes must match first; each byte then goes through std::tolower as an unsigned char, since
// a negative char value is undefined for it.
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

// Newline counts as blank too, so the Scanner both skips it and counts it as a line break.
bool IsBlank(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// Drops one leading '+' (a sign the number parsers do not take); false when nothing or another
// sign follows it.
bool WithoutPlus(std::string_view& word) {
  // An empty word fails, and a word without '+' passes untouched, so "-5" keeps the sign that
  // from_chars accepts; "+5" becomes "5", while "+" alone, "++5" and "+-5" fail.
  if (word.empty() || word[0] != '+') return !word.empty();
  word.remove_prefix(1);
  return !word.empty() && word[0] != '+' && word[0] != '-';
}

// A decimal number written as a whole word: an optional sign, digits with an optional point and
// exponent. Hexadecimal forms, "inf", "nan" and numbers beyond a double are not numbers here.
enum class Parse { kNumber, kNotANumber, kNotFinite };

Parse ParseReal(std::string_view word, double& value) {
  std::string_view digits = word;
  if (!WithoutPlus(digits)) return Parse::kNotANumber;
  // The character filter keeps "inf", "nan" and any word with letters other than e away from
  // from_chars, which would otherwise accept the first two.
  for (char c : digits) {
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == 'E' ||
          c == '-' || c == '+')) {
      return Parse::kNotANumber;
    }
  }
  const char* first = digits.data();
  const char* last = first + digits.size();
  const auto [end, error] = std::from_chars(first, last, value, std::chars_format::general);
  // A partial parse fails: for "1-2", from_chars stops after "1", so end is not last.
  if (end != last) return Parse::kNotANumber;
  // Overflow such as "1e400" gets its own answer, so the message can say the value is beyond the
  // range of a number.
  if (error == std::errc::result_out_of_range) return Parse::kNotFinite;
  if (error != std::errc() || !std::isfinite(value)) return Parse::kNotANumber;
  return Parse::kNumber;
}

// A whole word of decimal digits with an optional sign that fits a 32-bit int.
bool ParseInteger(std::string_view word, int& value) {
  if (!WithoutPlus(word)) return false;
  const char* last = word.data() + word.size();
  // Both a fraction ("1.0" stops at the point) and a value beyond int ("3000000000" gives
  // result_out_of_range) are refused.
  const auto [end, error] = std::from_chars(word.data(), last, value);
  return error == std::errc() && end == last;
}

}  // namespace

// Each open flag makes its side strict; a NaN fails both comparisons and is never contained.
bool ValueRange::Contains(double x) const {
  const bool aboveLo = loOpen ? x > lo : x >= lo;
  const bool belowHi = hiOpen ? x < hi : x <= hi;
  return aboveLo && belowHi;
}

// A bound that is not finite is left out of the wording: Closed(0, 1) reads "between 0 and 1",
// AboveUpTo(0, 1) reads "above 0 and at most 1", and a range with no finite bound gives an empty
// string.
std::string ValueRange::Text() const {
  const bool hasLo = std::isfinite(lo);
  const bool hasHi = std::isfinite(hi);
  if (hasLo && hasHi) {
    if (!loOpen && !hiOpen) return "between " + NumberText(lo) + " and " + NumberText(hi);
    return std::string(loOpen ? "above " : "at least ") + NumberText(lo) +
           (hiOpen ? " and below " : " and at most ") + NumberText(hi);
  }
  if (hasLo) return std::string(loOpen ? "above " : "at least ") + NumberText(lo);
  if (hasHi) return std::string(hiOpen ? "below " : "at most ") + NumberText(hi);
  return "";
}

// Both bounds are inclusive.
ValueRange Closed(double lo, double hi) {
  return ValueRange{lo, hi, false, false};
}
// Both bounds are exclusive.
ValueRange Open(double lo, double hi) {
  return ValueRange{lo, hi, true, true};
}
// The lower bound is exclusive and the upper bound inclusive.
ValueRange AboveUpTo(double lo, double hi) {
  return ValueRange{lo, hi, true, false};
}
// Only the lower bound is set, inclusive; the upper bound keeps the ValueRange default.
ValueRange AtLeast(double lo) {
  ValueRange r;
  r.lo = lo;
  return r;
}
// Same as AtLeast, but the lower bound is exclusive.
ValueRange Above(double lo) {
  ValueRange r;
  r.lo = lo;
  r.loOpen = true;
  return r;
}

// The words of the file held in memory, with the line each one starts on.
class Input::Scanner {
 public:
  // Holds a view of the text, so the text must outlive the scanner; lines count from 1.
  Scanner(std::string_view text, const char* fileName) : text_(text), fileName_(fileName) {}

  // The next whitespace-separated word; false when the text is used up.
  bool Next(std::string_view& word) {
    // Blanks are skipped and their newlines counted before the word, so line_ is the line on which
    // the word starts.
    while (pos_ < text_.size() && IsBlank(text_[pos_])) {
      if (text_[pos_] == '\n') ++line_;
      ++pos_;
    }
    if (pos_ == text_.size()) return false;
    const std::size_t start = pos_;
    while (pos_ < text_.size() && !IsBlank(text_[pos_])) ++pos_;
    word = text_.substr(start, pos_ - start);
    // Saved separately so that an error names the line of the last word read, even after MoreWords
    // has moved on.
    wordLine_ = line_;
    return true;
  }
  // True when the last word read ends the text.
  bool AtEnd() const { return pos_ == text_.size(); }
  // True when another word follows.
  bool MoreWords() {
    // Skips blanks just as Next does, so the position and line count advance without consuming a
    // word.
    while (pos_ < text_.size() && IsBlank(text_[pos_])) {
      if (text_[pos_] == '\n') ++line_;
      ++pos_;
    }
    return pos_ < text_.size();
  }

  // Ends the run with `text` and the place of the last word read.
  [[noreturn]] void Refuse(const std::string& text, int code = ExitCode::kBadInput) const {
    Fail(code, "# Error: Input::ReadParameters, " + text + " (line " + std::to_string(wordLine_) +
                   " of " + fileName_ + ")\n");
  }

  // The next word as the value of `token`; a file that ends here is refused.
  std::string_view Value(const Token& token) {
    std::string_view word;
    // Next fails only when no word is left, so a keyword that is the last word of the file is
    // refused here with kBadInput.
    if (!Next(word)) {
      Refuse(std::string(token.name) + " has no value: the file ends after it");
    }
    return word;
  }

  // The next word as a number of `token`, in its range unless `checkRange` is false.
  double Real(const Token& token, bool checkRange = true) {
    const std::string_view word = Value(token);
    double x = 0.0;
    // Refuse never returns, so neither refusing case falls through into the next.
    switch (ParseReal(word, x)) {
      case Parse::kNumber:
        break;
      case Parse::kNotFinite:
        Refuse(std::string(token.name) + " value \"" + std::string(word) +
               "\" is beyond the range of a number");
      case Parse::kNotANumber:
        Refuse(std::string(token.name) + " value \"" + std::string(word) +
               "\" is not a finite number");
    }
    // The range message quotes the word as written, not the parsed value.
    if (checkRange) CheckRange(token, word, x);
    return x;
  }

  // A number truncated toward zero that must fit a 32-bit int.
  int Truncated(const Token& token) {
    // The range is checked on the truncated value: with AtLeast(1), "1.9" stores 1, but "0.9"
    // truncates to 0 and is refused.
    const int value = Truncate(token, Real(token, false));
    CheckRange(token, NumberText(value), value);
    return value;
  }
  int Truncate(const Token& token, double x) const {
    // The exclusive bounds admit every x whose truncation fits: -2147483648.5 gives INT_MIN and
    // 2147483647.9 gives INT_MAX. The negated form also refuses NaN.
    if (!(x > -2147483649.0 && x < 2147483648.0)) {
      Refuse(std::string(token.name) + " value " + NumberText(x) +
             " does not fit a 32-bit integer");
    }
    return static_cast<int>(x);
  }

  // The next word as an integer written without a fraction or exponent (`what` names it).
  int Integer(const Token& token, const char* what) {
    // Unlike Truncated, this takes only plain digits: "2.0" and "1e3" are refused.
    const std::string_view word = Value(token);
    int value = 0;
    if (!ParseInteger(word, value)) {
      Refuse(std::string(token.name) + " " + what + " \"" + std::string(word) +
             "\" is not an integer");
    }
    return value;
  }

  void CheckRange(const Token& token, std::string_view word, double x) const {
    // A refusal exits with the range's own code rather than the default kBadInput.
    if (token.range.Contains(x)) return;
    Refuse(std::string(token.name) + " value " + std::string(word) +
               " is out of range: it must be " + token.range.Text(),
           token.range.code);
  }

 private:
  // Not owned; ReadParameters keeps the string alive for the whole time the scanner is used.
  std::string_view text_;
  // Not owned: it points at Input::fileName_.
  const char* fileName_;
  // Index of the next unread character.
  std::size_t pos_ = 0;
  int line_ = 1;
  int wordLine_ = 1;
};

namespace {

// Exits with the default kBadInput, for helpers that hold only the scanner.
[[noreturn]] void Refuse(const Input::Scanner& in, const std::string& text) {
  in.Refuse(text);
}

// Reads up to five numbers ended by 0.0 into `target`; positions after the 0.0 are filled with
// the last number given (repeatLast) or with 0.0.
void ReadFiveValues(Input::Scanner& in, const Token& token, bool repeatLast, double* target) {
  // A local copy, so the target is untouched if the list is refused partway.
  double values[kLayerValueCount];
  int count = 0;
  for (;;) {
    // Checked before reading, so a file that ends inside the list exits with kListEnd instead of
    // the "has no value" refusal from Value.
    if (!in.MoreWords()) {
      in.Refuse(std::string(token.name) + " token must end with 0.0: the file ends first",
                ExitCode::kListEnd);
    }
    const double x = in.Real(token, false);
    // The terminator is compared before any range check, so 0.0 (and -0.0) ends the list even when
    // zero lies outside the range.
    if (x == 0.0) break;
    // A value past the last slot is refused only once it has been read, that is, when the list has
    // no 0.0 within kLayerValueCount numbers.
    if (count == kLayerValueCount) {
      Fail(ExitCode::kListEnd,
           std::string("# Error: Input::ReadParameters, ") + token.name +
               " token must end with 0.0\nMAXLAYER = " + std::to_string(kLayerValueCount) + "\n");
    }
    // The message shows the number as NumberText rounds it, not the word as written.
    in.CheckRange(token, NumberText(x), x);
    values[count++] = x;
  }
  // Without this check, repeating the last value of an empty list would read values[-1].
  if (repeatLast && count == 0) {
    Refuse(in, std::string(token.name) + " list starts with 0.0: it needs at least one value");
  }
  // With five slots, "2 3 0.0" gives 2, 3, 3, 3, 3 when repeatLast is set and 2, 3, 0, 0, 0
  // otherwise.
  for (int i = count; i < kLayerValueCount; ++i) values[i] = repeatLast ? values[count - 1] : 0.0;
  std::memcpy(target, values, sizeof values);
}

}  // namespace

// The name is copied with a terminating zero; the assert, removed under NDEBUG, is the check that
// the name is non-empty and no longer than kTokenNameLength.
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

// Starts from the plain token, then replaces its range.
Token MakeToken(std::string_view name, TokenKind kind, void* target, const ValueRange& range) {
  Token token = MakeToken(name, kind, target);
  token.range = range;
  return token;
}

// A nonzero caseSensitive makes keywords match exactly; zero compares them without regard to case.
Input::Input(std::string_view fileName, int caseSensitive) : caseSensitive_(caseSensitive) {
  SetFileName(fileName);
}

void Input::SetFileName(std::string_view fileName) {
  // Refused before copying, so that the name and its terminator fit fileName_.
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
  // A failed stat is not an error here; the open below then decides.
  const bool isDirectory = ::stat(fileName_, &info) == 0 && S_ISDIR(info.st_mode);
  std::ifstream in;
  // Binary mode keeps the bytes as they are, so lines are counted on '\n' alone.
  if (!isDirectory) in.open(fileName_, std::ios::binary);
  if (isDirectory || !in.is_open()) {
    Fail(ExitCode::kCannotOpen,
         std::string("# Error: Input::ReadParameters, Can't open ") + fileName_ + "\n");
  }
  return ReadParameters(in, noClose);
}

int Input::ReadParameters(std::istream& in, int noClose) {
  // The whole text is read first, in pieces, and never much beyond the bound.
  std::string text;
  // A 64 KiB buffer on the stack.
  char piece[1 << 16];
  // Reading stops once the text passes the bound, so at most one piece beyond
  // kMaxParameterFileBytes is held. A short last read still has a gcount above zero and is
  // appended; the read after it returns zero and ends the loop.
  while (text.size() <= kMaxParameterFileBytes && in.read(piece, sizeof piece).gcount() > 0) {
    text.append(piece, static_cast<std::size_t>(in.gcount()));
  }
  // A text of exactly the bound is accepted; one byte more is refused.
  if (text.size() > kMaxParameterFileBytes) {
    Fail(ExitCode::kBadInput, std::string("# Error: Input::ReadParameters, ") + fileName_ +
                                  " is longer than " + std::to_string(kMaxParameterFileBytes) +
                                  " bytes: not a parameter file\n");
  }
  // The scanner's views point into text, which lives until the function returns.
  Scanner scanner(text, fileName_);
  int hits = 0;
  std::string_view word;
  while (scanner.Next(word)) {
    // A word longer than any keyword can never match and is skipped like any other word.
    if (word.size() > static_cast<std::size_t>(kTokenNameLength)) continue;
    // Every matching token reads its own values in turn, and hits counts matches rather than
    // words.
    for (const Token& token : tokens_) {
      if (!Matches(token, word)) continue;
      ReadValue(scanner, token);
      ++hits;
    }
  }
  // A nonzero noClose skips CloseBlocks, which leaves the blocks under construction out of their
  // lists.
  if (noClose == 0) CloseBlocks();
  return hits;
}

// Every value is complete and checked before its target is written.
void Input::ReadValue(Scanner& in, const Token& token) {
  switch (token.kind) {
    // Both kinds store a truncated int, so "2.7" stores 2.
    case TokenKind::Integer:
    case TokenKind::LimitValue:
      *static_cast<int*>(token.target) = in.Truncated(token);
      return;
    case TokenKind::Real:
      *static_cast<double*>(token.target) = in.Real(token);
      return;
    case TokenKind::Word: {
      const std::string_view text = in.Value(token);
      // The length is checked on the word before it replaces the target.
      if (text.size() > static_cast<std::size_t>(token.maxLength)) {
        Refuse(in, std::string(token.name) + " word longer than " +
                       std::to_string(token.maxLength) + " characters");
      }
      *static_cast<std::string*>(token.target) = std::string(text);
      return;
    }
    case TokenKind::VectorValue: {
      // Each component is checked against the token's single range, and the target changes only
      // after all three have been read.
      Vector v;
      v.x = in.Real(token);
      v.y = in.Real(token);
      v.z = in.Real(token);
      *static_cast<Vector*>(token.target) = v;
      return;
    }
    case TokenKind::AtomEntry: {
      const std::string symbol(in.Value(token));
      // Next never yields an empty word, so symbol[0] exists, and only that first character is
      // checked here; the message cuts the symbol to kTokenNameLength characters.
      if (symbol[0] < 'A' || symbol[0] > 'Z') {
        Refuse(in, std::string(token.name) + " symbol '" + symbol.substr(0, kTokenNameLength) +
                       "' must start with an upper-case letter A to Z");
      }
      // The words come in the order symbol, atomic number, mass, Debye temperature.
      const int z = in.Integer(token, "atomic number");
      const double w = in.Real(token, false);
      const double tDebye = in.Real(token, false);
      // An empty string from AtomProblem means the atom passed; any other text is the reason it
      // did not.
      const char* problem = AtomProblem(symbol, z, w);
      if (*problem != '\0') {
        Refuse(in, std::string(token.name) + " " + symbol + " (Z = " + std::to_string(z) +
                       ", mass = " + NumberText(w) + "): " + problem);
      }
      // Written as a negated test, so anything that is not at most 1000 is refused.
      if (!(w <= 1000.0)) {
        Refuse(in, std::string(token.name) + " " + symbol + ": the mass " + NumberText(w) +
                       " amu is beyond any element (at most 1000)");
      }
      if (!(tDebye >= 0.0 && tDebye <= 1.0e5)) {
        // 0 leaves the atom without vibrations.
        Refuse(in, std::string(token.name) + " " + symbol + ": the Debye temperature " +
                       NumberText(tDebye) + " K must lie between 0 and 100000");
      }
      Atom atom;
      atom.SetSymbol(symbol);
      atom.Z = z;
      atom.W = w;
      atom.TDebye = tDebye;
      // The amplitude starts at zero here.
      atom.TAmp = 0.0;
      static_cast<List<Atom>*>(token.target)->Add(atom);
      return;
    }
    case TokenKind::BasisShort:
    case TokenKind::BasisFull: {
      // The short form reads species, type, position and one energy, and takes fraction 1 and the
      // same species and energy for B. The full form reads species A and B, fraction, type,
      // position, then energy A and energy B.
      const bool full = token.kind == TokenKind::BasisFull;
      BasisSite site;
      site.speciesA = in.Integer(token, "atom number");
      site.speciesB = full ? in.Integer(token, "atom number") : site.speciesA;
      site.fraction = full ? in.Real(token, false) : 1.0;
      site.type = in.Integer(token, "lattice type");
      site.position.x = in.Real(token, false);
      site.position.y = in.Real(token, false);
      site.position.z = in.Real(token, false);
      site.energyA = in.Real(token, false);
      site.energyB = full ? in.Real(token, false) : site.energyA;
      if (!(site.fraction >= 0.0 && site.fraction <= 1.0)) {
        Refuse(in, std::string(token.name) + " fraction " + NumberText(site.fraction) +
                       " must lie between 0 and 1");
      }
      // Only types from PRIMITIVE to FACE_CENTERED are allowed.
      if (site.type < PRIMITIVE || site.type > FACE_CENTERED) {
        Refuse(in, std::string(token.name) + " lattice type " + std::to_string(site.type) +
                       " must lie between 1 and 6");
      }
      // The negated test refuses any energy that is not zero or above.
      if (!(site.energyA >= 0.0) || !(site.energyB >= 0.0)) {
        Refuse(in, std::string(token.name) + " displacement energy must not be negative");
      }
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
      std::string text;
      std::string_view word;
      // Words are joined, each followed by one space, until a word that starts with ']'. For
      // example, "a", "bc", "]" give "a bc ", and anything after ']' in that word is dropped.
      for (;;) {
        // Either the text running out, or a last word of the file that is not ']' with nothing
        // after it, means the bracket was never closed.
        if (!in.Next(word) || (word[0] != ']' && in.AtEnd())) {
          Fail(ExitCode::kIncompleteString,
               std::string("# Error: Input::ReadParameters, Incomplete string in ") + fileName_ +
                   "\n");
        }
        if (word[0] == ']') break;
        // The count includes the space added after the word: with maxLength 5, "a bc " (5
        // characters) is still accepted.
        if (text.size() + word.size() + 1 > static_cast<std::size_t>(token.maxLength)) {
          Refuse(in, std::string(token.name) + " text longer than " +
                         std::to_string(token.maxLength) + " characters");
        }
        text += word;
        text += ' ';
      }
      *static_cast<std::string*>(token.target) = text;
      return;
    }
    // All three integers are read before any of them is checked.
    case TokenKind::PairSelector: {
      const int i = in.Integer(token, "atomic number");
      const int j = in.Integer(token, "atomic number");
      const int value = in.Integer(token, "selector");
      if (i < 0 || i >= kPairTableSize || j < 0 || j >= kPairTableSize) {
        Refuse(in, std::string(token.name) + " " + std::to_string(i) + " " + std::to_string(j) +
                       ": both atomic numbers must lie between 0 and 99");
      }
      if (value < 0 || value > 65535) {
        Refuse(in, std::string(token.name) + " " + std::to_string(i) + " " + std::to_string(j) +
                       ": the selector " + std::to_string(value) + " must lie between 0 and 65535");
      }
      // Only the [i][j] entry is set; [j][i] keeps its value.
      static_cast<uint16_t(*)[kPairTableSize]>(token.target)[i][j] = static_cast<uint16_t>(value);
      return;
    }
    // The implant set is copied into the list but, unlike a layer, not reset, so the next set
    // starts from its contents.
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
      // Starts from the present contents, so the slots after the terminator keep their earlier
      // values.
      std::memcpy(values, token.target, sizeof values);
      for (int count = 0;; ++count) {
        if (!in.MoreWords()) {
          in.Refuse(std::string(token.name) + " token must end with 0.0: the file ends first",
                    ExitCode::kListEnd);
        }
        const double x = in.Real(token, false);
        // Only an exact zero ends the list: "0.5" is not zero, so it truncates to 0 and is stored.
        if (x == 0.0) break;
        const int value = in.Truncate(token, x);
        // The truncation is checked first, so an overlong list whose extra value does not fit an
        // int is refused for the fit. No range check is made here.
        if (count == kAtomNumberCount) {
          Fail(ExitCode::kListEnd, std::string("# Error: Input::ReadParameters, ") + token.name +
                                       " token must end with 0.0\nN_ATOMS = " +
                                       std::to_string(kAtomNumberCount) + "\n");
        }
        values[count] = value;
      }
      std::memcpy(token.target, values, sizeof values);
      return;
    }
    case TokenKind::Switch: {
      const std::string_view word = in.Value(token);
      int value;
      // Only these exact words count; "on" or "yes" is refused.
      if (word == "On" || word == "Yes" || word == "1") {
        value = 1;
      } else if (word == "Off" || word == "No" || word == "0") {
        value = 0;
      } else {
        // This message names the file but not the line.
        Fail(ExitCode::kBoolean,
             std::string("# Boolean error (") + token.name + ") in: " + fileName_ + "\n");
      }
      *static_cast<int*>(token.target) = value;
      return;
    }
  }
}

// Only the first LayerEnd token and the first ImplantSetEnd token are used, and each appends its
// auxiliary block as it stands. So after a final LayerEnd the freshly reset layer is appended, and
// after a final ImplantSetEnd the same set is appended again.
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
  // showpoint and precision 4 apply to every double written, Vector components included: 0.5
  // prints as 0.5000, 1.0 as 1.000 and 12346.0 as 1.235e+04.
  os << std::showpoint << std::setprecision(4);
  for (const Token& token : tokens_) {
    if (token.kind == TokenKind::BasisFull) continue;
    // setw pads only the name, to 25 characters.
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
        // Each value is followed by a comma, the last one included.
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
            // Zero entries are left out, so only selectors that were set appear.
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
  // The text goes to the same file name the parameters were read from; a failure is reported and
  // returned as -1 rather than ending the run.
  if (!WriteFileAtomic(fileName_, FormatParameters())) {
    std::cerr << "Error: Input::WriteParameters, Can't open " << fileName_ << "\n";
    return -1;
  }
  return 0;
}
