#include "base/CubeRootLanes.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "base/WideLanes.h"

#if defined(__x86_64__) && defined(__SSE2__)
#define VANTOREL_CUBE_ROOT_LANES 1
#else
#define VANTOREL_CUBE_ROOT_LANES 0
#endif

#if VANTOREL_CUBE_ROOT_LANES
namespace {

// The library's constants, bit for bit. The polynomial u(m) approximates m^(1/3) on [0.5, 1);
// its evaluation order (Horner's rule from the highest power, the constant terms subtracted or
// added as the signs fall) is the library's.
constexpr double kP6 = 0.145263899385486377;  // 0x3fc29801e893366d
constexpr double kP5 = 0.784932344976639262;  // 0x3fe91e2a6fe7e984
constexpr double kP4 = 1.83469277483613086;   // 0x3ffd5ae6cfa20f0c
constexpr double kP3 = 2.44693122563534430;   // 0x40039350adad51ec
constexpr double kP2 = 2.11499494167371287;   // 0x4000eb8277cd8d5d
constexpr double kP1 = 1.50819193781584896;   // 0x3ff8218dde9028b4
constexpr double kP0 = 0.354895765043919860;  // 0x3fd6b69cba168ff2
// 2^(r/3) for r = -2..2, the factor of e mod 3 (C's remainder, negative for negative e).
constexpr double kCbrt2 = 1.2599210498948731648;     // 0x3ff428a2f98d728b
constexpr double kSqrCbrt2 = 1.5874010519681994748;  // 0x3ff965fea53d6e3d
constexpr double kFactor[5] = {1.0 / kSqrCbrt2, 1.0 / kCbrt2, 1.0, kCbrt2, kSqrCbrt2};
constexpr double kSmallestNormal = 2.2250738585072014e-308;
constexpr double kLargest = 1.7976931348623157e+308;
constexpr double kTwo54 = 0x1p54;  // scales a subnormal into the normal range
constexpr double kTwo52 = 0x1p52;
constexpr int64_t kTwo52Bits = 0x4330000000000000;
constexpr int64_t kMantissa = 0x000FFFFFFFFFFFFF;
constexpr int64_t kHalf = 0x3FE0000000000000;  // 0.5, and the exponent field of [0.5, 1)
constexpr int64_t kFactorBits[5] = {
    std::bit_cast<int64_t>(kFactor[0]), std::bit_cast<int64_t>(kFactor[1]),
    std::bit_cast<int64_t>(kFactor[2]), std::bit_cast<int64_t>(kFactor[3]),
    std::bit_cast<int64_t>(kFactor[4])};

static_assert(kFactor[0] == 0.6299605249474365 && kFactor[1] == 0.7937005259840997);

// The lanes of one register, N doubles (2: SSE2; 4: AVX2 when the caller is compiled for it).
// Always inlined, so that the caller's vector width is the one used.
template <int N>
struct Lanes {
  typedef double D __attribute__((vector_size(8 * N)));
  typedef int64_t I __attribute__((vector_size(8 * N)));
  typedef uint64_t U __attribute__((vector_size(8 * N)));
  typedef int32_t H __attribute__((vector_size(4 * N)));
};

// y[0..N) = cbrt(x[0..N)).
template <int N>
[[gnu::always_inline]] inline void CubeRootLanes(const double* in, double* out) {
  using D = typename Lanes<N>::D;
  using I = typename Lanes<N>::I;
  using U = typename Lanes<N>::U;
  using H = typename Lanes<N>::H;
  constexpr int64_t kSign = INT64_MIN;
  D x;
  std::memcpy(&x, in, sizeof x);
  const I bits = (I)x;
  const D a = (D)(bits & ~kSign);  // |x|
  // frexp: |x| = m·2^e, m in [0.5, 1). A subnormal is first brought into the normal range by
  // 2^54 (exactly), as the library's frexp does.
  const I tiny = a < kSmallestNormal;
  const D scaled = (D)((tiny & (I)(a * kTwo54)) | (~tiny & (I)a));
  const D lift = (D)(tiny & (I)(D{} + 54.0));
  // The biased exponent as a double (2^52 + E - 2^52), then e = E - 1022 - lift.
  const D biased = (D)((((U)scaled) >> 52) | kTwo52Bits) - kTwo52;
  const D e = (biased - 1022.0) - lift;
  const D m = (D)((((I)scaled) & kMantissa) | kHalf);
  // e/3 truncated towards zero as C divides integers, and the remainder, for the whole number e
  // (|e| < 1100): (e ± 1/2)/3 lies 1/6, 1/2 or 5/6 beyond the quotient's whole part towards the
  // sign of e, far from the next whole number whatever the rounding of the product.
  const D half = (D)((((I)e) & kSign) | kHalf);
  const D q = __builtin_convertvector(__builtin_convertvector((e + half) * (1.0 / 3.0), H), D);
  const D r = e - 3.0 * q;
  const I factor = ((r == -2.0) & kFactorBits[0]) | ((r == -1.0) & kFactorBits[1]) |
                   ((r == 0.0) & kFactorBits[2]) | ((r == 1.0) & kFactorBits[3]) |
                   ((r == 2.0) & kFactorBits[4]);

  D u = kP5 - kP6 * m;
  u = u * m - kP4;
  u = u * m + kP3;
  u = u * m - kP2;
  u = u * m + kP1;
  u = u * m + kP0;
  const D u3 = (u * u) * u;
  const D numerator = (u3 + (m + m)) * u;
  const D denominator = (u3 + u3) + m;
  D y = numerator / denominator * (D)factor;
  y = (D)((I)y ^ (bits & kSign));  // the sign of x
  // ldexp by q: |y| lies within [0.3, 1.6) and |q| <= 358, so y·2^q is normal and exact. 2^q
  // is made from the whole number 2^52 + 1023 + q, whose low bits are the biased exponent.
  const D power = (D)(((U)(q + (kTwo52 + 1023.0))) << 52);
  y = y * power;
  // Zeros, infinities and NaNs (a > 0 false, or a above the largest double): x + x.
  const I special = ~(a > 0.0) | (a > kLargest);
  const D result = (D)((special & (I)(x + x)) | (~special & (I)y));
  std::memcpy(out, &result, sizeof result);
}

template <int N>
[[gnu::always_inline]] inline void EachInLanes(const double* x, double* y, int n) {
  int k = 0;
  for (; k + N <= n; k += N) CubeRootLanes<N>(x + k, y + k);
  if (k == n) return;
  // The last few in a register of their own, padded with ones.
  double in[N], out[N];
  for (int i = 0; i < N; ++i) in[i] = k + i < n ? x[k + i] : 1.0;
  CubeRootLanes<N>(in, out);
  for (int i = 0; k + i < n; ++i) y[k + i] = out[i];
}

}  // namespace
#endif

namespace cube_root_lanes {

void Narrow(const double* x, double* y, int n) {
#if VANTOREL_CUBE_ROOT_LANES
  EachInLanes<2>(x, y, n);
#else
  for (int k = 0; k < n; ++k) y[k] = std::cbrt(x[k]);
#endif
}

#if VANTOREL_WIDE && VANTOREL_CUBE_ROOT_LANES
VANTOREL_WIDE_TARGET void Wide(const double* x, double* y, int n) {
  EachInLanes<4>(x, y, n);
}
#else
void Wide(const double* x, double* y, int n) {
  Narrow(x, y, n);
}
#endif

}  // namespace cube_root_lanes
