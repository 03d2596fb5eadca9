// RANMAR (Marsaglia-Zaman) uniform generator in exact integer arithmetic, and the two compound
// draws of the engine: a uniformly random rotation and the beam divergence deflection.
#pragma once

#include <cmath>
#include <cstdint>

#include "base/Matrix3.h"
#include "base/SignRandom.h"
#include "base/Vector.h"
#include "base/WideLanes.h"

class RandomGenerator {
 public:
  RandomGenerator() { Seed(1802, 9373); }

  // The shared RANMAR stream of the run.
  void Seed(int32_t seed1, int32_t seed2);
  // A stream of its own for one ion (xoshiro256**): the state is four successive outputs of a
  // SplitMix64 sequence started from StreamKey(seed1, seed2, ion). Every ion of a run gets an
  // independent stream that depends only on the two seeds and its index, whatever order or
  // process follows it.
  void SeedIon(int32_t seed1, int32_t seed2, uint64_t ion);
  static uint64_t StreamKey(int32_t seed1, int32_t seed2, uint64_t ion);
  bool PerIon() const { return perIon_; }

  // 64 random bits of the per-ion stream.
  uint64_t Bits() {
    const uint64_t result = Rotl(s_[1] * 5, 7) * 9;
    const uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = Rotl(s_[3], 45);
    return result;
  }

  // Uniform in [0, 1); 0 is possible, 1 is not.
  double Uniform() {
    if (perIon_) return static_cast<double>(Bits() >> 11) * (1.0 / 9007199254740992.0);
    if (next_ == end_) Refill();
    return block_[next_++] * (1.0 / 16777216.0);
  }

  // Most values WholeUniforms(n) hands out at once.
  static constexpr int kMaxUniforms = 384;
  // The next n (<= kMaxUniforms) uniforms of the shared stream as the whole numbers k in
  // [0, 2^24) of the uniforms k·2^-24 (exactly what n calls of Uniform() would return, in the
  // same order); they are used up and stay readable until the next draw.
  const int32_t* WholeUniforms(int n) {
    if (end_ - next_ < n) Refill();
    const int32_t* values = block_ + next_;
    next_ += n;
    return values;
  }
  // The stream of the signs of thermal displacements; Seed starts it again from its seed 1.
  SignRandom signs;
  // The run-wide stream's batches in eight lanes where the processor has AVX2 (the default), or
  // in four (off, or no AVX2), for this generator and its sign stream: the same values either
  // way.
  void UseWideLanes(bool on) {
    wide_ = on && wide_lanes::Available();
    signs.UseWideLanes(on);
  }
  bool WideLanes() const { return wide_; }

  // A rotation drawn uniformly over all orientations (determinant +1): from three angles in the
  // shared stream (RandomRotationFrom), from a unit quaternion in a per-ion stream
  // (QuaternionRotationFrom, about a third of the work).
  void RandomRotation(Matrix3& out);
  // Deflects the unit vector `dir` within a cone of `angle` degrees; returns `type` unchanged.
  int DivergeDirection(Vector& dir, int type, double angle);

 private:
  static uint64_t Rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

  // RANMAR worked out ahead in batches. Its lagged subtraction x[n] = x[n-97] - x[n-33] (mod
  // 2^24) leaves the 33 values of a run independent of each other, and the carry it takes off
  // is an arithmetic sequence modulo 16777213, so a batch is computed lane by lane. The values
  // are kept as whole numbers; a uniform is one of them times 2^-24, exactly.
  static constexpr int kBatch = 128;                    // values made per batch
  static constexpr int kBlock = kMaxUniforms + kBatch;  // uniforms held at most
  // Moves the unused uniforms to the front and adds batches until more than kMaxUniforms are
  // held.
  void Refill();
  void MakeBatch();
  void MakeBatchWide();  // the same values, eight lanes at a time (AVX2)

  bool perIon_ = false;
  bool wide_ = wide_lanes::Available();
  uint64_t s_[4] = {};
  int32_t c_ = 362436;  // the carry of the last value made
  int next_ = 0;        // the next uniform handed out
  int end_ = 0;         // one past the last one made
  // The last 97 values of the lagged sequence (oldest first), then room for a batch.
  alignas(16) int32_t lag_[97 + kBatch] = {};
  alignas(16) int32_t block_[kBlock];
};

// The compound draws, written against any source of uniforms in [0, 1) (a callable returning
// double). The generator's members pass its own Uniform(); tests pass fixed sequences.
namespace random_draws {
// (cos, sin) of a uniform azimuth by rejection in the unit quarter disc (twice the polar angle
// of the accepted point).
template <typename Draw>
inline void Azimuth(Draw& draw, double& c, double& s) {
  double u1, u2, q;
  do {
    u1 = draw();
    u2 = draw();
    q = u1 * u1 + u2 * u2;
  } while (q > 1.0);
  c = (u1 * u1 - u2 * u2) / q;
  s = 2.0 * u1 * u2 / q;
}
}  // namespace random_draws

