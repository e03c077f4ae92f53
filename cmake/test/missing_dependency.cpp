// Linked into every test program (payload_add_gtest), beside the hang report. GoogleTest counts a
// skipped test as passed, so CTest printed "Passed" for a program whose every case skipped for
// want of a test dependency. Here the program lists the cases that could not run and prints the
// marker its CTest registration takes as "skipped" (SKIP_REGULAR_EXPRESSION), only when nothing
// failed: the marker would otherwise hide the failure.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "payload_test/missing_dependency.hpp"

namespace payload_test {

bool missingDependencyFails() {
  if (const char* strict = std::getenv("PAYLOAD_TEST_STRICT"); strict != nullptr && *strict != 0) {
    return std::string_view(strict) == "1";
  }
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

const char* missingDependencyHeadline() {
  return missingDependencyFails()
             ? "missing test dependency (fails under CI=true and scripts/test.sh; "
               "PAYLOAD_TEST_STRICT=0 lets it skip)"
             : kMissingDependency;
}

}  // namespace payload_test

namespace {

class MissingDependencyReport : public ::testing::EmptyTestEventListener {
 public:
  // GoogleTest holds its own lock while it reports a result: the name is kept from here.
  void OnTestStart(const ::testing::TestInfo& info) override {
    test_ = std::string(info.test_suite_name()) + "." + info.name();
  }
  void OnTestEnd(const ::testing::TestInfo&) override { test_ = "(outside a test)"; }

  void OnTestPartResult(const ::testing::TestPartResult& result) override {
    if (!result.skipped()) return;
    std::string message = result.message();
    if (message.rfind(payload_test::kMissingDependency, 0) != 0) return;
    for (char& c : message) {
      if (c == '\n') c = ' ';
    }
    missing_.push_back(test_ + ": " + message);
  }

  void OnTestProgramEnd(const ::testing::UnitTest& unit) override {
    if (missing_.empty() || !unit.Passed()) return;
    std::printf("%zu test(s) did not run for want of a test dependency:\n", missing_.size());
    for (const std::string& line : missing_) std::printf("  %s\n", line.c_str());
    std::printf("[ SKIPPED: missing test dependency ]\n");
    std::fflush(stdout);
  }

 private:
  std::string test_ = "(outside a test)";
  std::vector<std::string> missing_;
};

struct Registration {
  Registration() {
    ::testing::UnitTest::GetInstance()->listeners().Append(new MissingDependencyReport);
  }
};

const Registration kRegistration;

}  // namespace
