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