// Rotation by phi about z, theta about y and psi about z, with cos(theta) uniform in (-1, 1):
// uniformly distributed over orientations.
template <typename Draw>
void RandomRotationFrom(Draw&& draw, Matrix3& out) {
  double B, C;
  random_draws::Azimuth(draw, B, C);
  if (draw() > 0.5) C = -C;
  double A = draw();
  if (draw() > 0.5) A = -A;
  const double D = std::sqrt(1.0 - A * A);
  double t, w;
  random_draws::Azimuth(draw, t, w);
  if (draw() > 0.5) w = -w;
  out.row[0] = {A * B * t - w * C, -t * C - A * B * w, B * D};
  out.row[1] = {t * A * C + w * B, B * t - w * A * C, C * D};
  out.row[2] = {-t * D, w * D, A};
}

// The rotation of a unit quaternion uniform on the 3-sphere, which is uniform over orientations,
// drawn from 64-bit words (a callable returning uint64_t). The quaternion takes two points
// uniform in the unit disc, (x1, x2) and (x3, x4) with s1 and s2 their squared radii, as
// (x1, x2, x3·√((1-s1)/s2), x4·√((1-s1)/s2)); a point's two coordinates are the two signed
// 32-bit halves of one word times 2^-31, and a point outside the disc (or, for the second, at its
// centre) is drawn again.
template <typename Bits>
void QuaternionRotationFrom(Bits&& bits, Matrix3& out) {
  constexpr double kScale = 1.0 / 2147483648.0;  // 2^-31
  auto point = [&](double& a, double& b) {
    const uint64_t word = bits();
    a = static_cast<int32_t>(static_cast<uint32_t>(word >> 32)) * kScale;
    b = static_cast<int32_t>(static_cast<uint32_t>(word)) * kScale;
    return a * a + b * b;
  };
  double w, x, s1;
  do {
    s1 = point(w, x);
  } while (!(s1 < 1.0));
  double y, z, s2;
  do {
    s2 = point(y, z);
  } while (!(s2 < 1.0) || s2 == 0.0);
  const double k = std::sqrt((1.0 - s1) / s2);
  y *= k;
  z *= k;
  const double xx = x * x, yy = y * y, zz = z * z;
  const double xy = x * y, xz = x * z, yz = y * z;
  const double wx = w * x, wy = w * y, wz = w * z;
  out.row[0] = {1.0 - 2.0 * (yy + zz), 2.0 * (xy - wz), 2.0 * (xz + wy)};
  out.row[1] = {2.0 * (xy + wz), 1.0 - 2.0 * (xx + zz), 2.0 * (yz - wx)};
  out.row[2] = {2.0 * (xz - wy), 2.0 * (yz + wx), 1.0 - 2.0 * (xx + yy)};
}

// Deflects the unit vector `dir` within a cone of `angle` degrees. Type 0: uniform in solid
// angle over the cone; type 1: raised-cosine profile peaking on the axis (cone half-angle
// scaled by 1/sqrt(2)); other types: on the cone's surface (type 2 also scaled).
template <typename Draw>
int DivergeDirectionFrom(Draw&& draw, Vector& dir, int type, double angle) {
  constexpr double kPi = 3.141592653589793;
  const double half = (type == 1 || type == 2) ? angle * 0.707106781 : angle;
  const double c = std::cos(half * kPi / 180.0);
  double cphi, sphi;
  random_draws::Azimuth(draw, cphi, sphi);
  if (draw() > 0.5) sphi = -sphi;
  double o;
  if (type == 0) {
    o = draw();
  } else if (type == 1) {
    double psi, p2;
    do {
      const double p1 = draw();
      psi = (2.0 * p1 - 1.0) * kPi;
      p2 = draw();
    } while (2.0 * p2 > 1.0 + std::cos(psi));
    o = std::cos(psi);
  } else {
    o = 0.0;
  }
  const double ct = o * (1.0 - c) + c;
  const double st = std::sqrt(std::fmax(0.0, 1.0 - ct * ct));  // rounding may push ct past 1
  Vector e1, e2;
  if (1.0 - std::fabs(dir.x) >= 1e-6) {
    e1 = {0.0, -dir.z, dir.y};
    e2 = dir.x * dir - UnitX;
  } else {
    e1 = {-dir.y, dir.x, 0.0};
    e2 = dir.z * dir - Vector{0.0, 0.0, 1.0};
  }
  dir = ct * dir + st * (cphi * ((1.0 / Norm(e1)) * e1) + sphi * ((1.0 / Norm(e2)) * e2));
  dir = Unit(dir);
  return type;
}
