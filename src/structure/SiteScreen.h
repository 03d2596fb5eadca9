// Single-precision screens over the environment's coordinate arrays (x, then y, then z, `slots`
// values each, `slots` a multiple of four, padded with NaN). They only pick which sites the exact
// double-precision tests look at, and every width computes each lane with the same operations in
// the same order (no fused multiply-add), so a screen's outcome is the same whichever width runs
// it: processes of one run on different machines agree.
#pragma once

#include <cstddef>
#include <cstdint>

// The particle (in the sites' frame), its direction and the four limits of the partner search's
// screen. A site is listed when it may be near the line (d² <= nearLimit and d² − p² <
// lineLimit) or may be hit (p > aheadLimit and d² − p² < innerLimit), with d = site − position
// and p = d·direction.
struct CorridorScreen {
  float px, py, pz;
  float ux, uy, uz;
  float nearLimit, lineLimit, aheadLimit, innerLimit;
};

// Sets bit i % 64 of words[i / 64] for every listed site i < slots and clears the others
// ((slots + 63) / 64 words).
void ScreenCorridor(const float* sites, size_t slots, const CorridorScreen& s, uint64_t* words);

// The sites that may be nearest to (qx, qy, qz): the squared distances (single precision) of
// every site go to d2 (`slots` values, NaN for the padding), and the sites whose value is at
// most the smallest plus `margin` (rounded up) get their bit of `words` ((slots + 63) / 64 words,
// the others cleared). Returns false when no site has a distance (then no bit is set).
bool ScreenNearest(const float* sites, size_t slots, float qx, float qy, float qz, double margin,
                   float* d2, uint64_t* words);

// The same screens at a fixed width, four lanes or (where the processor has them) eight; the
// functions above pick the widest available. For tests.
void ScreenCorridorWidth(int lanes, const float* sites, size_t slots, const CorridorScreen& s,
                         uint64_t* words);
bool ScreenNearestWidth(int lanes, const float* sites, size_t slots, float qx, float qy, float qz,
                        double margin, float* d2, uint64_t* words);
// Whether this processor runs the eight-lane screens.
bool EightLanesAvailable();
