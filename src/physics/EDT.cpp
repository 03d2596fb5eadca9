#include "physics/EDT.h"

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <new>
#include <sstream>
#include <string_view>

#if VANTOREL_WIDE
#include <immintrin.h>
#endif

#include "base/AtomicFile.h"
#include "base/Error.h"
#include "base/LargePages.h"
#include "base/TableDirs.h"
#include "base/TableStamp.h"
#include "base/WideLanes.h"

namespace {

// Empty text when the box and grid can be held; otherwise what is wrong with them.
std::string GridProblem(double l1, int n1, double l2, int n2, double l3, int n3) {
  const double l[3] = {l1, l2, l3};
  const int n[3] = {n1, n2, n3};
  for (int a = 0; a < 3; ++a) {
    if (!(l[a] > 0.0) || !std::isfinite(l[a])) return "a box edge is not a positive length";
    if (n[a] < 2) return "an axis has fewer than 2 grid points";
  }
  const long long count = static_cast<long long>(n1) * n2 * n3;
  if (count / n3 / n2 != n1 || count > EDT::kMaxValues) return "the grid is too large";
  return "";
}

[[noreturn]] void RefuseUserTable(const std::string& path, const std::string& why) {
  Fail(ExitCode::kBadInput, "# Error: EDT::ReadTable3D, " + path + " " + why +
                                "; it is not a table this program can rebuild and is left as "
                                "it is\n");
}

[[noreturn]] void NoMemory() {
  Fail(ExitCode::kNoMemory, std::string("# No memory: ") + std::strerror(ENOMEM) + "\n");
}

}  // namespace

const char* EDT::BinarySuffix() {
  return std::endian::native == std::endian::big ? ".big" : ".lit";
}

std::string EDT::HeaderText(const std::string& binaryPath, double l1, int n1, double l2, int n2,
                            double l3, int n3) {
  const char* format = " EDT File ( %s ) \n  LADO (A)   N_POINTS\n %f %d\n %f %d\n %f %d ";
  const int length = std::snprintf(nullptr, 0, format, binaryPath.c_str(), l1, n1, l2, n2, l3, n3);
  std::string text(static_cast<size_t>(length) + 1, '\0');
  std::snprintf(text.data(), text.size(), format, binaryPath.c_str(), l1, n1, l2, n2, l3, n3);
  text.resize(static_cast<size_t>(length));
  return text;
}

bool EDT::HeaderFits(const std::string& binaryPath, double l1, int n1, double l2, int n2, double l3,
                     int n3) {
  // Text, its zero byte, and the newline of byte 300.
  return HeaderText(binaryPath, l1, n1, l2, n2, l3, n3).size() + 1 < kHeaderSize;
}

void EDT::KeepCompactCopy(bool on) {
  compact_.clear();
  compact_.shrink_to_fit();
  codes_.clear();
  codes_.shrink_to_fit();
  if (!on || values_.empty()) return;
  if (BuildCodes()) return;
  try {
    compact_.resize(values_.size());
  } catch (const std::bad_alloc&) {
    NoMemory();
  }
  PreferLargePages(compact_.data(), compact_.size() * sizeof(float), false);
  // A hole stays at or below the floor and a value above it stays above, whatever the rounding
  // to float does.
  for (size_t i = 0; i < values_.size(); ++i) {
    const double v = values_[i];
    float f = v <= kDensityFloor ? 0.0f : static_cast<float>(v);
    while (v > kDensityFloor && !(f > kDensityFloor)) f = std::nextafter(f, 1.0f);
    compact_[i] = f;
  }
  PreferLargePages(compact_.data(), compact_.size() * sizeof(float), true);
}

