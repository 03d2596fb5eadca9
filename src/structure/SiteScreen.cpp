/*
 * Screens the sites in single precision, reading them as three blocks of slots floats (x, then y,
 * then z) and marking chosen sites as bits in words, one bit per slot. The corridor screen marks
 * sites near the particle's line. The nearest screen stores each site's squared distance from a
 * point and marks those within a margin of the least. Each screen runs eight lanes with AVX, four
 * with SSE, or one site at a time, using the same operations in the same order at every width. The
 * words are cleared first, and NaN padding fails every comparison, so it is never marked.
 */
#include "structure/SiteScreen.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
// Set only for x86-64 GCC-compatible builds, where the lane code below is compiled; elsewhere
// every screen runs one site at a time.
#define VANTOREL_SCREEN_LANES 1
#endif

namespace {

// One lane's values, the operations in the order every width uses.
struct LaneGeometry {
  float d2, p, diff;
};
inline LaneGeometry Geometry(float x, float y, float z, const CorridorScreen& s) {
  // p is the site's coordinate along u from P, and diff = d2 − p² is its squared distance from the
  // line through P along u when u has unit length. A site offset by (3, 4, 0) with u = (1, 0, 0)
  // gives d2 = 25, p = 3 and diff = 16.
  const float dx = x - s.px, dy = y - s.py, dz = z - s.pz;
  const float d2 = dx * dx + dy * dy + dz * dz;
  const float p = dx * s.ux + dy * s.uy + dz * s.uz;
  return {d2, p, d2 - p * p};
}

inline bool Listed(const LaneGeometry& g, const CorridorScreen& s) {
  // A site is listed when it is within nearLimit of P and within lineLimit of the line, or when it
  // lies beyond aheadLimit along u and within innerLimit of the line. A NaN coordinate makes both
  // clauses false.
  return (g.d2 <= s.nearLimit && g.diff < s.lineLimit) ||
         (g.p > s.aheadLimit && g.diff < s.innerLimit);
}

inline float Distance2(float x, float y, float z, float qx, float qy, float qz) {
  const float dx = x - qx, dy = y - qy, dz = z - qz;
  return dx * dx + dy * dy + dz * dz;
}

// Sites [from, slots) one at a time: the tail of the wider screens, and the screens where the
// processor has no lanes.
void CorridorOneByOne(const float* sites, size_t from, size_t slots, const CorridorScreen& s,
                      uint64_t* words) {
  // The y and z blocks start slots and 2 × slots floats into the array.
  const float* const y = sites + slots;
  const float* const z = y + slots;
  for (size_t i = from; i < slots; ++i) {
    if (Listed(Geometry(sites[i], y[i], z[i], s), s)) words[i / 64] |= uint64_t{1} << (i % 64);
  }
}

float DistancesOneByOne(const float* sites, size_t from, size_t slots, float qx, float qy, float qz,
                        float* d2, float least) {
  const float* const y = sites + slots;
  const float* const z = y + slots;
  for (size_t i = from; i < slots; ++i) {
    d2[i] = Distance2(sites[i], y[i], z[i], qx, qy, qz);
    least = d2[i] < least ? d2[i] : least;  // NaN padding is never smaller
  }
  return least;
}

void AtMostOneByOne(const float* values, size_t from, size_t slots, float limit, uint64_t* words) {
  for (size_t i = from; i < slots; ++i) {
    if (values[i] <= limit) words[i / 64] |= uint64_t{1} << (i % 64);
  }
}

#if defined(VANTOREL_SCREEN_LANES)

void AtMostFour(const float* values, size_t slots, float limit, uint64_t* words) {
  const __m128 bound = _mm_set1_ps(limit);
  // No tail: slots must be a multiple of four. Since i then is one too, the four mask bits never
  // cross a 64-bit word.
  for (size_t i = 0; i < slots; i += 4) {
    const __m128 below = _mm_cmple_ps(_mm_loadu_ps(values + i), bound);
    words[i / 64] |= static_cast<uint64_t>(_mm_movemask_ps(below)) << (i % 64);
  }
}

__attribute__((target("avx"))) void AtMostEight(const float* values, size_t slots, float limit,
                                                uint64_t* words) {
  const __m256 bound = _mm256_set1_ps(limit);
  // Whole eights go through the wide loop; the at most seven slots left go one by one from whole.
  const size_t whole = slots / 8 * 8;
  for (size_t i = 0; i < whole; i += 8) {
    const __m256 below = _mm256_cmp_ps(_mm256_loadu_ps(values + i), bound, _CMP_LE_OQ);
    words[i / 64] |= static_cast<uint64_t>(_mm256_movemask_ps(below)) << (i % 64);
  }
  _mm256_zeroupper();  // the tail's SSE code then pays no penalty for mixing widths
  AtMostOneByOne(values, whole, slots, limit, words);
}

void CorridorFour(const float* sites, size_t slots, const CorridorScreen& s, uint64_t* words) {
  const float* const y = sites + slots;
  const float* const z = y + slots;
  const __m128 px = _mm_set1_ps(s.px), py = _mm_set1_ps(s.py), pz = _mm_set1_ps(s.pz);
  const __m128 ux = _mm_set1_ps(s.ux), uy = _mm_set1_ps(s.uy), uz = _mm_set1_ps(s.uz);
  const __m128 nearLimit = _mm_set1_ps(s.nearLimit), lineLimit = _mm_set1_ps(s.lineLimit);
  const __m128 aheadLimit = _mm_set1_ps(s.aheadLimit), innerLimit = _mm_set1_ps(s.innerLimit);
  // Like AtMostFour, this reads whole fours with no tail, so it relies on slots being a multiple
  // of four.
  for (size_t i = 0; i < slots; i += 4) {
    const __m128 dx = _mm_sub_ps(_mm_loadu_ps(sites + i), px);
    const __m128 dy = _mm_sub_ps(_mm_loadu_ps(y + i), py);
    const __m128 dz = _mm_sub_ps(_mm_loadu_ps(z + i), pz);
    const __m128 d2 =
        _mm_add_ps(_mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dy, dy)), _mm_mul_ps(dz, dz));
    const __m128 p =
        _mm_add_ps(_mm_add_ps(_mm_mul_ps(dx, ux), _mm_mul_ps(dy, uy)), _mm_mul_ps(dz, uz));
    const __m128 diff = _mm_sub_ps(d2, _mm_mul_ps(p, p));
    // The same two clauses as Listed, with ordered compares, so NaN lanes stay unmarked.
    const __m128 listed =
        _mm_or_ps(_mm_and_ps(_mm_cmple_ps(d2, nearLimit), _mm_cmplt_ps(diff, lineLimit)),
                  _mm_and_ps(_mm_cmpgt_ps(p, aheadLimit), _mm_cmplt_ps(diff, innerLimit)));
    words[i / 64] |= static_cast<uint64_t>(_mm_movemask_ps(listed)) << (i % 64);
  }
}

