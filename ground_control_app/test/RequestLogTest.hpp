// A ground control test whose process transport is the request log, emptied before each test,
// so that a case sees only the service requests its own nodes sent.
#pragma once

#include <memory>

#include "RequestLog.hpp"
#include "test_support.hpp"

namespace gc_test {

template <typename RequestT>
std::shared_ptr<const RequestT> requestOf(const RequestLog::Request& r) {
  return std::static_pointer_cast<const RequestT>(r.message);
}

class RequestLogTest : public GroundControlTest {
 protected:
  // The log is installed before the first context of the process: every later context uses it.
  void SetUp() override {
    log_ = RequestLog::install();
    ASSERT_NE(log_, nullptr) << "the request log must be the process's transport";
    log_->clear();
    GroundControlTest::SetUp();
  }

  std::shared_ptr<RequestLog> log_;
};

}  // namespace gc_test
