#include "util/process.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

// After start-up no core file can be written: it would hold the PIN and the
// API key.
TEST(Process, CoreDumpsAreOff) {
  ASSERT_TRUE(kelvarin::util::disableCoreDumps());
  rlimit r{};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &r), 0);
  EXPECT_EQ(r.rlim_cur, 0u);
  EXPECT_EQ(r.rlim_max, 0u);
#ifdef __linux__
  EXPECT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
#endif
}
