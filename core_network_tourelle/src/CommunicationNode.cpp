/*
 * Bridges ROS topics and the turret link, in both directions. Outgoing bloc lists are split into
 * groups, encoded into frame payloads and sent through the transport or, in simulation, published
 * as whole frames. Incoming frames from either source meet in onTransportFrame, which decodes them
 * and publishes the blocs. Opening the link is serialised by one mutex and, for setting changes
 * and simulation requests, runs on a worker thread. In UDP mode, received frames create the
 * sessions that outgoing traffic is sent to, so nothing leaves until an allowed peer has spoken.
 */
#include "core_network_tourelle/CommunicationNode.hpp"

#include <arpa/inet.h>
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "core_network_tourelle/KalvoTransportFrameCodec.hpp"
#include "core_network_tourelle/link_log.hpp"
#include "rclcpp/logging.hpp"
#include "rclcpp/qos.hpp"
#include "rclcpp_components/register_node_macro.hpp"

namespace {

using namespace std::chrono_literals;

constexpr char kDebugLogger[] = "debug_logger";
// How long after start a turret link closed for want of its serial device may wait for the
// simulator before that is an error (the simulator takes it within about a second).
constexpr std::chrono::seconds kAbsentDeviceBound{30};

// Shared by the node's publishers and subscriptions so that both directions use the same policy.
// Reliable delivery with a history of 100 means a reader that falls further behind loses the
// oldest messages first.
rclcpp::QoS topicQos() {
  return rclcpp::QoS(rclcpp::KeepLast(100)).reliable();
}

// The transport classes log through turret_link::linkLog; their lines go to the ROS loggers of
// the same names (the node gives its transport a child of its own logger).
void routeLinkLogToRos() {
  // The sink is process-wide while several nodes may live in one process, so the first node
  // installs it and later ones leave it alone. The lambda captures nothing, which lets it outlive
  // the node that installed it.
  static std::once_flag once;
  std::call_once(once, [] {
    turret_link::setLogSink(
        [](const std::string& name, turret_link::LogLevel level, const std::string& text) {
          const rclcpp::Logger logger = rclcpp::get_logger(name);
          switch (level) {
            case turret_link::LogLevel::Debug:
              // The text is already formatted. Passing it through "%s" keeps a percent sign inside
              // it from being read as a conversion.
              RCLCPP_DEBUG(logger, "%s", text.c_str());
              break;
            case turret_link::LogLevel::Info:
              RCLCPP_INFO(logger, "%s", text.c_str());
              break;
            case turret_link::LogLevel::Warn:
              RCLCPP_WARN(logger, "%s", text.c_str());
              break;
            case turret_link::LogLevel::Error:
              RCLCPP_ERROR(logger, "%s", text.c_str());
              break;
            case turret_link::LogLevel::Fatal:
              RCLCPP_FATAL(logger, "%s", text.c_str());
              break;
          }
        });
  });
}

// An empty list matches nobody. Both sides hold address and port in network byte order, so they
// compare directly without conversion, and a listed port of 0 matches any sender port.
bool peerAllowedBy(const std::vector<sockaddr_in>& allowed, const sockaddr_in& peer) {
  for (const sockaddr_in& a : allowed) {
    if (a.sin_addr.s_addr == peer.sin_addr.s_addr &&
        (a.sin_port == 0 || a.sin_port == peer.sin_port)) {
      return true;
    }
  }
  return false;
}

// The length-field size inside the payload and the variant of the frame around it have to agree,
// because the receiving side in onTransportFrame picks its decoding mode from the variant alone.
KalvoFrameVariant variantFor(DevicePayloadMode mode) {
  return mode == DevicePayloadMode::Extended ? KalvoFrameVariant::Extended
                                             : KalvoFrameVariant::Standard;
}

}  // namespace