bool EDT::BuildCodes() {
  // A value above the floor as a float that stays above it.
  auto single = [](double v) {
    float f = static_cast<float>(v);
    while (!(f > kDensityFloor)) f = std::nextafter(f, 1.0f);
    return f;
  };
  double low = 0.0, high = 0.0;  // the smallest and largest values above the floor
  for (const double v : values_) {
    if (!(v > kDensityFloor)) continue;
    if (low == 0.0 || v < low) low = v;
    if (v > high) high = v;
  }
  if (low == 0.0 || !(high < 1e38)) return false;  // nothing but holes, or beyond a float
  // Code 1 is the float 2^e of the smallest value's exponent e: code c stands for the float bits
  // (c − 1)·2^12 + bits(2^e), the top 11 bits of the mantissa kept, rounded to nearest.
  const uint32_t lowest = std::bit_cast<uint32_t>(single(low)) & 0x7F800000u;
  const uint32_t base = lowest - 4096u;
  auto encode = [base](float f) {
    return (static_cast<uint64_t>(std::bit_cast<uint32_t>(f) - base) + 2048u) >> 12;
  };
  if (encode(single(high)) > 65535u) return false;
  codeBase_ = base;
  try {
    codes_.resize(values_.size());  // every entry is set below
  } catch (const std::bad_alloc&) {
    NoMemory();
  }
  PreferLargePages(codes_.data(), codes_.size() * sizeof(uint16_t), false);
  for (size_t n = 0; n < values_.size(); ++n) {
    const double v = values_[n];
    if (!(v > kDensityFloor)) {
      codes_[n] = 0;  // a hole
      continue;
    }
    uint64_t c = encode(single(v));
    // Rounding down must not make a hole of a value just above the floor (only the lowest
    // octave can come that close to it).
    if (c <= 2048u) {
      while (!(Unpack(static_cast<uint16_t>(c)) > kDensityFloor)) ++c;
    }
    codes_[n] = static_cast<uint16_t>(c);
  }
  PreferLargePages(codes_.data(), codes_.size() * sizeof(uint16_t), true);
  return true;
}

void EDT::Resize(double l1, double l2, double l3, int n1, int n2, int n3) {
  const std::string problem = GridProblem(l1, n1, l2, n2, l3, n3);
  if (!problem.empty()) Fail(ExitCode::kBadInput, "# Error: EDT::Allocate, " + problem + "\n");
  l1_ = l1;
  l2_ = l2;
  l3_ = l3;
  n1_ = n1;
  n2_ = n2;
  n3_ = n3;
  axes_[0].Set(l1, n1);
  axes_[1].Set(l2, n2);
  axes_[2].Set(l3, n3);
  strideX_ = static_cast<size_t>(n2) * n3;
  strideY_ = static_cast<size_t>(n3);
  compact_.clear();
  compact_.shrink_to_fit();
  codes_.clear();
  codes_.shrink_to_fit();
  try {
    values_.resize(static_cast<size_t>(n1) * strideX_);
  } catch (const std::bad_alloc&) {
    NoMemory();
  }
}

void EDT::Allocate(double l1, double l2, double l3, int n1, int n2, int n3) {
  values_.clear();
  Resize(l1, l2, l3, n1, n2, n3);
  PreferLargePages(values_.data(), values_.size() * sizeof(double), false);
  std::fill(values_.begin(), values_.end(), 0.0);
  PreferLargePages(values_.data(), values_.size() * sizeof(double), true);
}

bool EDT::ReadBinaryFile(const std::string& path, BinaryFile& file) {
  file = BinaryFile();
  std::FILE* in = std::fopen(path.c_str(), "rb");
  if (in == nullptr) return false;
  struct stat info {};
  const bool regular = fstat(fileno(in), &info) == 0 && S_ISREG(info.st_mode);
  const long long size = regular ? static_cast<long long>(info.st_size) : -1;
  if (size >= kHeaderSize && (size - kHeaderSize) % 8 == 0) {
    // The values go straight to the memory the table keeps, backed by large pages from their
    // first touch.
    const size_t count = static_cast<size_t>(size - kHeaderSize) / sizeof(double);
    try {
      file.header.resize(kHeaderSize);
      file.values.resize(count);
    } catch (const std::bad_alloc&) {
      NoMemory();
    }
    PreferLargePages(file.values.data(), count * sizeof(double), false);
    file.split = std::fread(file.header.data(), 1, kHeaderSize, in) == kHeaderSize &&
                 std::fread(file.values.data(), sizeof(double), count, in) == count &&
                 std::fgetc(in) == EOF;
  }
  std::fclose(in);
  if (file.split) return true;
  // Not the length of a table, or not what its size said: all of it, as it is.
  file.header.clear();
  file.values = Grid();
  return ReadWholeFile(path, file.whole);
}

