// Service clients, as rclcpp::Client<ServiceT>.
#ifndef RCLCPP__CLIENT_HPP_
#define RCLCPP__CLIENT_HPP_

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "rclcpp/callback_group.hpp"
#include "rclcpp/detail/type_support.hpp"
#include "rclcpp/macros.hpp"
#include "rclcpp/node_interfaces/node_base_interface.hpp"
#include "rmw/qos_profiles.h"

namespace rclcpp {

namespace detail {
/// A future together with the sequence number of its request.
template <typename FutureT>
struct FutureAndRequestId {
  // Public like `request_id`, so a caller can wait on the answer and still hand the number to
  // remove_pending_request() if it gives up.
  FutureT future;
  int64_t request_id;

  FutureAndRequestId(FutureT impl, int64_t req_id) : future(std::move(impl)), request_id(req_id) {}

  // Yields a reference instead of a copy, because a std::future can only be moved; the wrapper
  // keeps owning it.
  operator FutureT&() { return this->future; }
  // With std::future this consumes the result, so valid() is false afterwards and a second get()
  // is not allowed; a shared_future can be read repeatedly.
  auto get() { return this->future.get(); }
  bool valid() const noexcept { return this->future.valid(); }
  void wait() const { this->future.wait(); }
  template <class Rep, class Period>
  std::future_status wait_for(const std::chrono::duration<Rep, Period>& timeout_duration) const {
    return this->future.wait_for(timeout_duration);
  }
  template <class Clock, class Duration>
  std::future_status wait_until(
      const std::chrono::time_point<Clock, Duration>& timeout_time) const {
    return this->future.wait_until(timeout_time);
  }
};
}  // namespace detail

// The part of a client that does not depend on the service type: name, QoS, endpoint and waiting
// for a server. Requests and responses pass through it as type-erased message pointers, which
// Client<ServiceT> casts back.
class ClientBase : public detail::ExecutableEntity,
                   public std::enable_shared_from_this<ClientBase> {
 public:
  RCLCPP_SMART_PTR_DEFINITIONS_NOT_COPYABLE(ClientBase)

  ClientBase(rclcpp::node_interfaces::NodeBaseInterface* node_base, const std::string& service_name,
             const std::shared_ptr<const transport::ServiceTypeSupport>& type,
             const rmw_qos_profile_t& qos);
  ~ClientBase() override;

  const char* get_service_name() const { return service_name_.c_str(); }
  /// Whether a server is there right now (graph-based, needs no spinning).
  bool service_is_ready() const;

  /// Waits for a server without spinning; a negative timeout waits for ever. False on
  /// timeout or when the context shuts down.
  template <typename RepT = int64_t, typename RatioT = std::milli>
  bool wait_for_service(
      std::chrono::duration<RepT, RatioT> timeout = std::chrono::duration<RepT, RatioT>(-1)) {
    // The sign survives the cast, so the default of -1 ms becomes -1000000 ns and still means no
    // limit. A positive timeout below one nanosecond is truncated to 0.
    return wait_for_service_nanoseconds(
        std::chrono::duration_cast<std::chrono::nanoseconds>(timeout));
  }

  rclcpp::Context::SharedPtr get_context() const { return context_; }

  void connect();

  Kind entity_kind() const override { return Kind::Client; }
  bool has_work(std::chrono::steady_clock::time_point now) override;
  bool take_work(detail::Work& work) override;

 protected:
  bool wait_for_service_nanoseconds(std::chrono::nanoseconds timeout);
  /// Sends request number `sequence`; a request no server is there to take is lost.
  void send_request_erased(int64_t sequence, transport::MessagePtr request);
  // `resp` must really hold the Response type of the derived client, since the override casts it
  // without a runtime check.
  virtual void handle_response(const rmw_request_id_t& id, const transport::MessagePtr& resp) = 0;
  void execute_work(detail::Work& work) override;

 private:
  class Inbox;
  rclcpp::Context::SharedPtr context_;
  std::string service_name_;
  std::shared_ptr<const transport::ServiceTypeSupport> type_;
  rmw_qos_profile_t qos_;
  std::string node_name_;
  std::string node_namespace_;
  std::shared_ptr<Inbox> inbox_;
  // Declared last, so member destruction releases the endpoint before the inbox and the names
  // declared above it.
  std::unique_ptr<transport::ClientEndpoint> endpoint_;
};

// Matches responses to requests by sequence number. Each send stores a Pending entry under a new
// number, and handle_response() removes that entry and completes its promise, so a request is
// answered at most once.
template <typename ServiceT>
class Client : public ClientBase {
 public:
  using Request = typename ServiceT::Request;
  using Response = typename ServiceT::Response;
  using SharedRequest = typename ServiceT::Request::SharedPtr;
  using SharedResponse = typename ServiceT::Response::SharedPtr;
  using Promise = std::promise<SharedResponse>;
  using PromiseWithRequest = std::promise<std::pair<SharedRequest, SharedResponse>>;
  using SharedPromise = std::shared_ptr<Promise>;
  using Future = std::future<SharedResponse>;
  using SharedFuture = std::shared_future<SharedResponse>;
  using SharedFutureWithRequest = std::shared_future<std::pair<SharedRequest, SharedResponse>>;
  using CallbackType = std::function<void(SharedFuture)>;
  using CallbackWithRequestType = std::function<void(SharedFutureWithRequest)>;