// Registers the settings first, then creates the topics and callbacks, then tries to open the
// link, and offers the services last. A link that fails to open does not make construction fail.
CommunicationNode::CommunicationNode(const rclcpp::NodeOptions& options)
    : ConfigurableNode("communication_node", options),
      transport_(std::string(get_logger().get_name()) + ".KalvoTransportLayer") {
  // Done before the transport is first opened, so that the lines explaining a failed opening
  // already reach the ROS loggers.
  routeLinkLogToRos();

  registerConfig<std::string>(transport_mode_, "transport_mode", "serial",
                              [this](const std::string& value) {
                                {
                                  // The lock covers only the copy into shared_ and is released
                                  // before the reconfiguration is scheduled. The worker reads the
                                  // settings under this same mutex.
                                  std::lock_guard<std::mutex> lock(settings_mutex_);
                                  shared_.transport_mode = value;
                                }
                                udp_mode_ = value == "udp";
                                // Reopening may take time, so it is handed to the worker and the
                                // parameter callback returns at once.
                                scheduleTransportReconfigure("config change");
                              });
  registerConfig<std::string>(address_, "address", "/dev/ttyUSB0",
                              [this](const std::string& value) {
                                std::lock_guard<std::mutex> lock(settings_mutex_);
                                shared_.address = value;
                              });
  // The meaning depends on the mode: baud rate of the serial line, or local port of the UDP
  // socket.
  registerConfig<int>(port_, "port", 115200, [this](const int& value) {
    std::lock_guard<std::mutex> lock(settings_mutex_);
    shared_.port = value;
  });
  registerConfig<std::string>(topic_tx_blocs_, "topic_tx_blocs", "network/send_blocs");
  registerConfig<std::string>(topic_rx_blocs_, "topic_rx_blocs", "network/receive_blocs");
  registerConfig<std::string>(input_topic_, "input_topic", "network/send_payload",
                              [this](const std::string&) { createSubscriptions(); });
  registerConfig<bool>(enable_extended_advertisement_, "enable_extended_advertisement", false,
                       [this](const bool& value) { advertise_extended_ = value; });
  // UDP senders that may become sessions; an unchecked sender could take the turret's traffic.
  registerConfig<std::vector<std::string>>(
      udp_allowed_peers_, "udp_allowed_peers", {},
      [this](const std::vector<std::string>& entries) { applyAllowedPeers(entries, true); });
  {
    // shared_ is the guarded copy that other threads read through settings() in place of the
    // parameter fields. It is filled here with the registered values before anything can open the
    // link.
    std::lock_guard<std::mutex> lock(settings_mutex_);
    shared_.transport_mode = transport_mode_;
    shared_.address = address_;
    shared_.port = port_;
  }
  udp_mode_ = transport_mode_ == "udp";
  advertise_extended_ = enable_extended_advertisement_;
  // Not strict at start: a bad entry is logged and skipped, and the node still comes up with the
  // valid ones. A later change of the parameter is strict and is refused as a whole.
  applyAllowedPeers(udp_allowed_peers_, false);

  attachCallback<bool>("private_debug_mode", [this](const bool&) { updateVerbose(); });
  attachCallback<bool>("private_debug_verbeux_mode", [this](const bool&) { updateVerbose(); });
  updateVerbose();

  rx_blocs_pub_ = create_publisher<BlocArray>(topic_rx_blocs_, topicQos());
  createSubscriptions();

  // Both callbacks are in place before the link opens, since the receive thread may deliver frames
  // as soon as it runs.
  transport_.setFrameCallback(
      [this](const KalvoTransportRxFrame& frame) { onTransportFrame(frame); });
  transport_.setByteCountCallback(
      [this](size_t count) { rx_byte_count_.fetch_add(count, std::memory_order_relaxed); });

  window_start_ = Clock::now();
  bandwidth_timer_ = create_wall_timer(1s, [this] { logRxBytesPerSecond(); });

  // Not fatal: the node runs on with the link closed, and a change of its settings, the
  // simulation service or "open_communication" opens it. The transport has named the cause.
  if (!openConfiguredTransport()) {
    if (transport_.serialDeviceAbsent()) {
      // What the simulated deployment shows at every start: the simulator puts the link into
      // simulation about a second later. Only a link still closed past the bound is an error.
      RCLCPP_WARN(get_logger(),
                  "NetworkLayer serial device '%s' not present: waiting for the simulator "
                  "(or for new settings or open_communication)",
                  settings().address.c_str());
      awaiting_absent_device_ = true;
      // A wall timer repeats, so its first run cancels it and the check happens once. By then the
      // simulator may have taken over or the device may have been opened, and in both cases there
      // is nothing to report.
      absent_device_timer_ = create_wall_timer(kAbsentDeviceBound, [this] {
        absent_device_timer_->cancel();
        awaiting_absent_device_ = false;
        if (simulation_active_ || transport_.isConnected()) return;
        RCLCPP_ERROR(get_logger(),
                     "Impossible d’ouvrir la communication: serial device '%s' still not present "
                     "%lld s after start and no simulator in charge",
                     settings().address.c_str(),
                     static_cast<long long>(kAbsentDeviceBound.count()));
      });
    } else {
      RCLCPP_ERROR(get_logger(),
                   "Impossible d’ouvrir la communication: the link stays closed until its "
                   "settings change or open_communication succeeds");
    }
  }

  // Opens on the service thread and waits for the outcome, so the reply tells whether the link
  // really opened. In simulation it succeeds once the simulation topics are set up.
  open_service_ = create_service<Trigger>(
      "open_communication",
      [this](const std::shared_ptr<Trigger::Request>, std::shared_ptr<Trigger::Response> response) {
        response->success = openConfiguredTransport();
        response->message = response->success ? "Communication ouverte avec succes"
                                              : "Echec d’ouverture de la communication";
      });
  status_service_ = create_service<Trigger>(
      "communication_status",
      [this](const std::shared_ptr<Trigger::Request>, std::shared_ptr<Trigger::Response> response) {
        // While simulation is requested but the worker has not switched yet, this reports closed,
        // even if the physical link is still up.
        response->success =
            simulation_enabled_ ? simulation_active_.load() : transport_.isConnected();
        response->message =
            response->success ? "La communication est ouverte." : "La communication est fermee.";
      });
  simulation_service_ = create_service<ConfigureSimulation>(
      "set_simulation_mode", [this](const std::shared_ptr<ConfigureSimulation::Request> request,
                                    std::shared_ptr<ConfigureSimulation::Response> response) {
        // Success here means the request was accepted. The switch itself runs later on the worker,
        // and communication_status tells when it has taken effect.
        response->success = true;
        if (request->enable && simulation_enabled_ && simulation_active_) {
          // Asked again by a simulator that checks the link is still its own: nothing to redo.
          response->message = "NetworkLayer already in simulation mode";
        } else if (request->enable) {
          {
            std::lock_guard<std::mutex> lock(settings_mutex_);
            shared_.simulation_tx_topic = "gimbal_simu/rx_payload";
            shared_.simulation_rx_topic = "gimbal_simu/tx_payload";
          }
          // Set after the topic names, because the worker may already be running and would create
          // its publisher and subscription from shared_ once it sees this flag.
          simulation_enabled_ = true;
          scheduleTransportReconfigure("simulation mode service");
          response->message = "NetworkLayer simulation enable requested";
        } else if (!simulation_enabled_) {
          response->message = "NetworkLayer already in physical mode";
        } else {
          simulation_enabled_ = false;
          scheduleTransportReconfigure("simulation mode service");
          response->message = "NetworkLayer simulation disable requested";
        }
      });
}