std::string EDT::ReadBinary(const std::string& binaryPath, BinaryFile& file,
                            const std::string* inputs) {
  const std::string_view header = file.split ? std::string_view(file.header) : file.whole;
  if (header.size() < static_cast<size_t>(kHeaderSize)) return "shorter than its 301-byte header";
  if (header[kHeaderSize - 1] != '\n') return "its header does not end with a newline";
  const size_t zero = header.substr(0, kHeaderSize - 1).find('\0');
  if (zero == std::string_view::npos) return "its header text is not terminated";
  const std::string text(header.substr(0, zero));
  const size_t marker = text.rfind("N_POINTS\n");
  if (marker == std::string::npos) return "its header does not parse";
  double l[3] = {};
  int n[3] = {};
  int used = 0;
  const char* sizes = text.c_str() + marker + 9;
  if (std::sscanf(sizes, " %lf %d %lf %d %lf %d %n", &l[0], &n[0], &l[1], &n[1], &l[2], &n[2],
                  &used) != 6 ||
      sizes[used] != '\0') {
    return "its header does not parse";
  }
  const std::string problem = GridProblem(l[0], n[0], l[1], n[1], l[2], n[2]);
  if (!problem.empty()) return "its header announces an unusable grid (" + problem + ")";

  const long long block = static_cast<long long>(n[0]) * n[1] * n[2] * 8;
  const long long size = static_cast<long long>(file.Size());
  if (size != kHeaderSize + block) {
    std::ostringstream why;
    why << (size < kHeaderSize + block ? "shorter" : "longer") << " than its header announces ("
        << size - kHeaderSize << " of " << block << " bytes)";
    return why.str();
  }
  if (HasStamp(binaryPath)) {
    const std::string stamped = inputs != nullptr ? *inputs : StampedInputs(binaryPath);
    const std::string_view pieces[2] = {
        header, std::string_view(reinterpret_cast<const char*>(file.values.data()),
                                 file.values.size() * sizeof(double))};
    const std::string stampProblem =
        file.summed ? StampProblem(binaryPath, stamped, file.Size(), file.checksum)
                    : StampProblem(binaryPath, stamped, pieces, 2);
    if (!stampProblem.empty()) return stampProblem;
  } else if (inputs != nullptr) {
    return "has no stamp";
  }
  if (file.split) {
    values_.clear();
    Resize(l[0], l[1], l[2], n[0], n[1], n[2]);
    values_.swap(file.values);
  } else {
    Resize(l[0], l[1], l[2], n[0], n[1], n[2]);
    PreferLargePages(values_.data(), values_.size() * sizeof(double), false);
    std::memcpy(values_.data(), file.whole.data() + kHeaderSize, static_cast<size_t>(block));
  }
  PreferLargePages(values_.data(), values_.size() * sizeof(double), true);
  const std::string values = ValueProblem();
  if (!values.empty()) {
    values_.clear();
    return values;
  }
  std::cerr << "# 3D binary density table read\n#\t(" << binaryPath << ") " << block << "/" << block
            << "\n";
  return "";
}

std::string EDT::ValueProblem() const {
  for (size_t k = 0; k < values_.size(); ++k) {
    if (!std::isfinite(values_[k]))
      return "holds a non-finite density at value " + std::to_string(k);
    if (values_[k] < 0.0) return "holds a negative density at value " + std::to_string(k);
  }
  return "";
}

std::string EDT::BoxProblem(const double edges[3]) const {
  // The header keeps six decimals; the lengths tolerance of the program covers that rounding.
  constexpr double kTolerance = 1.0862e-5;
  const double box[3] = {l1_, l2_, l3_};
  for (int a = 0; a < 3; ++a) {
    if (!(std::fabs(box[a] - edges[a]) <= kTolerance)) {
      std::ostringstream why;
      why << "covers a box of " << l1_ << " x " << l2_ << " x " << l3_ << " A, not the cell of "
          << edges[0] << " x " << edges[1] << " x " << edges[2] << " A";
      return why.str();
    }
  }
  return "";
}

