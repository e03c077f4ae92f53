// Deadlines of the requests sent by callService, and the clients made ahead of the first command.
#include "active_gimbal_tracking/srv/set_cam_id.hpp"
#include "active_gimbal_tracking/srv/set_tracker_id.hpp"
#include "algomanager/srv/add_algo.hpp"
#include "algomanager/srv/list_available_plugins.hpp"
#include "algomanager/srv/remove_algo.hpp"
#include "algomanager/srv/running_algo.hpp"
#include "ground_control_app/GroundControlApp.hpp"
#include "server_streaming/srv/set_streaming_encoder.hpp"
#include "server_streaming/srv/set_streaming_endpoint.hpp"
#include "server_streaming/srv/set_streaming_intervals.hpp"
#include "std_srvs/srv/set_bool.hpp"
#include "std_srvs/srv/trigger.hpp"

namespace {
template <typename T>
struct Tag {
  using type = T;
};
}  // namespace

void GroundControlApp::warmUpServiceClients_(const std::vector<std::string>& namespaces) {
  // A client made by the first command would wait for discovery on the executor thread, and a
  // snapshot or tracking request would be refused when that took too long. A name the client
  // library refuses is left to the command that uses it, which reports it.
  if (!warmUpClients_) return;
  const auto make = [this](auto tag, const std::string& name) {
    using ServiceT = typename decltype(tag)::type;
    try {
      getClient<ServiceT>(SwString(name));
    } catch (const std::exception&) {}
  };
  make(Tag<std_srvs::srv::SetBool>{}, "/set_follow_me_enable");
  make(Tag<active_gimbal_tracking::srv::SetTrackerId>{}, "/set_tracker_id");
  make(Tag<active_gimbal_tracking::srv::SetCamId>{}, "/set_cam_id");
  for (const std::string& ns : namespaces) {
    for (const char* suffix : {"/start_recording", "/stop_recording", "/snapshot"}) {
      make(Tag<std_srvs::srv::Trigger>{}, ns + suffix);
    }
    make(Tag<algomanager::srv::AddAlgo>{}, ns + "/AlgoManager/add_algo");
    make(Tag<algomanager::srv::RemoveAlgo>{}, ns + "/AlgoManager/remove_algo");
    make(Tag<algomanager::srv::RunningAlgo>{}, ns + "/AlgoManager/running_algo");
    make(Tag<algomanager::srv::ListAvailablePlugins>{}, ns + "/AlgoManager/list_available_plugins");
    make(Tag<server_streaming::srv::SetStreamingEncoder>{}, ns + "/set_streaming_encoder");
    make(Tag<server_streaming::srv::SetStreamingIntervals>{}, ns + "/set_streaming_intervals");
    make(Tag<server_streaming::srv::SetStreamingEndpoint>{}, ns + "/set_streaming_endpoint");
  }
}

std::uint64_t GroundControlApp::openCall_() {
  std::lock_guard<std::mutex> lock(callsMutex_);
  const std::uint64_t id = nextCallId_++;
  openCalls_.emplace(id, nullptr);
  return id;
}

void GroundControlApp::armCallDeadline_(std::uint64_t id, std::function<void()> onExpiry) {
  auto timer = create_wall_timer(serviceAnswerDeadline_, std::move(onExpiry));
  std::lock_guard<std::mutex> lock(callsMutex_);
  const auto it = openCalls_.find(id);
  if (it == openCalls_.end()) {
    timer->cancel();  // answered before its deadline existed
    return;
  }
  it->second = std::move(timer);
}

bool GroundControlApp::closeCall_(std::uint64_t id) {
  rclcpp::TimerBase::SharedPtr timer;
  {
    std::lock_guard<std::mutex> lock(callsMutex_);
    const auto it = openCalls_.find(id);
    if (it == openCalls_.end()) return false;
    timer = std::move(it->second);
    openCalls_.erase(it);
  }
  // Released outside the lock; a deadline closing its own call is kept alive by the executor
  // until its callback returns.
  if (timer) timer->cancel();
  return true;
}