// Tears down in order of dependence: first the worker that could reopen the link, then the sources
// of outgoing traffic, then the transport, and last the publisher and sessions that the frame
// callback uses.
CommunicationNode::~CommunicationNode() {
  // Set before the join so that a running worker finishes its current opening and ignores any
  // queued rerun.
  stopping_ = true;
  {
    std::lock_guard<std::mutex> lock(worker_mutex_);
    shutting_down_ = true;
    // Joining with worker_mutex_ held keeps scheduleTransportReconfigure from starting another
    // worker meanwhile. It cannot deadlock as long as the worker itself never takes this mutex; it
    // uses rerun_mutex_ for its own bookkeeping.
    if (worker_.joinable()) {
      worker_.join();
    }
  }
  simulation_service_.reset();
  status_service_.reset();
  open_service_.reset();
  bandwidth_timer_.reset();
  {
    std::lock_guard<std::mutex> lock(subscriptions_mutex_);
    tx_blocs_sub_.reset();
    input_sub_.reset();
  }
  {
    std::lock_guard<std::mutex> lock(simulation_mutex_);
    simulation_rx_sub_.reset();
    simulation_tx_pub_.reset();
    simulation_rx_.clear();
  }
  // Joins the receive thread: no frame callback runs past this point.
  transport_.closeTransport();
  transport_.setFrameCallback({});
  transport_.setByteCountCallback({});
  rx_blocs_pub_.reset();
  std::lock_guard<std::mutex> lock(session_mutex_);
  sessions_.clear();
}

// Returns a copy, so a caller works on one consistent set of values and holds no lock while it
// opens devices or creates topics.
CommunicationNode::LinkSettings CommunicationNode::settings() const {
  std::lock_guard<std::mutex> lock(settings_mutex_);
  return shared_;
}

bool CommunicationNode::isUdpMode() const {
  return udp_mode_;
}

bool CommunicationNode::debugOn() const {
  return debug_ || debug_verbose_;
}

// Either flag makes the transport verbose. The verbose one additionally puts the source position
// in front of the bandwidth line.
void CommunicationNode::updateVerbose() {
  debug_ = private_debug_mode;
  debug_verbose_ = private_debug_verbeux_mode;
  transport_.setVerbose(private_debug_mode || private_debug_verbeux_mode);
}

size_t CommunicationNode::sessionCount() const {
  std::lock_guard<std::mutex> lock(session_mutex_);
  return sessions_.size();
}