float DistancesFour(const float* sites, size_t slots, float qx, float qy, float qz, float* d2) {
  const float* const y = sites + slots;
  const float* const z = y + slots;
  const __m128 x0 = _mm_set1_ps(qx), y0 = _mm_set1_ps(qy), z0 = _mm_set1_ps(qz);
  // Starts at infinity, so an all-NaN input leaves it there; ScreenNearestWidth reads that as no
  // site found.
  __m128 least = _mm_set1_ps(std::numeric_limits<float>::infinity());
  for (size_t i = 0; i < slots; i += 4) {
    const __m128 dx = _mm_sub_ps(_mm_loadu_ps(sites + i), x0);
    const __m128 dy = _mm_sub_ps(_mm_loadu_ps(y + i), y0);
    const __m128 dz = _mm_sub_ps(_mm_loadu_ps(z + i), z0);
    const __m128 r2 =
        _mm_add_ps(_mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dy, dy)), _mm_mul_ps(dz, dz));
    _mm_storeu_ps(d2 + i, r2);
    least = _mm_min_ps(r2, least);  // the second operand where the first is NaN
  }
  float lanes[4];
  _mm_storeu_ps(lanes, least);
  return std::min(std::min(lanes[0], lanes[1]), std::min(lanes[2], lanes[3]));
}

