// Service servers, as rclcpp::Service<ServiceT>.
#ifndef RCLCPP__SERVICE_HPP_
#define RCLCPP__SERVICE_HPP_

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include "rclcpp/callback_group.hpp"
#include "rclcpp/detail/type_support.hpp"
#include "rclcpp/macros.hpp"
#include "rclcpp/node_interfaces/node_base_interface.hpp"
#include "rmw/qos_profiles.h"

namespace rclcpp {

// The part of a service that does not depend on its message types. Requests and responses pass
// through it as type-erased MessagePtr values, and the derived Service casts them back. It must be
// owned by a shared pointer, because shared_from_this throws std::bad_weak_ptr otherwise; that is
// also why connecting is a step apart from construction.
class ServiceBase : public detail::ExecutableEntity,
                    public std::enable_shared_from_this<ServiceBase> {
 public:
  RCLCPP_SMART_PTR_DEFINITIONS_NOT_COPYABLE(ServiceBase)

  ServiceBase(rclcpp::node_interfaces::NodeBaseInterface* node_base,
              const std::string& service_name,
              const std::shared_ptr<const transport::ServiceTypeSupport>& type,
              const rmw_qos_profile_t& qos);
  ~ServiceBase() override;

  // The pointer refers to service_name_ and is valid only as long as the service lives.
  const char* get_service_name() const { return service_name_.c_str(); }

  /// Connects to the transport; called once the service is owned by a shared pointer.
  void connect();

  Kind entity_kind() const override { return Kind::Service; }
  bool has_work(std::chrono::steady_clock::time_point now) override;
  bool take_work(detail::Work& work) override;

 protected:
  void send_response_erased(const rmw_request_id_t& id, transport::MessagePtr response);
  // Implemented by the typed class, which must cast the request to the type described by the type
  // support given to the constructor.
  virtual void handle_request(const rmw_request_id_t& request_id,
                              const transport::MessagePtr& request) = 0;
  void execute_work(detail::Work& work) override;

 private:
  // Only declared here, which is enough for the shared_ptr member below.
  class Inbox;
  rclcpp::Context::SharedPtr context_;
  std::string service_name_;
  std::shared_ptr<const transport::ServiceTypeSupport> type_;
  rmw_qos_profile_t qos_;
  std::string node_name_;
  std::string node_namespace_;
  std::shared_ptr<Inbox> inbox_;
  std::unique_ptr<transport::ServiceEndpoint> endpoint_;
};

// Holds a user callback in one of two signatures, with or without the request header. set picks
// the slot at compile time and dispatch uses whichever is filled.
template <typename ServiceT>
class AnyServiceCallback {
 public:
  using SharedRequest = std::shared_ptr<typename ServiceT::Request>;
  using SharedResponse = std::shared_ptr<typename ServiceT::Response>;
  using SharedCallback = std::function<void(SharedRequest, SharedResponse)>;
  using SharedWithHeaderCallback =
      std::function<void(std::shared_ptr<rmw_request_id_t>, SharedRequest, SharedResponse)>;

  template <typename CallbackT>
  void set(CallbackT&& callback) {
    using C = std::decay_t<CallbackT>;
    // The form without a header is tested first, so a callable that accepts both argument lists is
    // stored as the two-argument one.
    if constexpr (std::is_invocable_v<C&, SharedRequest, SharedResponse>) {
      shared_ = std::forward<CallbackT>(callback);
    } else if constexpr (std::is_invocable_v<C&, std::shared_ptr<rmw_request_id_t>, SharedRequest,
                                             SharedResponse>) {
      with_header_ = std::forward<CallbackT>(callback);
    } else {
      // Repeats the failed test so that the error depends on the callback type and appears only
      // for an unsupported signature.
      static_assert(std::is_invocable_v<C&, SharedRequest, SharedResponse>,
                    "service callback has none of the supported signatures");
    }
  }

  // Creates a default response for the callback to fill in. Fields the callback leaves alone keep
  // their initial values and are sent that way.
  SharedResponse dispatch(const rmw_request_id_t& request_id, SharedRequest request) {
    auto response = std::make_shared<typename ServiceT::Response>();
    if (shared_) {
      shared_(std::move(request), response);
    } else {
      // Assumes set has been called: with both slots empty, this call throws
      // std::bad_function_call. The id is copied to the heap so the callback may keep it after
      // returning.
      with_header_(std::make_shared<rmw_request_id_t>(request_id), std::move(request), response);
    }
    return response;
  }

 private:
  SharedCallback shared_;
  SharedWithHeaderCallback with_header_;
};

template <typename ServiceT>
class Service : public ServiceBase {
 public:
  using CallbackType = typename AnyServiceCallback<ServiceT>::SharedCallback;
  using CallbackWithHeaderType = typename AnyServiceCallback<ServiceT>::SharedWithHeaderCallback;
  RCLCPP_SMART_PTR_DEFINITIONS(Service)

  Service(rclcpp::node_interfaces::NodeBaseInterface* node_base, const std::string& service_name,
          AnyServiceCallback<ServiceT> any_callback, const rmw_qos_profile_t& qos)
      : ServiceBase(node_base, service_name, detail::service_type_support<ServiceT>(), qos),
        callback_(std::move(any_callback)) {}

  // Copies the response, so the caller may change or destroy its own object afterwards.
  void send_response(rmw_request_id_t& req_id, typename ServiceT::Response& response) {
    send_response_erased(req_id, std::make_shared<const typename ServiceT::Response>(response));
  }

 protected:
  void handle_request(const rmw_request_id_t& request_id,
                      const transport::MessagePtr& request) override {
    // The client sent its own copy, so handing out a mutable pointer is safe.
    auto typed = std::const_pointer_cast<typename ServiceT::Request>(
        std::static_pointer_cast<const typename ServiceT::Request>(request));
    // The callback runs to its end before the reply goes out. If it throws, the next line is
    // skipped and no response is sent from here.
    auto response = callback_.dispatch(request_id, std::move(typed));
    send_response_erased(request_id, std::move(response));
  }

 private:
  // Set at construction and not replaced by this class, so it must already hold a callback when
  // passed in.
  AnyServiceCallback<ServiceT> callback_;
};

}  // namespace rclcpp

#endif  // RCLCPP__SERVICE_HPP_