void EDT::ReadText(const std::string& textPath, const std::string& text) {
  // Two free lines, then the six size numbers L1 N1 L2 N2 L3 N3 as a stream (they may stand on
  // several lines), the rest of the line of the last one skipped, then the values.
  size_t pos = 0;
  for (int line = 0; line < 2 && pos != std::string::npos; ++line) {
    pos = text.find('\n', pos);
    if (pos != std::string::npos) ++pos;
  }
  if (pos == std::string::npos) pos = text.size();
  double l[3] = {};
  int n[3] = {};
  const char* const end = text.c_str() + text.size();
  const char* p = text.c_str() + pos;
  // One whole number token; false when the next token is missing or not entirely that kind.
  auto nextToken = [&](std::string& token) {
    while (p < end && std::isspace(static_cast<unsigned char>(*p))) ++p;
    const char* start = p;
    while (p < end && !std::isspace(static_cast<unsigned char>(*p))) ++p;
    token.assign(start, p);
    return !token.empty();
  };
  bool parsed = true;
  std::string token;
  for (int a = 0; a < 3 && parsed; ++a) {
    char* stop = nullptr;
    parsed = nextToken(token);
    if (parsed) {
      l[a] = std::strtod(token.c_str(), &stop);
      parsed = *stop == '\0';
    }
    if (parsed) parsed = nextToken(token);
    if (parsed) {
      errno = 0;
      const long count = std::strtol(token.c_str(), &stop, 10);
      parsed = *stop == '\0' && errno == 0 && count >= INT32_MIN && count <= INT32_MAX;
      n[a] = static_cast<int>(count);
    }
  }
  if (!parsed) {
    Fail(ExitCode::kBadInput,
         "# Error: EDT::ReadTable3D, the size line of " + textPath + " does not parse\n");
  }
  const std::string problem = GridProblem(l[0], n[0], l[1], n[1], l[2], n[2]);
  if (!problem.empty()) {
    Fail(ExitCode::kBadInput, "# Error: EDT::ReadTable3D, " + textPath + ": " + problem + "\n");
  }
  while (p < end && *p != '\n') ++p;
  // Count the values before allocating, so that a short file announcing a huge grid is refused
  // without taking the memory.
  const size_t wanted = static_cast<size_t>(n[0]) * n[1] * n[2];
  size_t present = 0;
  for (const char* q = p; q < end && present < wanted;) {
    while (q < end && std::isspace(static_cast<unsigned char>(*q))) ++q;
    if (q == end) break;
    ++present;
    while (q < end && !std::isspace(static_cast<unsigned char>(*q))) ++q;
  }
  if (present < wanted) {
    Fail(ExitCode::kBadInput, "# Error: EDT::ReadTable3D, " + textPath + " holds only " +
                                  std::to_string(present) + " of the " + std::to_string(wanted) +
                                  " values its size line announces\n");
  }
  Allocate(l[0], l[1], l[2], n[0], n[1], n[2]);

  // Each token counts as the number of its longest numeric prefix (0 when there is none).
  size_t stored = 0;
  while (stored < values_.size()) {
    while (p < end && std::isspace(static_cast<unsigned char>(*p))) ++p;
    if (p == end) break;
    const char* tokenEnd = p;
    while (tokenEnd < end && !std::isspace(static_cast<unsigned char>(*tokenEnd))) ++tokenEnd;
    // The text is zero-terminated and a number never spans white space, so strtod stops
    // inside the token.
    values_[stored++] = std::strtod(p, nullptr);
    p = tokenEnd;
  }
  if (stored < values_.size()) {
    Fail(ExitCode::kBadInput,
         "# Error: EDT::ReadTable3D, " + textPath + " holds only " + std::to_string(stored) +
             " of the " + std::to_string(values_.size()) + " values its size line announces\n");
  }
  const std::string values = ValueProblem();
  if (!values.empty()) RefuseUserTable(textPath, values);
  std::cerr << "# 3D ASCII density table read\n\t(" << textPath << ")\n";
}

