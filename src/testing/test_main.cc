#include <gtest/gtest.h>

#include "testing/test_env.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Nothing a test does may touch the real home directory.
  quillmark::testing::IsolateHome();
  return RUN_ALL_TESTS();
}