// Accepts A.B.C.D or A.B.C.D:PORT and leaves *out untouched on failure. Without a port, sin_port
// stays 0, which peerAllowedBy reads as any port. out may be null when only the validity matters.
bool CommunicationNode::parsePeerEntry(const std::string& text, sockaddr_in* out) {
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  std::string host = text;
  const size_t colon = text.find(':');
  if (colon != std::string::npos) {
    host = text.substr(0, colon);
    const std::string portText = text.substr(colon + 1);
    // strtol would accept leading spaces and signs, so the text must be digits only. Five digits
    // at most also rules out overflow; 99999 passes here and is refused by the range check below.
    if (portText.empty() || portText.size() > 5 ||
        !std::all_of(portText.begin(), portText.end(),
                     [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    const long port = std::strtol(portText.c_str(), nullptr, 10);
    // An explicit port 0 is refused, so the any-port meaning can only be asked for by leaving the
    // port out.
    if (port < 1 || port > 65535) {
      return false;
    }
    peer.sin_port = htons(static_cast<uint16_t>(port));
  }
  if (inet_pton(AF_INET, host.c_str(), &peer.sin_addr) != 1) {
    return false;
  }
  if (out != nullptr) {
    *out = peer;
  }
  return true;
}

// Builds the complete list before touching any state, so a throw in strict mode changes nothing.
// Sessions that the new list no longer covers are removed at once instead of waiting for their
// expiry.
void CommunicationNode::applyAllowedPeers(const std::vector<std::string>& entries, bool strict) {
  std::vector<sockaddr_in> allowed;
  for (const std::string& entry : entries) {
    sockaddr_in peer{};
    if (parsePeerEntry(entry, &peer)) {
      allowed.push_back(peer);
      continue;
    }
    if (strict) {
      // Refuses the whole set request: the previous list stays in force.
      throw std::invalid_argument("invalid udp_allowed_peers entry '" + entry +
                                  "' (expected A.B.C.D or A.B.C.D:PORT)");
    }
    RCLCPP_ERROR(get_logger(),
                 "ignoring invalid udp_allowed_peers entry '%s' (expected A.B.C.D or A.B.C.D:PORT)",
                 entry.c_str());
  }
  allowed_peer_count_ = allowed.size();
  // The transport gets the new list before the sessions are filtered, so that a peer just removed
  // is already being refused when its session goes.
  transport_.setAllowedPeers(allowed);
  std::lock_guard<std::mutex> lock(session_mutex_);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    it = peerAllowedBy(allowed, it->first) ? std::next(it) : sessions_.erase(it);
  }
}

// Called at construction and again when input_topic changes. Assigning a new subscription releases
// the previous one, and an empty input_topic turns the compatibility input off.
void CommunicationNode::createSubscriptions() {
  std::lock_guard<std::mutex> lock(subscriptions_mutex_);
  tx_blocs_sub_ = create_subscription<BlocArray>(
      topic_tx_blocs_, topicQos(),
      [this](BlocArray::ConstSharedPtr message) { onTxBlocs(message); });
  if (input_topic_.empty()) {
    input_sub_.reset();
  } else {
    input_sub_ = create_subscription<ByteArray>(
        input_topic_, topicQos(),
        [this](ByteArray::ConstSharedPtr message) { onCompatibilityPayload(message); });
  }
}

// Rebuilds the simulation topics to match simulation_enabled_. With simulation off, both handles
// stay null, so the swap below removes whatever existed. An empty topic name leaves that direction
// without a handle.
void CommunicationNode::createSimulationIo() {
  const bool enabled = simulation_enabled_;
  const LinkSettings s = settings();
  std::shared_ptr<rclcpp::Publisher<ByteArray>> publisher;
  rclcpp::Subscription<ByteArray>::SharedPtr subscription;
  if (enabled) {
    if (!s.simulation_tx_topic.empty()) {
      publisher = create_publisher<ByteArray>(s.simulation_tx_topic, topicQos());
    }
    if (!s.simulation_rx_topic.empty()) {
      subscription = create_subscription<ByteArray>(
          s.simulation_rx_topic, topicQos(),
          [this](ByteArray::ConstSharedPtr message) { onSimulationRxPayload(message); });
    }
  }
  // Declared after the two handles, so it is destroyed before them: the mutex is free by the time
  // the swapped-out publisher and subscription are destroyed.
  std::lock_guard<std::mutex> lock(simulation_mutex_);
  std::swap(simulation_tx_pub_, publisher);
  std::swap(simulation_rx_sub_, subscription);
  if (!enabled) {
    // Bytes of a half-received simulated frame must not be joined to the start of a later
    // simulation run.
    simulation_rx_.clear();
  }
  // The replaced handles are released here, after the new ones are in place.
}

// Prepares the transport without opening it. Returns false only for an unknown mode, with the link
// closed. In simulation the physical link is closed and the result is true, as that is a valid
// state.
bool CommunicationNode::configureTransport() {
  const LinkSettings s = settings();
  if (simulation_enabled_) {
    transport_.closeTransport();
  } else if (s.transport_mode == "serial") {
    transport_.configure(TransportMode::Serial, s.address, s.port);
  } else if (s.transport_mode == "udp") {
    transport_.configure(TransportMode::Udp, s.address, s.port);
  } else {
    transport_.closeTransport();
    RCLCPP_ERROR(get_logger(), "transport_mode invalide '%s' (attendu: serial ou udp)",
                 s.transport_mode.c_str());
    return false;
  }
  return true;
}

// The single way to open the link, used by the constructor, the service and the worker.
// open_mutex_ makes these callers take turns, so two openings never interleave their steps.
bool CommunicationNode::openConfiguredTransport() {
  std::lock_guard<std::mutex> open(open_mutex_);
  {
    std::lock_guard<std::mutex> lock(session_mutex_);
    // Sessions belong to the link that learned them. After a reopening, each UDP peer has to send
    // a frame again before it receives traffic.
    sessions_.clear();
  }
  if (!configureTransport()) {
    simulation_active_ = false;
    // Simulation topics are rebuilt on this path too, so an invalid mode does not leave handles of
    // an earlier state behind.
    createSimulationIo();
    return false;
  }
  awaiting_absent_device_ = false;  // open, or in simulation: a later drop is news again
  createSimulationIo();
  if (simulation_enabled_) {
    // Raised only after the simulation topics exist, so the status service does not report an open
    // simulation before frames can flow.
    simulation_active_ = true;
    const LinkSettings s = settings();
    RCLCPP_INFO(get_logger(), "NetworkLayer simulation active: tx=%s rx=%s",
                s.simulation_tx_topic.c_str(), s.simulation_rx_topic.c_str());
    return true;
  }
  simulation_active_ = false;
  const bool opened = transport_.openTransport();
  if (opened && isUdpMode()) {
    RCLCPP_INFO(get_logger(), "NetworkLayer UDP transport listening on port %u",
                static_cast<unsigned>(transport_.boundUdpPort()));
    if (allowed_peer_count_ == 0) {
      RCLCPP_WARN(get_logger(),
                  "NetworkLayer udp_allowed_peers is empty: no UDP sender can become a session");
    }
  }
  return opened;
}

// Returns without waiting for the link. At most one worker runs, and requests made during its run
// collapse into a single further pass that uses the latest reason. Locks are taken in the order
// worker_mutex_, then rerun_mutex_.
void CommunicationNode::scheduleTransportReconfigure(const std::string& reason) {
  std::lock_guard<std::mutex> lock(worker_mutex_);
  if (shutting_down_) {
    return;
  }
  {
    std::lock_guard<std::mutex> rerun(rerun_mutex_);
    if (reconfigure_running_) {
      // The running worker may already have read the flags this request changed: it runs once
      // more so that the link ends up in the state last asked for.
      rerun_requested_ = true;
      rerun_reason_ = reason;
      RCLCPP_WARN(
          get_logger(),
          "NetworkLayer transport reconfigure already running; request will run after it: %s",
          reason.c_str());
      return;
    }
    reconfigure_running_ = true;
  }
  if (worker_.joinable()) {
    worker_.join();  // finished: it cleared reconfigure_running_ on its way out
  }
  worker_ = std::thread([this, reason] {
    pthread_setname_np(pthread_self(), "turret-reconf");
    std::string why = reason;
    while (true) {
      if (!openConfiguredTransport()) {
        RCLCPP_ERROR(get_logger(), "Impossible d’ouvrir la communication apres %s", why.c_str());
      }
      // Testing for a rerun and clearing reconfigure_running_ happen under one lock. A concurrent
      // request therefore either is seen here or finds no worker running and starts one, so none
      // is lost between the two.
      std::lock_guard<std::mutex> rerun(rerun_mutex_);
      if (!rerun_requested_ || stopping_) {
        rerun_requested_ = false;
        reconfigure_running_ = false;
        return;
      }
      rerun_requested_ = false;
      why = rerun_reason_;
    }
  });
}

void CommunicationNode::onTxBlocs(const BlocArray::ConstSharedPtr& message) {
  if (!message || message->payloads.empty()) {
    return;
  }
  std::vector<Bloc> blocs;
  blocs.reserve(message->payloads.size());
  for (const auto& payload : message->payloads) {
    blocs.push_back(payload.data);
  }
  routeOutgoingPayloads(blocs);
}

// Drops expired sessions while collecting the rest. Returning a copy lets the caller send without
// holding session_mutex_, which the receive thread needs for each UDP frame.
std::vector<sockaddr_in> CommunicationNode::liveSessions() {
  std::vector<sockaddr_in> peers;
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> lock(session_mutex_);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (now - it->second.last_seen > kSessionExpiry) {
      it = sessions_.erase(it);
    } else {
      peers.push_back(it->first);
      ++it;
    }
  }
  return peers;
}

// Serial and simulated links have one far end and need no session. UDP traffic goes only to live
// sessions and is dropped, not queued, while there are none.
void CommunicationNode::routeOutgoingPayloads(const std::vector<Bloc>& blocs) {
  if (blocs.empty()) {
    return;
  }
  if (simulation_enabled_ || !isUdpMode()) {
    routeOutgoingPayloadsToPeers(blocs, std::nullopt);
    return;
  }
  std::vector<sockaddr_in> peers = liveSessions();
  if (peers.empty()) {
    // Only the first drop of an outage is logged. The total follows in one line when a session is
    // live again.
    if (sessionless_blocs_.firstOfOutage()) {
      RCLCPP_WARN(get_logger(), "dropping outgoing payload: no UDP session mode learned yet");
    }
    return;
  }
  if (const uint64_t dropped = sessionless_blocs_.endOutage()) {
    RCLCPP_INFO(get_logger(),
                "NetworkLayer UDP session live again after %llu dropped outgoing payload(s)",
                static_cast<unsigned long long>(dropped));
  }
  routeOutgoingPayloadsToPeers(blocs, peers);
}

// Sends short blocs together in standard payloads and each long one alone in an extended payload.
// Sizes 10, 300 and 20 give a standard, an extended and a standard payload.
void CommunicationNode::routeOutgoingPayloadsToPeers(
    const std::vector<Bloc>& blocs, const std::optional<std::vector<sockaddr_in>>& peers) {
  std::vector<Bloc> group;
  for (const Bloc& bloc : blocs) {
    // The one-byte length field counts too: a bloc of 253 bytes takes 254 and still fits, while
    // one of 254 bytes takes 255 and goes extended.
    const bool tooLongForStandard =
        bloc.size() >= 2 &&
        KalvoLogicalPayloadCodec::encodedBlocSize(bloc, DevicePayloadMode::Standard) >
            KalvoLogicalPayloadCodec::maxPayloadSize(DevicePayloadMode::Standard);
    if (tooLongForStandard) {
      // The blocs gathered so far leave before the long one, so it does not overtake those that
      // came earlier in the list.
      sendGroup(group, DevicePayloadMode::Standard, peers);
      group.clear();
      sendGroup({bloc}, DevicePayloadMode::Extended, peers);
      continue;
    }
    group.push_back(bloc);
  }
  // Sends what was gathered after the last long bloc. sendGroup ignores an empty group, so a list
  // that ends with a long bloc needs no special case.
  sendGroup(group, DevicePayloadMode::Standard, peers);
}

void CommunicationNode::sendGroup(const std::vector<Bloc>& group, DevicePayloadMode mode,
                                  const std::optional<std::vector<sockaddr_in>>& peers) {
  if (group.empty()) {
    return;
  }
  std::vector<std::vector<uint8_t>> payloads;
  appendEncodedPayloads(group, mode, payloads);
  for (const auto& payload : payloads) {
    if (!payload.empty()) {
      sendFramePayload(payload, variantFor(mode), peers);
    }
  }
}

void CommunicationNode::sendFramePayload(const std::vector<uint8_t>& payload,
                                         KalvoFrameVariant variant,
                                         const std::optional<std::vector<sockaddr_in>>& peers) {
  const bool advertise = advertise_extended_;
  if (simulation_enabled_) {
    publishSimulationFrame(payload, variant);
  } else if (peers && !peers->empty()) {
    warnIfSendFailed(transport_.sendPayloadToPeers(payload, variant, advertise, *peers));
  } else {
    // Serial traffic arrives here, with no peer list.
    warnIfSendFailed(transport_.sendPayload(payload, variant, advertise));
  }
}

void CommunicationNode::warnIfSendFailed(bool sent) {
  // Sends are not retried; a dropped frame is at least visible. A closed link drops every
  // frame (the status streams alone send several a second), so the warning marks the start of
  // an outage and one line its end, instead of repeating for as long as the link stays closed.
  if (!sent) {
    if (unsent_frames_.firstOfOutage()) {
      // While the start waits for an absent device (already announced, and an error if it stays
      // absent), the linker's first frames are dropped as expected: no second warning for them.
      if (awaiting_absent_device_ && !transport_.isConnected()) {
        RCLCPP_INFO(get_logger(),
                    "NetworkLayer frames to '%s' dropped until the link opens (device not "
                    "present yet)",
                    settings().address.c_str());
      } else {
        RCLCPP_WARN(get_logger(),
                    "NetworkLayer frame to '%s' not sent (link closed or write failed); dropped",
                    settings().address.c_str());
      }
    }
    return;
  }
  // The count is zero when nothing was dropped, so ordinary successful sends log nothing.
  if (const uint64_t dropped = unsent_frames_.endOutage()) {
    RCLCPP_INFO(get_logger(), "NetworkLayer frames sent again after %llu dropped",
                static_cast<unsigned long long>(dropped));
  }
}

// Appends to out and leaves its existing content alone. Blocs the batcher had to drop are reported
// here, since callers see only the payloads that were formed.
void CommunicationNode::appendEncodedPayloads(const std::vector<Bloc>& blocs,
                                              DevicePayloadMode mode,
                                              std::vector<std::vector<uint8_t>>& out) {
  KalvoLogicalPayloadBatcher::Stats stats;
  auto payloads = KalvoLogicalPayloadBatcher::encode(blocs, mode, codec_, &stats);
  const char* modeName = mode == DevicePayloadMode::Extended ? "extended" : "standard";
  if (stats.malformed != 0) {
    RCLCPP_WARN(get_logger(), "dropped %zu malformed raw bloc(s) for %s payload encoding",
                stats.malformed, modeName);
  }
  if (stats.oversized != 0) {
    RCLCPP_WARN(get_logger(), "dropped %zu oversized raw bloc(s) for %s payload encoding",
                stats.oversized, modeName);
  }
  for (auto& payload : payloads) {
    out.push_back(std::move(payload));
  }
}

// Accepts two kinds of content on one topic. Bytes 03 01 02 07 read as one bloc, 01 02 07, and
// take the normal bloc route; bytes that do not decode as standard blocs are sent unchanged as one
// frame payload.
void CommunicationNode::onCompatibilityPayload(const ByteArray::ConstSharedPtr& message) {
  if (!message || message->data.empty()) {
    return;
  }
  try {
    const std::vector<Bloc> blocs = codec_.decode(message->data, DevicePayloadMode::Standard);
    if (!blocs.empty()) {
      routeOutgoingPayloads(blocs);
      return;
    }
  } catch (const KalvoLogicalPayloadDecodeError&) {
    // Not a list of blocs: the bytes are a frame payload of their own.
  }
  sendRawCompatibilityPayload(message->data);
}

// Chooses the variant by size alone: 254 bytes still go out as a standard frame, 255 as an
// extended one. Beyond 65534 bytes no frame can carry them and they are dropped.
void CommunicationNode::sendRawCompatibilityPayload(const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) {
    return;
  }
  const KalvoFrameVariant variant = bytes.size() > KalvoTransportFrameCodec::kMaxStandardPayload
                                        ? KalvoFrameVariant::Extended
                                        : KalvoFrameVariant::Standard;
  if (bytes.size() > KalvoTransportFrameCodec::kMaxExtendedPayload) {
    RCLCPP_WARN(
        get_logger(),
        "dropping raw compatibility payload: %zu bytes exceed the largest frame payload (%zu)",
        bytes.size(), KalvoTransportFrameCodec::kMaxExtendedPayload);
    return;
  }
  const bool advertise = advertise_extended_;
  if (simulation_enabled_) {
    publishSimulationFrame(bytes, variant);
  } else if (!isUdpMode()) {
    warnIfSendFailed(transport_.sendPayload(bytes, variant, advertise));
  } else {
    const std::vector<sockaddr_in> peers = liveSessions();
    if (peers.empty()) {
      // Raw payloads have their own outage counter, separate from the one for blocs, so each kind
      // reports its own drops.
      if (sessionless_raw_payloads_.firstOfOutage()) {
        RCLCPP_WARN(get_logger(),
                    "dropping raw compatibility payload: no UDP session mode learned yet");
      }
      return;
    }
    if (const uint64_t dropped = sessionless_raw_payloads_.endOutage()) {
      RCLCPP_INFO(
          get_logger(),
          "NetworkLayer UDP session live again after %llu dropped raw compatibility payload(s)",
          static_cast<unsigned long long>(dropped));
    }
    warnIfSendFailed(transport_.sendPayloadToPeers(bytes, variant, advertise, peers));
  }
}