// Eight lanes with the AVX instructions (no FMA: the products are rounded before the sums, as
// in every other width).
__attribute__((target("avx"))) void CorridorEight(const float* sites, size_t slots,
                                                  const CorridorScreen& s, uint64_t* words) {
  const float* const y = sites + slots;
  const float* const z = y + slots;
  const __m256 px = _mm256_set1_ps(s.px), py = _mm256_set1_ps(s.py), pz = _mm256_set1_ps(s.pz);
  const __m256 ux = _mm256_set1_ps(s.ux), uy = _mm256_set1_ps(s.uy), uz = _mm256_set1_ps(s.uz);
  const __m256 nearLimit = _mm256_set1_ps(s.nearLimit), lineLimit = _mm256_set1_ps(s.lineLimit);
  const __m256 aheadLimit = _mm256_set1_ps(s.aheadLimit);
  const __m256 innerLimit = _mm256_set1_ps(s.innerLimit);
  // Each eight-lane mask lands at an offset that is a multiple of eight, so it never straddles two
  // words.
  const size_t whole = slots / 8 * 8;
  for (size_t i = 0; i < whole; i += 8) {
    const __m256 dx = _mm256_sub_ps(_mm256_loadu_ps(sites + i), px);
    const __m256 dy = _mm256_sub_ps(_mm256_loadu_ps(y + i), py);
    const __m256 dz = _mm256_sub_ps(_mm256_loadu_ps(z + i), pz);
    const __m256 d2 = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(dx, dx), _mm256_mul_ps(dy, dy)),
                                    _mm256_mul_ps(dz, dz));
    const __m256 p = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(dx, ux), _mm256_mul_ps(dy, uy)),
                                   _mm256_mul_ps(dz, uz));
    const __m256 diff = _mm256_sub_ps(d2, _mm256_mul_ps(p, p));
    const __m256 listed = _mm256_or_ps(_mm256_and_ps(_mm256_cmp_ps(d2, nearLimit, _CMP_LE_OQ),
                                                     _mm256_cmp_ps(diff, lineLimit, _CMP_LT_OQ)),
                                       _mm256_and_ps(_mm256_cmp_ps(p, aheadLimit, _CMP_GT_OQ),
                                                     _mm256_cmp_ps(diff, innerLimit, _CMP_LT_OQ)));
    words[i / 64] |= static_cast<uint64_t>(_mm256_movemask_ps(listed)) << (i % 64);
  }
  _mm256_zeroupper();
  CorridorOneByOne(sites, whole, slots, s, words);
}

__attribute__((target("avx"))) float DistancesEight(const float* sites, size_t slots, float qx,
                                                    float qy, float qz, float* d2) {
  const float* const y = sites + slots;
  const float* const z = y + slots;
  const __m256 x0 = _mm256_set1_ps(qx), y0 = _mm256_set1_ps(qy), z0 = _mm256_set1_ps(qz);
  __m256 least = _mm256_set1_ps(std::numeric_limits<float>::infinity());
  const size_t whole = slots / 8 * 8;
  for (size_t i = 0; i < whole; i += 8) {
    const __m256 dx = _mm256_sub_ps(_mm256_loadu_ps(sites + i), x0);
    const __m256 dy = _mm256_sub_ps(_mm256_loadu_ps(y + i), y0);
    const __m256 dz = _mm256_sub_ps(_mm256_loadu_ps(z + i), z0);
    const __m256 r2 = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(dx, dx), _mm256_mul_ps(dy, dy)),
                                    _mm256_mul_ps(dz, dz));
    _mm256_storeu_ps(d2 + i, r2);
    least = _mm256_min_ps(r2, least);
  }
  float lanes[8];
  _mm256_storeu_ps(lanes, least);
  float smallest = std::numeric_limits<float>::infinity();
  // Reduces the eight lane minima. The tail then continues from that value, so the least covers
  // every slot.
  for (float v : lanes) smallest = std::min(smallest, v);
  _mm256_zeroupper();
  return DistancesOneByOne(sites, whole, slots, qx, qy, qz, d2, smallest);
}

