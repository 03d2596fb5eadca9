#include <gtest/gtest.h>

#include <cstdlib>

#include "base/SignRandom.h"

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
// the same sequence across the moves of the kept words.
TEST(SignRandom, RunsOfValuesContinueTheLibraryStream) {
  std::srand(1);
  SignRandom stream;
  int32_t values[SignRandom::kMaxValues];
  int drawn = 0;
  for (int n : {1, 3, 255, 256, 7, 256, 256, 31, 200, 2, 256, 4, 5, 6, 192, 192, 9}) {
    stream.Next(n, values);
    for (int i = 0; i < n; ++i, ++drawn) ASSERT_EQ(values[i], std::rand()) << "draw " << drawn;
    for (int i = 0; i < n % 5; ++i, ++drawn)
      ASSERT_EQ(stream.Next(), std::rand()) << "draw " << drawn;
  }
}
