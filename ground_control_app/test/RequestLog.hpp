// The in-process transport with a log of every service request sent through it: which service,
// when, and the request itself, so that a test or a benchmark sees what a node asked of another.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "rclcpp/transport/transport.hpp"

namespace gc_test {

class RequestLog : public rclcpp::transport::Transport {
 public:
  struct Request {
    std::string service;  // fully resolved
    std::chrono::steady_clock::time_point sent;
    rclcpp::transport::MessagePtr message;
  };

  // Installed once per process, before the first context: every later context uses it.
  static std::shared_ptr<RequestLog> install() {
    static const std::shared_ptr<RequestLog> log = [] {
      auto created = std::make_shared<RequestLog>(rclcpp::transport::create_in_process_transport());
      return rclcpp::transport::set_transport(created) ? created : nullptr;
    }();
    return log;
  }

  explicit RequestLog(std::shared_ptr<rclcpp::transport::Transport> inner)
      : inner_(std::move(inner)) {}

  std::vector<Request> requests(const std::string& service) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Request> out;
    for (const Request& r : requests_) {
      if (r.service == service) out.push_back(r);
    }
    return out;
  }
  std::vector<Request> all() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  std::size_t count(const std::string& service) const { return requests(service).size(); }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
  }

  // Transport, forwarded; clients log what they send.
  std::unique_ptr<rclcpp::transport::NodeRegistration> register_node(
      const std::string& name, const std::string& ns) override {
    return inner_->register_node(name, ns);
  }
  std::unique_ptr<rclcpp::transport::PublisherEndpoint> create_publisher(
      const rclcpp::transport::EndpointInfo& info) override {
    return inner_->create_publisher(info);
  }
  std::unique_ptr<rclcpp::transport::SubscriptionEndpoint> create_subscription(
      const rclcpp::transport::EndpointInfo& info,
      std::weak_ptr<rclcpp::transport::SubscriptionListener> listener) override {
    return inner_->create_subscription(info, std::move(listener));
  }
  std::unique_ptr<rclcpp::transport::ServiceEndpoint> create_service(
      const rclcpp::transport::ServiceEndpointInfo& info,
      std::weak_ptr<rclcpp::transport::ServiceListener> listener) override {
    return inner_->create_service(info, std::move(listener));
  }
  std::unique_ptr<rclcpp::transport::ClientEndpoint> create_client(
      const rclcpp::transport::ServiceEndpointInfo& info,
      std::weak_ptr<rclcpp::transport::ClientListener> listener) override {
    return std::make_unique<LoggedClient>(*this, info.service_name,
                                          inner_->create_client(info, std::move(listener)));
  }
  std::vector<std::pair<std::string, std::string>> get_node_names_and_namespaces() const override {
    return inner_->get_node_names_and_namespaces();
  }
  std::map<std::string, std::vector<std::string>> get_topic_names_and_types() const override {
    return inner_->get_topic_names_and_types();
  }
  std::map<std::string, std::vector<std::string>> get_service_names_and_types() const override {
    return inner_->get_service_names_and_types();
  }
  size_t count_publishers(const std::string& topic) const override {
    return inner_->count_publishers(topic);
  }
  size_t count_subscribers(const std::string& topic) const override {
    return inner_->count_subscribers(topic);
  }
  size_t count_services(const std::string& service) const override {
    return inner_->count_services(service);
  }
  uint64_t graph_version() const override { return inner_->graph_version(); }
  uint64_t wait_for_graph_change(uint64_t seen,
                                 std::chrono::steady_clock::time_point deadline) override {
    return inner_->wait_for_graph_change(seen, deadline);
  }
  void wake_graph_waiters() override { inner_->wake_graph_waiters(); }

 private:
  class LoggedClient : public rclcpp::transport::ClientEndpoint {
   public:
    LoggedClient(RequestLog& log, std::string service,
                 std::unique_ptr<rclcpp::transport::ClientEndpoint> inner)
        : log_(log), service_(std::move(service)), inner_(std::move(inner)) {}
    bool send_request(int64_t sequence, rclcpp::transport::MessagePtr request) override {
      {
        std::lock_guard<std::mutex> lock(log_.mutex_);
        log_.requests_.push_back(Request{service_, std::chrono::steady_clock::now(), request});
      }
      return inner_->send_request(sequence, std::move(request));
    }
    bool service_is_available() const override { return inner_->service_is_available(); }

   private:
    RequestLog& log_;
    std::string service_;
    std::unique_ptr<rclcpp::transport::ClientEndpoint> inner_;
  };

  std::shared_ptr<rclcpp::transport::Transport> inner_;
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
};

}  // namespace gc_test