void CommunicationNode::publishSimulationFrame(const std::vector<uint8_t>& payload,
                                               KalvoFrameVariant variant) {
  std::shared_ptr<rclcpp::Publisher<ByteArray>> publisher;
  {
    std::lock_guard<std::mutex> lock(simulation_mutex_);
    // The copied pointer keeps the publisher alive even if createSimulationIo replaces it
    // meanwhile, and publishing then needs no lock.
    publisher = simulation_tx_pub_;
  }
  if (!publisher) {
    RCLCPP_WARN_THROTTLE(
        get_logger(), *get_clock(), 2000,
        "dropping simulation payload: simulation_tx_payload_topic is not configured");
    return;
  }
  ByteArray message;
  // The simulator receives the complete frame, stuffing and CRC included, as it would travel over
  // the real line. An empty result means that the frame could not be built.
  message.data = KalvoTransportFrameCodec::buildFrame(variant, payload, advertise_extended_);
  if (message.data.empty()) {
    RCLCPP_WARN(get_logger(), "dropping simulation payload: frame encoding failed");
    return;
  }
  publisher->publish(message);
}

// Shared end of both receive paths: the transport's receive thread and the simulation
// subscription. It refreshes the sender's session, decodes the payload into blocs and publishes
// them in one message.
void CommunicationNode::onTransportFrame(const KalvoTransportRxFrame& frame) {
  // The frame comes straight from the read: the earliest time the device's reports are known,
  // kept with them so that later stages need not take their own (later, jittered) arrival.
  const int64_t receivedNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  // Runs before the payload is examined, so a frame that is empty or fails to decode still keeps
  // its peer's session alive. Simulated frames carry no peer and never create a session.
  if (!simulation_enabled_ && isUdpMode() && frame.has_peer) {
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(session_mutex_);
    auto it = sessions_.find(frame.peer);
    // A full table is purged only when a new sender needs room. If all 16 sessions are still live,
    // the newcomer gets none and receives no traffic, but its frame is still decoded and
    // published.
    if (it == sessions_.end() && sessions_.size() >= KalvoTransportLayer::kMaxUdpPeers) {
      for (auto s = sessions_.begin(); s != sessions_.end();) {
        s = now - s->second.last_seen > kSessionExpiry ? sessions_.erase(s) : std::next(s);
      }
    }
    if (it != sessions_.end()) {
      it->second.last_seen = now;
    } else if (sessions_.size() < KalvoTransportLayer::kMaxUdpPeers) {
      sessions_.emplace(frame.peer, PeerSessionState{now});
    }
  }
  if (!rx_blocs_pub_ || frame.payload.empty()) {
    return;
  }
  const DevicePayloadMode mode = frame.variant == KalvoFrameVariant::Extended
                                     ? DevicePayloadMode::Extended
                                     : DevicePayloadMode::Standard;
  std::vector<Bloc> blocs;
  try {
    blocs = codec_.decode(frame.payload, mode);
  } catch (const KalvoLogicalPayloadDecodeError& e) {
    const Clock::time_point now = Clock::now();
    bool log = false;
    uint64_t unlogged = 0;
    {
      std::lock_guard<std::mutex> lock(decode_failure_mutex_);
      // The first failure is logged at once, later ones at most once per interval. If five more
      // fail within the interval, the next line logged mentions those five. The counter is guarded
      // because two threads may arrive here.
      if (!decode_failure_logged_ || now - last_decode_failure_log_ >= kDecodeFailureLogInterval) {
        log = true;
        decode_failure_logged_ = true;
        last_decode_failure_log_ = now;
        unlogged = decode_failures_unlogged_;
        decode_failures_unlogged_ = 0;
      } else {
        ++decode_failures_unlogged_;
      }
    }
    if (log && unlogged == 0) {
      RCLCPP_WARN(get_logger(), "logical payload decode failed: reason=%s offset=%zu",
                  e.reason.c_str(), e.offset);
    } else if (log) {
      RCLCPP_WARN(get_logger(),
                  "logical payload decode failed: reason=%s offset=%zu (%llu more since the "
                  "previous line)",
                  e.reason.c_str(), e.offset, static_cast<unsigned long long>(unlogged));
    }
    return;
  }
  if (blocs.empty()) {
    return;
  }
  BlocArray message;
  message.received_ns = receivedNs;
  message.payloads.reserve(blocs.size());
  for (auto& bloc : blocs) {
    device_linker::msg::ProtocolPayload payload;
    payload.data = std::move(bloc);
    message.payloads.push_back(std::move(payload));
  }
  rx_blocs_pub_->publish(message);
}