namespace {

namespace fs = std::filesystem;

bool Exists(const std::string& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

std::string TextInputs(const std::string& text) {
  return "density-text bytes=" + std::to_string(text.size()) +
         " checksum=" + ChecksumText(text.data(), text.size());
}

}  // namespace

void EDT::SettleSetAside(const std::string& binaryPath) {
  if (setAside_.empty() || setAside_ != binaryPath + ".unstamped") return;
  const std::string aside = std::move(setAside_);
  setAside_.clear();
  std::string old;
  const size_t block = values_.size() * sizeof(double);
  const bool same = ReadWholeFile(aside, old) && old.size() == kHeaderSize + block &&
                    std::memcmp(old.data() + kHeaderSize, values_.data(), block) == 0;
  if (same) {
    std::remove(aside.c_str());
    ReportRebuild("EDT::ReadTable3D", binaryPath, "had no stamp");
  } else {
    ReportRebuild("EDT::ReadTable3D", binaryPath,
                  "had no stamp and differs from the table of this layer (kept as " + aside + ")");
  }
}

int EDT::ReadTable3D(const std::string& name, int writeBinary) {
  const std::string textPath = DensityDirectory() + name;
  const std::string binaryPath = textPath + BinarySuffix();

  BinaryFile bytes;
  if (ReadBinaryFile(binaryPath, bytes)) {
    const std::string why = ReadBinary(binaryPath, bytes, nullptr);
    if (why.empty()) return 0;
    const bool haveText = static_cast<bool>(std::ifstream(textPath));
    std::cerr << "# EDT::ReadTable3D, binary table (" << binaryPath << ") not trusted: " << why
              << (haveText ? "; reading the text form\n" : "; the table will be rebuilt\n");
  }
  std::string text;
  if (!ReadWholeFile(textPath, text)) {
    std::cerr << "# Error: EDT::ReadTable3D, File not found: " << textPath << "\n";
    return 1;
  }
  ReadText(textPath, text);
  if (writeBinary != 0) SaveBinTable3D(textPath, TextInputs(text));
  return 0;
}

EDT::ReadAhead::ReadAhead(const std::string& name)
    : binaryPath_(DensityDirectory() + name + BinarySuffix()) {
  opened_ = Exists(binaryPath_) && ReadBinaryFile(binaryPath_, file_);
  if (!opened_ || file_.Size() < static_cast<size_t>(kHeaderSize)) return;
  // The checksum is only needed with a stamp, but taking it costs little beside the read.
  if (file_.split) {
    const std::string_view pieces[2] = {
        file_.header, std::string_view(reinterpret_cast<const char*>(file_.values.data()),
                                       file_.values.size() * sizeof(double))};
    file_.checksum = Checksum64(pieces, 2);
  } else {
    file_.checksum = Checksum64(file_.whole.data(), file_.whole.size());
  }
  file_.summed = true;
}

int EDT::ReadTable3D(const std::string& name, int writeBinary, const Expectation& expectation) {
  return ReadTable3D(name, writeBinary, expectation, nullptr);
}

int EDT::ReadTable3D(const std::string& name, int writeBinary, const Expectation& expectation,
                     ReadAhead* ahead) {
  const std::string textPath = DensityDirectory() + name;
  const std::string binaryPath = textPath + BinarySuffix();
  BinaryFile bytes;
  bool haveBinary = false;
  if (ahead != nullptr && ahead->binaryPath_ == binaryPath) {
    haveBinary = ahead->opened_;
    bytes = std::move(ahead->file_);
    ahead->opened_ = false;
  } else {
    haveBinary = Exists(binaryPath) && ReadBinaryFile(binaryPath, bytes);
  }

  if (Exists(textPath)) {
    std::string text;
    if (!ReadWholeFile(textPath, text)) {
      Fail(ExitCode::kCannotOpen, "# Error: EDT::ReadTable3D, I can't read " + textPath + "\n");
    }
    const std::string inputs = TextInputs(text);
    if (haveBinary) {
      const std::string why = ReadBinary(binaryPath, bytes, &inputs);
      if (why.empty()) {
        const std::string box = BoxProblem(expectation.edges);
        if (!box.empty()) RefuseUserTable(textPath, box);
        return 0;
      }
      ReportRebuild("EDT::ReadTable3D", binaryPath, why + " (made again from the text form)");
    }
    ReadText(textPath, text);
    const std::string box = BoxProblem(expectation.edges);
    if (!box.empty()) RefuseUserTable(textPath, box);
    if (writeBinary != 0) SaveBinTable3D(textPath, inputs);
    return 0;
  }
  if (!haveBinary) {
    std::cerr << "# Error: EDT::ReadTable3D, File not found: " << textPath << "\n";
    return 1;
  }

  const std::string stamped = StampedInputs(binaryPath);
  const bool madeFromText = stamped.rfind("density-text", 0) == 0;
  if (HasStamp(binaryPath) && !madeFromText) {
    // Built by this program: rebuilt whenever it is not exactly what this layer builds.
    const std::string why = ReadBinary(binaryPath, bytes, &expectation.buildInputs);
    if (why.empty()) return 0;
    ReportRebuild("EDT::ReadTable3D", binaryPath, why);
    return 1;
  }
  if (!madeFromText && expectation.programNamed) {
    // Most likely an earlier version's cache, but possibly a table someone put here by hand:
    // set aside rather than overwritten, and dropped once the rebuilt table proves equal to it.
    const std::string aside = binaryPath + ".unstamped";
    std::error_code error;
    fs::rename(binaryPath, aside, error);
    if (error) {
      ReportRebuild("EDT::ReadTable3D", binaryPath, "has no stamp");
    } else {
      setAside_ = aside;
    }
    return 1;
  }
  // The user's table (made from a text table that is gone, or put here under a name of the
  // user's choice): used when sound, never rebuilt over.
  const std::string why = ReadBinary(binaryPath, bytes, nullptr);
  if (!why.empty()) RefuseUserTable(binaryPath, why);
  const std::string box = BoxProblem(expectation.edges);
  if (!box.empty()) RefuseUserTable(binaryPath, box);
  return 0;
}

void EDT::SaveBinTable3D(const std::string& path, const std::string& stampInputs) {
  const std::string binaryPath = path + BinarySuffix();
  const std::string text = HeaderText(binaryPath, l1_, n1_, l2_, n2_, l3_, n3_);
  if (text.size() + 1 >= static_cast<size_t>(kHeaderSize)) {
    Fail(ExitCode::kBadInput, "# Error: EDT::SaveBinTable3D, the path is too long for the " +
                                  std::to_string(kHeaderSize) +
                                  "-byte table header: " + binaryPath + "\n");
  }
  const size_t block = values_.size() * sizeof(double);
  std::vector<char> file;
  try {
    file.assign(kHeaderSize + block, ' ');
  } catch (const std::bad_alloc&) {
    NoMemory();
  }
  std::memcpy(file.data(), text.data(), text.size());
  file[text.size()] = '\0';
  file[kHeaderSize - 1] = '\n';
  if (block > 0) std::memcpy(file.data() + kHeaderSize, values_.data(), block);
  if (!WriteFileAtomic(binaryPath, file.data(), file.size())) {
    Fail(ExitCode::kCannotCreate, "# Error: EDT::SaveBinTable3D, File not found: " + path + "\n");
  }
  if (!stampInputs.empty()) {
    WriteStamp(binaryPath, stampInputs, std::string_view(file.data(), file.size()));
    SettleSetAside(binaryPath);
  } else {
    // A stamp left from an earlier table of this name no longer describes it.
    std::remove(StampPath(binaryPath).c_str());
  }
  std::cerr << "# Binary 3D density table"
            << " written (" << binaryPath << ")"
            << "\n";
}

#if VANTOREL_WIDE
VANTOREL_WIDE_TARGET bool EDT::Axis::FractionLanesWide(const double* v, int n, double* fraction,
                                                       int* index) const {
  // FractionLanes with four lanes: the same operations, the selections as blends.
  const __m256d sign = _mm256_set1_pd(-0.0), zero = _mm256_setzero_pd();
  const __m256d len = _mm256_set1_pd(length), halfLength = _mm256_set1_pd(half);
  const __m256d inv = _mm256_set1_pd(inverse), limit = _mm256_set1_pd(2147483648.0);
  const __m256d face = _mm256_set1_pd(length - 1e-9), steps = _mm256_set1_pd(scale);
  const __m256d middle = _mm256_set1_pd(halfPoints);
  const __m256d top = _mm256_set1_pd(static_cast<double>(last));
  for (int k = 0; k < n; k += 4) {
    __m256d u = _mm256_add_pd(_mm256_loadu_pd(v + k), halfLength);
    const __m256d w = _mm256_mul_pd(u, inv);
    if (_mm256_movemask_pd(_mm256_cmp_pd(_mm256_andnot_pd(sign, w), limit, _CMP_LT_OS)) != 15) {
      return false;
    }
    const __m256d whole =
        _mm256_or_pd(_mm256_cvtepi32_pd(_mm256_cvttpd_epi32(w)), _mm256_and_pd(w, sign));
    u = _mm256_sub_pd(u, _mm256_mul_pd(len, whole));
    u = _mm256_blendv_pd(u, _mm256_add_pd(u, len), _mm256_cmp_pd(u, zero, _CMP_LT_OS));
    u = _mm256_blendv_pd(u, _mm256_sub_pd(u, len), _mm256_cmp_pd(u, face, _CMP_GE_OS));
    const __m256d g = _mm256_mul_pd(_mm256_sub_pd(u, halfLength), steps);
    const __m256d t = _mm256_add_pd(g, middle);
    const __m256d below = _mm256_and_pd(_mm256_cmp_pd(t, zero, _CMP_GT_OS),
                                        _mm256_cvtepi32_pd(_mm256_cvttpd_epi32(t)));
    const __m256d i = _mm256_blendv_pd(below, top, _mm256_cmp_pd(t, top, _CMP_GE_OS));
    _mm256_storeu_pd(fraction + k, _mm256_sub_pd(g, _mm256_sub_pd(i, middle)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(index + k), _mm256_cvttpd_epi32(i));
  }
  return true;
}

namespace {
// The z edge at `offset` from the lower corner of each of the cells c[0..3]: its lower values in
// `lower`, its upper ones in `upper`, cell j in lane j.
VANTOREL_WIDE_TARGET inline void EdgeLanes(const EDT::Cell* c, size_t offset, __m256d& lower,
                                           __m256d& upper) {
  const __m256d a =
      _mm256_set_m128d(_mm_loadu_pd(c[2].corner + offset), _mm_loadu_pd(c[0].corner + offset));
  const __m256d b =
      _mm256_set_m128d(_mm_loadu_pd(c[3].corner + offset), _mm_loadu_pd(c[1].corner + offset));
  lower = _mm256_unpacklo_pd(a, b);
  upper = _mm256_unpackhi_pd(a, b);
}
}  // namespace

VANTOREL_WIDE_TARGET void EDT::InterpolateEachWide(const Cell* cells, int n, double* rho) const {
  // TrilinearLanes on four cells at once, a cell in each lane: the corners of the four cells
  // gathered by their z edges (two adjacent values) into one register per corner, then Blend's
  // operations, in its order. A cell without a table or with a hole among its corners takes
  // Interpolate, with the other three of its four.
  const size_t sy = strideY_, sx = strideX_;
  const __m256d floor = _mm256_set1_pd(kDensityFloor), one = _mm256_set1_pd(1.0);
  int k = 0;
  for (; k + 4 <= n; k += 4) {
    const Cell* c = cells + k;
    if (c[0].corner == nullptr || c[1].corner == nullptr || c[2].corner == nullptr ||
        c[3].corner == nullptr) {
      for (int j = 0; j < 4; ++j) rho[k + j] = Interpolate(c[j]);
      continue;
    }
    __m256d c000, c001, c010, c011, c100, c101, c110, c111;
    EdgeLanes(c, 0, c000, c001);
    EdgeLanes(c, sy, c010, c011);
    EdgeLanes(c, sx, c100, c101);
    EdgeLanes(c, sx + sy, c110, c111);
    const __m256d above =
        _mm256_and_pd(_mm256_and_pd(_mm256_and_pd(_mm256_cmp_pd(c000, floor, _CMP_GT_OQ),
                                                  _mm256_cmp_pd(c001, floor, _CMP_GT_OQ)),
                                    _mm256_and_pd(_mm256_cmp_pd(c010, floor, _CMP_GT_OQ),
                                                  _mm256_cmp_pd(c011, floor, _CMP_GT_OQ))),
                      _mm256_and_pd(_mm256_and_pd(_mm256_cmp_pd(c100, floor, _CMP_GT_OQ),
                                                  _mm256_cmp_pd(c101, floor, _CMP_GT_OQ)),
                                    _mm256_and_pd(_mm256_cmp_pd(c110, floor, _CMP_GT_OQ),
                                                  _mm256_cmp_pd(c111, floor, _CMP_GT_OQ))));
    if (_mm256_movemask_pd(above) != 15) {  // a hole among some cell's corners
      for (int j = 0; j < 4; ++j) rho[k + j] = Interpolate(c[j]);
      continue;
    }
    const __m256d fx = _mm256_set_pd(c[3].fx, c[2].fx, c[1].fx, c[0].fx);
    const __m256d fy = _mm256_set_pd(c[3].fy, c[2].fy, c[1].fy, c[0].fy);
    const __m256d fz = _mm256_set_pd(c[3].fz, c[2].fz, c[1].fz, c[0].fz);
    const __m256d ax = _mm256_sub_pd(one, fx);
    const __m256d e00 = _mm256_add_pd(_mm256_mul_pd(c000, ax), _mm256_mul_pd(c100, fx));
    const __m256d e01 = _mm256_add_pd(_mm256_mul_pd(c001, ax), _mm256_mul_pd(c101, fx));
    const __m256d e10 = _mm256_add_pd(_mm256_mul_pd(c010, ax), _mm256_mul_pd(c110, fx));
    const __m256d e11 = _mm256_add_pd(_mm256_mul_pd(c011, ax), _mm256_mul_pd(c111, fx));
    const __m256d ay = _mm256_sub_pd(one, fy);
    const __m256d f0 = _mm256_add_pd(_mm256_mul_pd(e00, ay), _mm256_mul_pd(e10, fy));
    const __m256d f1 = _mm256_add_pd(_mm256_mul_pd(e01, ay), _mm256_mul_pd(e11, fy));
    const __m256d r =
        _mm256_add_pd(_mm256_mul_pd(f0, _mm256_sub_pd(one, fz)), _mm256_mul_pd(f1, fz));
    // rho > 0 ? rho : the floor.
    _mm256_storeu_pd(rho + k,
                     _mm256_blendv_pd(floor, r, _mm256_cmp_pd(r, _mm256_setzero_pd(), _CMP_GT_OQ)));
  }
  for (; k < n; ++k) rho[k] = Interpolate(cells[k]);
}

VANTOREL_WIDE_TARGET bool EDT::LocateEachWide(const Vector* points, int n, Cell* cells) const {
  double v[3][kMaxEach + 4], f[3][kMaxEach + 4];
  int index[3][kMaxEach + 4];
  for (int k = 0; k < n; ++k) {
    v[0][k] = points[k].x;
    v[1][k] = points[k].y;
    v[2][k] = points[k].z;
  }
  for (int axis = 0; axis < 3; ++axis) {
    for (int k = n; k < (n + 3) / 4 * 4; ++k) v[axis][k] = 0.0;  // lanes past the last point
    if (!axes_[axis].FractionLanesWide(v[axis], n, f[axis], index[axis])) return false;
  }
  for (int k = 0; k < n; ++k) {
    cells[k].fx = f[0][k];
    cells[k].fy = f[1][k];
    cells[k].fz = f[2][k];
    cells[k].corner =
        values_.data() + index[0][k] * strideX_ + index[1][k] * strideY_ + index[2][k];
  }
  return true;
}
#endif