  RCLCPP_SMART_PTR_DEFINITIONS(Client)

  struct FutureAndRequestId : detail::FutureAndRequestId<std::future<SharedResponse>> {
    using detail::FutureAndRequestId<std::future<SharedResponse>>::FutureAndRequestId;
    /// Kept for code written against older releases.
    operator SharedFuture() { return this->future.share(); }
    // Moves the result out of this wrapper: `future` is invalid afterwards, while `request_id`
    // stays usable.
    SharedFuture share() noexcept { return this->future.share(); }
  };

  struct SharedFutureAndRequestId : detail::FutureAndRequestId<std::shared_future<SharedResponse>> {
    using detail::FutureAndRequestId<std::shared_future<SharedResponse>>::FutureAndRequestId;
  };

  struct SharedFutureWithRequestAndRequestId
      : detail::FutureAndRequestId<std::shared_future<std::pair<SharedRequest, SharedResponse>>> {
    using detail::FutureAndRequestId<
        std::shared_future<std::pair<SharedRequest, SharedResponse>>>::FutureAndRequestId;
  };

  Client(rclcpp::node_interfaces::NodeBaseInterface* node_base, const std::string& service_name,
         const rmw_qos_profile_t& qos)
      : ClientBase(node_base, service_name, detail::service_type_support<ServiceT>(), qos) {}

  FutureAndRequestId async_send_request(SharedRequest request) {
    Promise promise;
    // Must be taken before the promise is moved into the Pending entry; the two stay linked
    // through their shared state.
    auto future = promise.get_future();
    int64_t id = send(std::move(request), Pending{std::move(promise), {}, {}, {}});
    return FutureAndRequestId(std::move(future), id);
  }

  // Chosen when the callable accepts a SharedFuture. A callable that accepts both future kinds
  // matches this overload and the next, which makes the call ambiguous.
  template <typename CallbackT,
            typename std::enable_if_t<std::is_invocable_v<CallbackT, SharedFuture>, int> = 0>
  SharedFutureAndRequestId async_send_request(SharedRequest request, CallbackT&& cb) {
    Promise promise;
    SharedFuture future = promise.get_future().share();
    // The entry gets its own copy of the future for the callback. The response may be handled on
    // another thread, so the callback can run before this method has returned the id.
    int64_t id =
        send(std::move(request),
             Pending{std::move(promise), future, CallbackType(std::forward<CallbackT>(cb)), {}});
    return SharedFutureAndRequestId(std::move(future), id);
  }

  template <
      typename CallbackT,
      typename std::enable_if_t<std::is_invocable_v<CallbackT, SharedFutureWithRequest>, int> = 0>
  SharedFutureWithRequestAndRequestId async_send_request(SharedRequest request, CallbackT&& cb) {
    // A non-null `pair_promise` is what tells handle_response() to use the request-and-response
    // callback. The plain promise is still fulfilled, but nobody holds its future here.
    auto pair_promise = std::make_shared<PromiseWithRequest>();
    SharedFutureWithRequest pair_future = pair_promise->get_future().share();
    Promise promise;
    Pending p{std::move(promise), {}, {}, {}};
    p.with_request_callback = CallbackWithRequestType(std::forward<CallbackT>(cb));
    p.pair_promise = pair_promise;
    // Keeps the caller's own request object, not the copy that is sent, so later changes to it
    // show up in the callback's pair. It has to be copied before `request` is moved into send().
    p.request = request;
    p.pair_future = pair_future;
    int64_t id = send(std::move(request), std::move(p));
    return SharedFutureWithRequestAndRequestId(std::move(pair_future), id);
  }