#endif

bool Eight() {
#if defined(VANTOREL_SCREEN_LANES)
  // The processor test runs once, on the first call, and its result is kept.
  static const bool available = __builtin_cpu_supports("avx");
  return available;
#else
  return false;
#endif
}

void Clear(uint64_t* words, size_t slots) {
  // One word per 64 slots, rounded up: 100 slots clear two words, so words must hold at least that
  // many.
  std::memset(words, 0, (slots + 63) / 64 * sizeof(uint64_t));
}

}  // namespace

bool EightLanesAvailable() {
  return Eight();
}

void ScreenCorridorWidth(int lanes, const float* sites, size_t slots, const CorridorScreen& s,
                         uint64_t* words) {
  Clear(words, slots);
#if defined(VANTOREL_SCREEN_LANES)
  // Eight lanes are used only when asked for and the processor has AVX. A request for eight
  // without AVX, or for four, takes the four-lane path, and anything less goes one by one.
  if (lanes == 8 && Eight()) return CorridorEight(sites, slots, s, words);
  if (lanes >= 4) return CorridorFour(sites, slots, s, words);
#endif
  CorridorOneByOne(sites, 0, slots, s, words);
}

bool ScreenNearestWidth(int lanes, const float* sites, size_t slots, float qx, float qy, float qz,
                        double margin, float* d2, uint64_t* words) {
  // d2 receives every slot's squared distance, so it must hold slots floats, and words must be
  // sized as for the corridor screen.
  Clear(words, slots);
  const bool eight = lanes == 8 && Eight();
  const bool four = lanes >= 4;
  float least = std::numeric_limits<float>::infinity();
#if defined(VANTOREL_SCREEN_LANES)
  if (eight) {
    least = DistancesEight(sites, slots, qx, qy, qz, d2);
  } else if (four) {
    least = DistancesFour(sites, slots, qx, qy, qz, d2);
  } else
#endif
  {
    least = DistancesOneByOne(sites, 0, slots, qx, qy, qz, d2, least);
  }
  // When every slot is NaN padding, or there are none, least stays infinite. Then no bit is set
  // and the result is false, although d2 has been written.
  if (!(least < std::numeric_limits<float>::infinity())) return false;
  // The bound rounded up to single precision keeps every value at most least + margin.
  const double limit = static_cast<double>(least) + margin;
  auto bound = static_cast<float>(limit);
  // With least 4 and margin 1e-9, for example, the sum rounds down to 4.0f, so bound moves up one
  // float step to about 4.00000048.
  if (static_cast<double>(bound) < limit) {
    bound = std::nextafter(bound, std::numeric_limits<float>::infinity());
  }
#if defined(VANTOREL_SCREEN_LANES)
  if (eight) {
    AtMostEight(d2, slots, bound, words);
  } else if (four) {
    AtMostFour(d2, slots, bound, words);
  } else
#endif
  {
    AtMostOneByOne(d2, 0, slots, bound, words);
  }
  return true;
}

void ScreenCorridor(const float* sites, size_t slots, const CorridorScreen& s, uint64_t* words) {
  // The default width is eight. It falls back to four lanes without AVX, and to one site at a time
  // on builds without lanes.
  ScreenCorridorWidth(8, sites, slots, s, words);
}

bool ScreenNearest(const float* sites, size_t slots, float qx, float qy, float qz, double margin,
                   float* d2, uint64_t* words) {
  return ScreenNearestWidth(8, sites, slots, qx, qy, qz, margin, d2, words);
}
