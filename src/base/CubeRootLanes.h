// Cube roots of several doubles at once that are bit for bit those of the C library's cbrt.
//
// The run-wide stream takes r_s = (3 / (4π ρ))^(1/3) at every sample of a step through
// std::cbrt, and its results must keep their bits. The routine here repeats the operations of
// the C library's cube root (GNU C library 2.36, the generic double routine) in the same order,
// in two lanes (SSE2, every x86-64) or four (AVX2): x = m·2^e with m in [0.5, 1), a degree-6
// polynomial u(m), the rational correction u·(u³ + 2m)/(2u³ + m), the factor 2^((e mod 3)/3)
// and the power 2^(e/3). Each lane makes the same roundings as the scalar routine, so the
// results are the library's, not merely close to them. The bits follow that library's routine:
// on a system whose cbrt is another one, the test that compares the two over 10^7 inputs fails
// loudly rather than the results drifting.
#pragma once

namespace cube_root_lanes {

// y[k] = std::cbrt(x[k]) for k < n (y may be x), two lanes at a time (on x86-64; elsewhere
// std::cbrt itself). Any double: zeros, infinities and NaNs come out as the library gives them (x +
// x), negative x and subnormals as well.
void Narrow(const double* x, double* y, int n);

// The same four lanes at a time; only where wide_lanes::Available() (AVX2). The same bits as
// Narrow.
void Wide(const double* x, double* y, int n);

// Wide when `wide` (which the caller sets only where the processor has AVX2), else Narrow.
inline void Each(const double* x, double* y, int n, bool wide) {
  if (wide) {
    Wide(x, y, n);
  } else {
    Narrow(x, y, n);
  }
}

}  // namespace cube_root_lanes
