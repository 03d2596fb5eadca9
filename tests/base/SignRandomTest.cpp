#include <gtest/gtest.h>

#include <cstdlib>

#include "base/SignRandom.h"
#include "base/WideLanes.h"

// The thermal signs must follow the C library's rand() exactly, so that runs stay reproducible
// and match the library's unseeded stream.
TEST(SignRandom, ReproducesTheLibraryStreamAfterSeedOne) {
  std::srand(1);
  SignRandom stream;
  for (int i = 0; i < 200000; ++i) {
    ASSERT_EQ(stream.Next(), std::rand()) << "draw " << i;
  }
}

// Values taken in runs of any length up to the most at once, mixed with single draws, continue
// the same sequence across the moves of the kept words; with the runs made three at a time and,
// where the processor has AVX2, six at a time.
TEST(SignRandom, RunsOfValuesContinueTheLibraryStream) {
  for (const bool wide : {false, true}) {
    std::srand(1);
    SignRandom stream;
    stream.UseWideLanes(wide);
    SCOPED_TRACE(stream.WideLanes() ? "six at a time" : "three at a time");
    int32_t values[SignRandom::kMaxValues];
    int drawn = 0;
    for (int n : {1, 3, 255, 256, 7,  256, 256, 31, 200, 2,  256, 4,   5,   6,   192, 192,
                  9, 8, 13,  14,  15, 16,  17,  18, 19,  20, 21,  250, 251, 252, 253, 254}) {
      stream.Next(n, values);
      for (int i = 0; i < n; ++i, ++drawn) ASSERT_EQ(values[i], std::rand()) << "draw " << drawn;
      for (int i = 0; i < n % 5; ++i, ++drawn)
        ASSERT_EQ(stream.Next(), std::rand()) << "draw " << drawn;
    }
  }
}