// One message may hold part of a frame or several frames. simulation_rx_ keeps the incomplete rest
// between messages, as the transport does for real reads.
void CommunicationNode::onSimulationRxPayload(const ByteArray::ConstSharedPtr& message) {
  if (!message || message->data.empty()) {
    return;
  }
  rx_byte_count_.fetch_add(message->data.size(), std::memory_order_relaxed);
  std::vector<KalvoDecodedFrame> frames;
  {
    std::lock_guard<std::mutex> lock(simulation_mutex_);
    simulation_rx_.buffer().insert(simulation_rx_.buffer().end(), message->data.begin(),
                                   message->data.end());
    // Bounds the buffer before parsing, so a stream that never completes a frame cannot make it
    // grow without limit.
    KalvoTransportLayer::trimRxBuffer(simulation_rx_, transport_.logName().c_str());
    frames = simulation_rx_.parse(debugOn());
  }
  // Runs after simulation_mutex_ is released, so decoding and publishing do not hold up senders
  // that need the simulation publisher.
  for (auto& decoded : frames) {
    KalvoTransportRxFrame frame;
    frame.variant = decoded.variant;
    frame.flag = decoded.flag;
    frame.payload = std::move(decoded.payload);
    onTransportFrame(frame);
  }
}

// The window and the counter are reset on each tick even with debugging off. The first line after
// debugging is switched on thus covers one window and not all the time since start.
void CommunicationNode::logRxBytesPerSecond() {
  const Clock::time_point now = Clock::now();
  const double elapsed = std::chrono::duration<double>(now - window_start_).count();
  window_start_ = now;
  // Reads and clears in one atomic step, so bytes counted meanwhile by another thread fall into
  // this window or the next and are not lost.
  const uint64_t count = rx_byte_count_.exchange(0, std::memory_order_relaxed);
  // Divides by the measured time because a timer tick can come late: 23040 bytes in 2 s give 11520
  // B/s. An elapsed time of zero falls back to the plain count.
  const long long rate = elapsed > 0 ? std::llround(static_cast<double>(count) / elapsed)
                                     : static_cast<long long>(count);
  if (!debugOn()) {
    return;
  }
  const LinkSettings s = settings();
  std::ostringstream text;
  if (debug_verbose_) {
    text << __FILE__ << ":" << __LINE__ << " - ";
  }
  text << "RX raw bandwidth: " << rate << " B/s";
  if (s.transport_mode == "serial" && s.port >= 1) {
    // 8N1 puts ten bits on the line for each byte, so 115200 baud carries 11520 B/s, and 5760 B/s
    // shows as 50%. Bytes read in a burst can exceed the line rate for one window, hence the
    // clamp.
    double load = static_cast<double>(rate) / (static_cast<double>(s.port) / 10.0) * 100.0;
    load = std::clamp(load, 0.0, 100.0);
    text << " (" << load << "% UART " << s.port << " 8N1)";
  }
  RCLCPP_INFO(rclcpp::get_logger(kDebugLogger), "%s", text.str().c_str());
}

// Lets a component container load the node at run time, which is why the constructor takes only
// NodeOptions.
RCLCPP_COMPONENTS_REGISTER_NODE(CommunicationNode)
