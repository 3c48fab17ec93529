// The entry of the in-process test binaries: every test runs against an X server of its own.
#include <gtest/gtest.h>

#include "support/xserver.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  testing::AddGlobalTestEnvironment(new TXServerEnvironment);
  return RUN_ALL_TESTS();
}
