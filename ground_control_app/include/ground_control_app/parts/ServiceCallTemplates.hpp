/*
 * Sends service requests so that an accepted one gets its answer callback from either the response
 * or a deadline timer, not from both. callService fetches a cached client, waits for the server,
 * fills the request and passes it to sendWithDeadline_. There the request becomes a numbered open
 * call, and the response and the timer each run the callback only if their closeCall_ succeeds. A
 * callback can read its future through answerOf, which turns a failure into a null response and a
 * reason.
 */
#pragma once
// The templates of GroundControlApp's service calls (getClient, callService, answerOf and their
// deadline), for GroundControlApp.hpp, which includes this after the class.

#include "ground_control_app/GroundControlApp.hpp"

// Clients are kept by service type, then by name, so one name used with two types gives two
// clients. The lock covers lookup and creation together, so two threads asking for the same client
// cannot both create it. Whatever create_client throws passes through to the caller.
template <typename ServiceT>
std::shared_ptr<rclcpp::Client<ServiceT>> GroundControlApp::getClient(const SwString& name) {
  std::lock_guard<std::mutex> lock(clientCacheMutex);
  auto& byName = clientCache[std::type_index(typeid(ServiceT))];
  const auto found = byName.find(name);
  if (found != byName.end()) {
    // Only this function stores under ServiceT's key, so the cast is sound.
    return std::static_pointer_cast<rclcpp::Client<ServiceT>>(found->second);
  }
  if (debugEnabled_()) debugLine_(__FILE__, __LINE__, "[getClient] création client sur " + name);
  auto client = create_client<ServiceT>(name, rmw_qos_profile_services_default);
  byName.emplace(name, client);
  // Keyed by address: clientCache shares ownership of the client, so the address cannot pass to
  // another client while the entry stays there.
  clientBorn_.emplace(client.get(), std::chrono::steady_clock::now());
  return client;
}

// Gives a young client what is left of newClientServiceWait_, and never less than 300 ms. If that
// setting were 3000 ms, a client made 1000 ms ago would get about 2000 ms, and one made 2900 ms
// ago 300 ms.
template <typename ServiceT>
std::chrono::milliseconds GroundControlApp::serviceWait_(
    const std::shared_ptr<rclcpp::Client<ServiceT>>& client) {
  constexpr std::chrono::milliseconds kServiceWait(300);
  std::chrono::steady_clock::time_point born;
  {
    std::lock_guard<std::mutex> lock(clientCacheMutex);
    const auto found = clientBorn_.find(client.get());
    if (found == clientBorn_.end()) return kServiceWait;
    born = found->second;
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      born + newClientServiceWait_ - std::chrono::steady_clock::now());
  return std::max(kServiceWait, left);
}

// Blocks the calling thread for up to serviceWait_ while the server is looked for. False means
// that no request went out and onAnswer will not run; true means that onAnswer is left to the
// response or the deadline.
template <typename ServiceT, typename FillT, typename AnswerT>
bool GroundControlApp::callService(const SwString& name, FillT&& fill, AnswerT&& onAnswer) {
  std::shared_ptr<rclcpp::Client<ServiceT>> client;
  try {
    client = getClient<ServiceT>(name);
  } catch (const std::exception& e) {
    RCLCPP_ERROR(get_logger(), "Service %s refused: %s", name.c_str(), e.what());
    return false;
  }
  if (!client->wait_for_service(serviceWait_(client))) {
    RCLCPP_ERROR(get_logger(), "Service %s unavailable", name.c_str());
    return false;
  }
  auto request = std::make_shared<typename ServiceT::Request>();
  fill(*request);
  // Through one callable type per service, so that the sending code is compiled once per service
  // type rather than once per call site.
  using Answer = std::function<void(const typename rclcpp::Client<ServiceT>::SharedFuture&)>;
  return sendWithDeadline_<ServiceT>(name, client, std::move(request),
                                     Answer(std::forward<AnswerT>(onAnswer)));
}

template <typename ServiceT, typename AnswerT>
bool GroundControlApp::sendWithDeadline_(const SwString& name,
                                         const std::shared_ptr<rclcpp::Client<ServiceT>>& client,
                                         std::shared_ptr<typename ServiceT::Request> request,
                                         AnswerT&& onAnswer) {
  using ClientT = rclcpp::Client<ServiceT>;
  using Response = typename ServiceT::Response;
  // Shared by the answer path and the deadline path; whichever closes the call first uses it.
  auto answer = std::make_shared<std::decay_t<AnswerT>>(std::forward<AnswerT>(onAnswer));
  // Opened before sending, because the response may arrive on another thread before
  // async_send_request has even returned.
  const std::uint64_t id = openCall_();
  std::int64_t requestId = 0;
  try {
    requestId = client
                    ->async_send_request(request,
                                         [this, id, answer](typename ClientT::SharedFuture future) {
                                           if (closeCall_(id)) (*answer)(future);
                                         })
                    .request_id;
  } catch (const std::exception& e) {
    // Nothing was sent, so the call is closed here rather than left open without a deadline.
    closeCall_(id);
    RCLCPP_ERROR(get_logger(), "Service %s: request not sent: %s", name.c_str(), e.what());
    return false;
  }
  // Weak, so that a waiting deadline does not keep the client alive.
  std::weak_ptr<ClientT> weakClient = client;
  const long long limitMs = static_cast<long long>(serviceAnswerDeadline_.count());
  // Armed after sending because it needs requestId. If the response has closed the call by then,
  // the check at the top of the callback ends it there.
  armCallDeadline_(id, [this, id, answer, weakClient, requestId, name, limitMs] {
    if (!closeCall_(id)) return;
    // Withdrawn, so that a late answer finds nothing and the client keeps nothing pending.
    if (auto c = weakClient.lock()) c->remove_pending_request(requestId);
    RCLCPP_WARN(get_logger(), "Service %s: no answer within %lld ms", name.c_str(), limitMs);
    (*answer)(failedAnswer_<Response>("no answer from " + name + " within " +
                                      std::to_string(limitMs) + " ms"));
  });
  return true;
}

// Overwrites reason in every case, with an empty text on success. get() blocks on a future that is
// not ready; those handed to onAnswer already hold a response or an exception.
template <typename ResponseT>
std::shared_ptr<ResponseT> GroundControlApp::answerOf(
    const std::shared_future<std::shared_ptr<ResponseT>>& future, std::string* reason) {
  std::string why;
  std::shared_ptr<ResponseT> response;
  if (!future.valid()) {
    why = "no answer";
  } else {
    try {
      response = future.get();
      if (!response) why = "empty answer";
    } catch (const std::exception& e) {
      why = e.what();
    } catch (...) {
      why = "no answer";
    }
  }
  if (reason) *reason = why;
  return response;
}

// Makes a ready future that holds an exception, so onAnswer handles a missed deadline like any
// other failure. The shared state outlives the local promise.
template <typename ResponseT>
std::shared_future<std::shared_ptr<ResponseT>> GroundControlApp::failedAnswer_(
    const std::string& reason) {
  std::promise<std::shared_ptr<ResponseT>> promise;
  promise.set_exception(std::make_exception_ptr(std::runtime_error(reason)));
  return promise.get_future().share();
}
