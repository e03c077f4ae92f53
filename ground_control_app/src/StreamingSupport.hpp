#pragma once
// Bounded requests through parameter clients, shared by the streaming mirror and the streaming
// commands.

#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "ground_control_app/GroundControlApp.hpp"

namespace ground_control {

template <typename ResultT>
std::shared_future<ResultT> failedFuture(const std::string& reason) {
  std::promise<ResultT> promise;
  promise.set_exception(std::make_exception_ptr(std::runtime_error(reason)));
  return promise.get_future().share();
}

// The result a parameter request's future holds, or nothing with the reason (the deadline, a
// broken request). Never throws, so no answer callback throws into the executor.
template <typename ResultT>
std::optional<ResultT> resultOf(const std::shared_future<ResultT>& future, std::string& reason) {
  try {
    return future.get();
  } catch (const std::exception& e) {
    reason = e.what();
  } catch (...) {
    reason = "no answer";
  }
  return std::nullopt;
}

}  // namespace ground_control

template <typename ResultT, typename SendT>
void GroundControlApp::callParamService_(
    const std::string& node, const rclcpp::AsyncParametersClient::SharedPtr& client, SendT&& send,
    std::function<void(const std::shared_future<ResultT>&)> onDone) {
  auto done =
      std::make_shared<std::function<void(const std::shared_future<ResultT>&)>>(std::move(onDone));
  const std::uint64_t id = openCall_();
  try {
    send([this, id, done](std::shared_future<ResultT> future) {
      if (closeCall_(id)) (*done)(future);
    });
  } catch (const std::exception& e) {
    closeCall_(id);
    RCLCPP_ERROR(get_logger(), "Parameter request to %s not sent: %s", node.c_str(), e.what());
    (*done)(ground_control::failedFuture<ResultT>(e.what()));
    return;
  }
  std::weak_ptr<rclcpp::AsyncParametersClient> weakClient = client;
  const long long limitMs = static_cast<long long>(serviceAnswerDeadline_.count());
  armCallDeadline_(id, [this, id, done, weakClient, node, limitMs] {
    if (!closeCall_(id)) return;
    // A parameter client cannot withdraw one request: releasing it drops the lost one (a late
    // answer then finds nothing), and the next request builds a fresh client.
    releaseParamClient_(node, weakClient.lock());
    RCLCPP_WARN(get_logger(), "Parameter service of %s: no answer within %lld ms", node.c_str(),
                limitMs);
    (*done)(ground_control::failedFuture<ResultT>("no answer from " + node + " within " +
                                                  std::to_string(limitMs) + " ms"));
  });
}
