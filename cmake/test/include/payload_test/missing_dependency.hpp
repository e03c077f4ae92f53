// A test that cannot run because something it needs is missing from this machine (a package, a
// tool, a kernel feature) says so with PAYLOAD_SKIP_MISSING_DEPENDENCY() instead of GTEST_SKIP():
//
//   if (!peerInstalled()) PAYLOAD_SKIP_MISSING_DEPENDENCY() << "node-mavlink: run ...";
//
// Such a test did not pass. Locally it is skipped and CTest reports its program skipped (the
// program prints the marker its registration matches, see cmake/test/missing_dependency.cpp);
// under CI=true or PAYLOAD_TEST_STRICT=1 (scripts/test.sh) it fails with the same message.
#pragma once

#include <gtest/gtest.h>

namespace payload_test {

// The first words of every such message.
inline constexpr char kMissingDependency[] = "missing test dependency";

// True where a missing dependency fails the test: PAYLOAD_TEST_STRICT=1, or CI=true while
// PAYLOAD_TEST_STRICT is unset.
bool missingDependencyFails();

// The message's first line: kMissingDependency, and when it fails, why.
const char* missingDependencyHeadline();

}  // namespace payload_test

#define PAYLOAD_SKIP_MISSING_DEPENDENCY()                              \
  return GTEST_MESSAGE_(::payload_test::missingDependencyHeadline(),   \
                        ::payload_test::missingDependencyFails()       \
                            ? ::testing::TestPartResult::kFatalFailure \
                            : ::testing::TestPartResult::kSkip)