  /// Forgets a pending request; its future is then never completed.
  bool remove_pending_request(int64_t request_id) {
    std::lock_guard<std::mutex> lock(pending_mutex_);
    // False when the number is unknown, already answered or removed before. Destroying an
    // unfulfilled promise makes a future still held by the caller ready, and its get() then throws
    // std::future_error (broken_promise).
    return pending_.erase(request_id) != 0;
  }

  size_t prune_pending_requests() {
    std::lock_guard<std::mutex> lock(pending_mutex_);
    // Counted before clear(), which abandons the promises in the same way as
    // remove_pending_request().
    size_t n = pending_.size();
    pending_.clear();
    return n;
  }

  template <typename AllocatorT = std::allocator<int64_t>>
  size_t prune_requests_older_than(std::chrono::time_point<std::chrono::system_clock> time_point,
                                   std::vector<int64_t, AllocatorT>* pruned_requests = nullptr) {
    std::lock_guard<std::mutex> lock(pending_mutex_);
    size_t n = 0;
    for (auto it = pending_.begin(); it != pending_.end();) {
      // Strictly older: with requests sent at 10 s, 20 s and 30 s and a limit of 20 s, only the
      // first is removed and 1 is returned.
      if (it->second.sent < time_point) {
        if (pruned_requests) {
          // Numbers are appended in ascending order, after whatever the vector already holds.
          pruned_requests->push_back(it->first);
        }
        // erase() invalidates `it`, so the loop goes on from the iterator it returns.
        it = pending_.erase(it);
        ++n;
      } else {
        ++it;
      }
    }
    return n;
  }

 protected:
  // What is needed to complete one request. The callback fields stay empty for a future-only
  // request, and the last four fields before `sent` serve only the overload whose callback also
  // receives the request.
  struct Pending {
    Promise promise;
    SharedFuture shared_future;
    CallbackType callback;
    CallbackWithRequestType with_request_callback;
    std::shared_ptr<PromiseWithRequest> pair_promise;
    SharedRequest request;
    SharedFutureWithRequest pair_future;
    // Stamped when the entry is built, just before sending; system_clock matches the time points
    // that prune_requests_older_than() takes.
    std::chrono::time_point<std::chrono::system_clock> sent = std::chrono::system_clock::now();
  };

  // Shared by the async_send_request() overloads; `request` must not be null, because it is
  // dereferenced for the copy.
  int64_t send(SharedRequest request, Pending pending) {
    // The server gets its own copy, as it would over the wire.
    auto copy = std::make_shared<const Request>(*request);
    // The pending entry must exist before the answer can arrive.
    int64_t id;
    {
      std::lock_guard<std::mutex> lock(pending_mutex_);
      // Numbering and insertion share one lock, so concurrent senders get distinct numbers and
      // emplace() never meets an existing key.
      id = next_request_id_++;
      pending_.emplace(id, std::move(pending));
    }
    // Called without the lock, since handle_response() takes the same non-recursive mutex.
    send_request_erased(id, std::move(copy));
    return id;
  }

  void handle_response(const rmw_request_id_t& id, const transport::MessagePtr& resp) override {
    std::optional<Pending> pending;
    {
      std::lock_guard<std::mutex> lock(pending_mutex_);
      auto it = pending_.find(id.sequence_number);
      if (it == pending_.end()) {
        // The request was removed, pruned or already answered, so the response is dropped.
        return;
      }
      // Moved out and erased under the lock, then completed outside it. A callback may therefore
      // send or prune on this same client without deadlocking on `pending_mutex_`.
      pending.emplace(std::move(it->second));
      pending_.erase(it);
    }
    auto typed = std::const_pointer_cast<Response>(std::static_pointer_cast<const Response>(resp));
    // Fulfilled before the callback runs, so get() inside the callback returns at once instead of
    // blocking. For request 7, entry 7 is already gone from the map by now.
    pending->promise.set_value(typed);
    if (pending->callback) {
      pending->callback(pending->shared_future);
    }
    if (pending->pair_promise) {
      pending->pair_promise->set_value(std::make_pair(pending->request, typed));
      pending->with_request_callback(pending->pair_future);
    }
  }

 private:
  // Guards `pending_` and `next_request_id_`; not held while user callbacks run.
  std::mutex pending_mutex_;
  std::map<int64_t, Pending> pending_;
  int64_t next_request_id_ = 1;
};

}  // namespace rclcpp

#endif  // RCLCPP__CLIENT_HPP_
