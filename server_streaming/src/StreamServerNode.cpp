#include "server_streaming/StreamServerNode.hpp"

#include <arpa/inet.h>
#include <gst/gst.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <variant>

#include "SwJsonArray.h"
#include "SwJsonObject.h"
#include "SwString.h"
#include "media_backend/GstVideoBackend.hpp"
#include "rclcpp_components/register_node_macro.hpp"
#include "server_streaming/HttpServer.hpp"
#include "server_streaming/KlvFiller.hpp"
#include "server_streaming/MpegTsServer.hpp"
#include "server_streaming/RtspServer.hpp"
#include "server_streaming/StreamingSettings.hpp"
#include "vision/FrameRecords.hpp"
#include "vision/TestCardMark.hpp"
#include "vision/VisionPictureRegistry.hpp"

using server_streaming::steadyNowNs;
using VideoFormat = AbstractStreamServer::VideoFormat;
using FormatChangeKind = AbstractStreamServer::FormatChangeKind;

namespace {

std::string trimmedLower(const std::string& text) {
  return SwString(text).trimmed().toLower().toStdString();
}

bool isBlank(const std::string& text) {
  return SwString(text).trimmed().isEmpty();
}

bool isMode(const std::string& mode) {
  return mode == "unicast" || mode == "multicast" || mode == "broadcast";
}

void requireRange(const std::string& name, int value, int low, int high) {
  if (value < low || value > high) {
    throw std::invalid_argument(name + " out of range " + std::to_string(low) + ".." +
                                std::to_string(high));
  }
}

// A change callback refuses its value with the reason; the set request is then rolled back.
void refuseIfSet(const std::string& error) {
  if (!error.empty()) throw std::invalid_argument(error);
}

constexpr int kRestartDelayMs = 600;

// The settings a stream is proven to serve with, recorded once it does.
const std::vector<std::string> kServingSettings = {
    "protocol", "mode", "codec", "port", "video_path", "address", "rtsp_transport", "mtu"};

// Why no stream of `codec` can be encoded here: the back-ends' table first, then the encoder's
// GStreamer element, looked up in the registry of this process.
std::string encodableError(const std::string& protocol, const std::string& codec) {
  if (std::string error = server_streaming::codecError(protocol, codec); !error.empty()) {
    return error;
  }
  using media_backend::GstVideoBackend;
  std::string c = trimmedLower(codec);
  if (c == "av") c = "av1";
  const GstVideoBackend::Codec kind = GstVideoBackend::codecFromString(c);
  if (kind == GstVideoBackend::Codec::Unknown) return "";  // no back-end here takes it anyway
  if (!gst_is_initialized() && !gst_init_check(nullptr, nullptr, nullptr)) {
    return "codec '" + codec + "' cannot be checked: GStreamer does not start";
  }
  if (GstVideoBackend::instance().supports(kind)) return "";
  return "codec '" + codec + "' cannot be encoded here (no " + GstVideoBackend::codecName(kind) +
         " encoder among the GStreamer elements of this machine)";
}

// Why `address` cannot be used: for RTSP and HTTP it is the rule of the clients let in (an
// address, a.b.c.0 for a subnet, a.b.c.d/n), for RTP and UDP the destination (an IPv4
// address or a host name; a multicast one in multicast mode).
std::string addressError(const std::string& protocol, const std::string& mode,
                         const std::string& address) {
  const std::string p = trimmedLower(protocol);
  if (p == "rtsp" || p == "http") {
    if (server_streaming::ClientFilter::isValidRule(address)) return "";
    return "address '" + address +
           "' is no client rule (an IPv4 address, a.b.c.0 for a subnet, or a.b.c.d/n)";
  }
  if (p != "rtp" && p != "udp") return "";
  const std::string a = SwString(address).trimmed().toStdString();
  if (a.empty()) return "";  // the mode's default destination
  unsigned quad[4];
  const bool ipv4 = server_streaming::parseIpv4(a, quad);
  if (trimmedLower(mode) == "multicast") {
    if (ipv4 && quad[0] >= 224 && quad[0] <= 239) return "";
    return "address '" + address + "' is no multicast address (224.0.0.0 to 239.255.255.255)";
  }
  if (ipv4) return "";
  bool hostName = a.size() <= 253 && a.front() != '-' && a.front() != '.' && a.back() != '.';
  for (const char ch : a) {
    hostName = hostName && (std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '.');
  }
  if (hostName) return "";
  return "address '" + address + "' is neither an IPv4 address nor a host name";
}

// Whether nothing can listen on TCP `port` now because something else does.
bool tcpPortInUse(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool busy =
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 && errno == EADDRINUSE;
  ::close(fd);
  return busy;
}

// The node's settings, one row each: the variable a setting is bound to, its key, its default,
// and what a change does once the value is accepted. A text's `check` says why a value cannot
// serve (empty when it can): a set request giving one is refused with that reason, and a stored
// one is set aside at start. An integer outside its range is refused.
struct IntRange {
  int low, high;
};
constexpr IntRange kAnyInt{INT32_MIN, INT32_MAX};
constexpr IntRange kNonNegative{0, INT32_MAX};

struct Text {
  std::string* variable;
  const char* name;
  const char* def;
  std::function<std::string(const std::string&)> check;
  std::function<void(const std::string&)> onChange;
};
struct Int {
  int* variable;
  const char* name;
  int def;
  IntRange range;
  std::function<void(int)> onChange;
};
struct Flag {
  bool* variable;
  const char* name;
  bool def;
  std::function<void(bool)> onChange;
};
using Setting = std::variant<Text, Int, Flag>;

// Gives a back-end setter an integer setting's value in the setter's own type (the setting's
// range keeps it valid there).
template <typename T>
void applyInteger(AbstractStreamServer& server, void (AbstractStreamServer::*setter)(T), int v) {
  (server.*setter)(static_cast<T>(v));
}

void registerSetting(node_utility::ConfigurableNode& node, const Text& s) {
  node.registerConfig<std::string>(*s.variable, s.name, s.def,
                                   [check = s.check, onChange = s.onChange](const std::string& v) {
                                     if (check) refuseIfSet(check(v));
                                     onChange(v);
                                   });
}

void registerSetting(node_utility::ConfigurableNode& node, const Int& s) {
  node.registerConfig<int>(
      *s.variable, s.name, s.def,
      [name = std::string(s.name), range = s.range, onChange = s.onChange](const int& v) {
        requireRange(name, v, range.low, range.high);
        onChange(v);
      });
}

void registerSetting(node_utility::ConfigurableNode& node, const Flag& s) {
  node.registerConfig<bool>(*s.variable, s.name, s.def,
                            [onChange = s.onChange](const bool& v) { onChange(v); });
}

}  // namespace

// ---- protocol helpers ------------------------------------------------------------------

std::string StreamServerNode::normalizeProtocol(const std::string& protocol) {
  return trimmedLower(protocol);
}

std::string StreamServerNode::normalizeRtspTransport(const std::string& transport) {
  const std::string t = trimmedLower(transport);
  if (t == "tcp") return "tcp";
  if (t == "all" || t == "both" || t == "udp+tcp" || t == "tcp+udp") return "all";
  return "udp";
}

bool StreamServerNode::protocolUsesTransportPipeline(const std::string& protocol) {
  const std::string p = normalizeProtocol(protocol);
  return p == "rtsp" || p == "rtp" || p == "udp";
}

bool StreamServerNode::protocolUsesRtspConfig(const std::string& protocol) {
  return normalizeProtocol(protocol) == "rtsp";
}

uint32_t StreamServerNode::clampMtu(int mtu) {
  if (mtu <= 0) return 1400;
  return static_cast<uint32_t>(std::clamp(mtu, 256, 65535));
}

std::string StreamServerNode::listAvailableProtocols() const {
  if (serverFactories_.empty()) return "none";
  std::string out;
  for (const auto& [key, factory] : serverFactories_) {
    if (!out.empty()) out += ",";
    out += key;
  }
  return out;
}

bool StreamServerNode::serverMatchesProtocol(
    const std::shared_ptr<AbstractStreamServer>& server) const {
  if (!server) return false;
  const std::string p = normalizeProtocol(protocol_);
  if (p == "rtsp") return dynamic_cast<RtspServer*>(server.get()) != nullptr;
  if (p == "rtp") return dynamic_cast<RtpServer*>(server.get()) != nullptr;
  if (p == "udp") return dynamic_cast<UdpServer*>(server.get()) != nullptr;
  if (p == "http") return dynamic_cast<HttpServer*>(server.get()) != nullptr;
  return false;
}

const char* StreamServerNode::serverTypeName(
    const std::shared_ptr<AbstractStreamServer>& server) const {
  if (!server) return "none";
  if (dynamic_cast<RtspServer*>(server.get())) return "rtsp";
  if (dynamic_cast<RtpServer*>(server.get())) return "rtp";
  if (dynamic_cast<UdpServer*>(server.get())) return "udp";
  if (dynamic_cast<HttpServer*>(server.get())) return "http";
  return "unknown";
}

void StreamServerNode::debugLog(const std::string& text) const {
  if (private_debug_mode || private_debug_verbeux_mode) {
    RCLCPP_INFO(debugLogger_, "%s", text.c_str());
  }
}

bool StreamServerNode::shouldLog(std::chrono::steady_clock::time_point& last, int periodMs) {
  const auto now = std::chrono::steady_clock::now();
  if (last.time_since_epoch().count() != 0 && now - last < std::chrono::milliseconds(periodMs)) {
    return false;
  }
  last = now;
  return true;
}

// ---- construction ----------------------------------------------------------------------

StreamServerNode::StreamServerNode(const rclcpp::NodeOptions& options)
    : node_utility::ConfigurableNode("server_streaming",
                                     rclcpp::NodeOptions(options).use_intra_process_comms(true)),
      debugLogger_(rclcpp::get_logger("debug_logger")) {
  initializeServerFactories();

  auto withServer = [this](const std::function<void(AbstractStreamServer&)>& fn) {
    if (auto server = std::atomic_load(&activeServer_)) fn(*server);
  };
  // What a change of an encoder or multiplexer setting does: the running back-end takes it at
  // once, without a restart.
  auto live = [withServer](auto setter) {
    return [withServer, setter](int v) {
      withServer([&](AbstractStreamServer& s) { applyInteger(s, setter, v); });
    };
  };
  // What a change of a queue's depth does: the back-end takes it, and rebuilds its pipeline
  // when the queue is one of the protocol's.
  auto queue = [this, withServer](int* variable, const char* name, int def,
                                  void (AbstractStreamServer::*setter)(uint32_t), bool audio) {
    const std::string reason = std::string("param:") + name;
    auto onChange = [this, withServer, setter, audio, reason](int v) {
      const uint32_t n = static_cast<uint32_t>(std::max(v, 1));
      withServer([&](AbstractStreamServer& s) { (s.*setter)(n); });
      if (audio) {
        resetAudioGuard();
        restartIfProtocol(reason.c_str(), protocolUsesRtspConfig(protocol_));
      } else {
        restartIfProtocol(reason.c_str(), protocolUsesTransportPipeline(protocol_));
      }
    };
    return Int{variable, name, def, kAnyInt, onChange};
  };
  auto encoderSwitchRestarts = [this] {
    const std::string c = trimmedLower(codec_);
    return protocolUsesTransportPipeline(protocol_) && (c == "h264" || c == "h265");
  };
  const auto knownProtocol = [this](const std::string& v) {
    return serverFactories_.count(normalizeProtocol(v)) != 0
               ? std::string()
               : "unknown protocol '" + v + "' (available=[" + listAvailableProtocols() + "])";
  };

  // The node's settings, in the order they are declared.
  const std::vector<Setting> settings = {
      Text{&input_topic_, "input_topic", "/core_capture/camera/image", nullptr,
           [this](const std::string&) { reconnectInput(); }},
      Text{&klv_topic_, "klv_topic", "/metadata/klv", nullptr,
           [this](const std::string&) { reconnectKlv(); }},
      Text{&audio_topic_, "audio_topic", "audio/opus", nullptr,
           [this](const std::string&) {
             resetAudioGuard();
             reconnectAudio();
           }},
      Flag{&audio_enabled_, "audio_enabled", true,
           [this](bool) {
             resetAudioGuard();
             reconnectAudio();
           }},
      // An unknown protocol is refused (the parameter keeps its value) rather than taking the
      // stream down for a back-end that cannot exist.
      Text{&protocol_, "protocol", "rtsp", knownProtocol,
           [this](const std::string& value) {
             refuseIfSet(encodableError(value, codec_));
             refuseIfSet(addressError(value, mode_, address_));
             wantRestart("param:protocol");
           }},
      Text{&mode_, "mode", "unicast",
           [](const std::string& v) {
             return isMode(trimmedLower(v)) ? std::string()
                                            : "mode must be unicast, multicast or broadcast";
           },
           [this](const std::string& value) {
             refuseIfSet(addressError(protocol_, value, address_));
             wantRestart("param:mode");
           }},
      Text{&codec_, "codec", "h265",
           [this](const std::string& v) { return encodableError(protocol_, v); },
           [this](const std::string&) { wantRestart("param:codec"); }},
      Int{&bitrate_, "bitrate", 4000000, kNonNegative,
          live(&AbstractStreamServer::setBitrateInternal)},
      Int{&preset_level_, "preset_level", 1, kAnyInt,
          live(&AbstractStreamServer::setPresetLevelInternal)},
      Int{&control_rate_policy_, "control_rate_policy", 1, kAnyInt,
          live(&AbstractStreamServer::setControlRateInternal)},
      Int{&encoder_profile_, "encoder_profile", 1, kAnyInt,
          live(&AbstractStreamServer::setProfileInternal)},
      Int{&iframe_interval_, "iframe_interval", 15, kNonNegative,
          live(&AbstractStreamServer::setIframeIntervalInternal)},
      Int{&idr_interval_, "idr_interval", 15, kNonNegative,
          live(&AbstractStreamServer::setIdrIntervalInternal)},
      Int{&ts_pat_interval_, "ts_pat_interval", 9000, kNonNegative,
          live(&AbstractStreamServer::setMuxPatIntervalInternal)},
      Int{&ts_pcr_interval_, "ts_pcr_interval", 9000, kNonNegative,
          live(&AbstractStreamServer::setMuxPcrIntervalInternal)},
      Int{&ts_pmt_interval_, "ts_pmt_interval", 9000, kNonNegative,
          live(&AbstractStreamServer::setMuxPmtIntervalInternal)},
      Int{&mtu_, "mtu", 1400, kAnyInt,
          [this, withServer](int v) {
            withServer([v](AbstractStreamServer& s) { s.setMtu(clampMtu(v)); });
            const std::string p = normalizeProtocol(protocol_);
            restartIfProtocol("param:mtu", p == "rtsp" || p == "rtp");
          }},
      Text{&rtsp_transport_, "rtsp_transport", "udp", nullptr,
           [this, withServer](const std::string&) {
             const std::string t = normalizeRtspTransport(rtsp_transport_);
             {
               const auto lock = settingsLock();  // read on the restart paths
               rtsp_transport_ = t;
             }
             withServer([t](AbstractStreamServer& s) { s.setRtspTransport(t); });
             restartIfProtocol("param:rtsp_transport", protocolUsesRtspConfig(protocol_));
           }},
      queue(&video_appsrc_max_buffers_, "video_appsrc_max_buffers", 8,
            &AbstractStreamServer::setVideoAppsrcMaxBuffers, false),
      queue(&video_queue_max_buffers_, "video_queue_max_buffers", 4,
            &AbstractStreamServer::setVideoQueueMaxBuffers, false),
      queue(&video_payload_queue_max_buffers_, "video_payload_queue_max_buffers", 8,
            &AbstractStreamServer::setVideoPayloadQueueMaxBuffers, false),
      queue(&klv_appsrc_max_buffers_, "klv_appsrc_max_buffers", 8,
            &AbstractStreamServer::setKlvAppsrcMaxBuffers, false),
      queue(&klv_queue_max_buffers_, "klv_queue_max_buffers", 8,
            &AbstractStreamServer::setKlvQueueMaxBuffers, false),
      queue(&audio_appsrc_max_buffers_, "audio_appsrc_max_buffers", 16,
            &AbstractStreamServer::setAudioAppsrcMaxBuffers, true),
      queue(&audio_queue_max_buffers_, "audio_queue_max_buffers", 16,
            &AbstractStreamServer::setAudioQueueMaxBuffers, true),
      Int{&audio_sample_rate_, "audio_sample_rate", 48000, kAnyInt,
          [this, withServer](int v) {
            const uint32_t rate = static_cast<uint32_t>(std::max(v, 8000));
            withServer([rate](AbstractStreamServer& s) { s.setAudioSampleRateConfig(rate); });
            resetAudioGuard();
            restartIfProtocol("param:audio_sample_rate", protocolUsesRtspConfig(protocol_));
          }},
      Int{&audio_channels_, "audio_channels", 1, kAnyInt,
          [this, withServer](int v) {
            const uint8_t ch = static_cast<uint8_t>(std::clamp(v, 1, 2));
            withServer([ch](AbstractStreamServer& s) { s.setAudioChannelsConfig(ch); });
            resetAudioGuard();
            restartIfProtocol("param:audio_channels", protocolUsesRtspConfig(protocol_));
          }},
      Int{&encoder_insert_sps_pps_, "encoder_insert_sps_pps", 1, kAnyInt,
          [this, withServer, encoderSwitchRestarts](int v) {
            withServer([v](AbstractStreamServer& s) { s.setEncoderInsertSpsPps(v != 0); });
            restartIfProtocol("param:encoder_insert_sps_pps", encoderSwitchRestarts());
          }},
      Int{&encoder_low_latency_, "encoder_low_latency", 1, kAnyInt,
          [this, withServer, encoderSwitchRestarts](int v) {
            withServer([v](AbstractStreamServer& s) { s.setEncoderLowLatency(v != 0); });
            restartIfProtocol("param:encoder_low_latency", encoderSwitchRestarts());
          }},
      Flag{&rtsp_disconnect_on_restart_, "rtsp_disconnect_on_restart", true,
           [withServer](bool v) {
             withServer([v](AbstractStreamServer& s) { s.setForceClientDisconnect(v); });
           }},
      // A port outside the range would be cut to another, valid one, and port 0 would bind one
      // that nobody is told of: refused. A back-end down (a start that failed) takes its new
      // port at the restart too.
      Int{&port_, "port", 5004, kAnyInt,
          [this](int v) {
            refuseIfSet(server_streaming::portError(v));
            refuseIfSet(peerPortError(v));
            auto server = std::atomic_load(&activeServer_);
            if (!server || server->setPort(static_cast<uint16_t>(v))) wantRestart("param:port");
          }},
      Text{&video_path_, "video_path", "/video",
           [](const std::string& v) { return server_streaming::videoPathError(v); },
           [this](const std::string&) { wantRestart("param:video_path"); }},
      // An address that does not parse let nobody in (or sent nowhere): refused, never stored.
      Text{&address_, "address", "0.0.0.0",
           [this](const std::string& v) { return addressError(protocol_, mode_, v); },
           [withServer](const std::string& v) {
             withServer([v](AbstractStreamServer& s) { s.setAddress(v); });
           }},
      Int{&multicast_ttl_,
          "multicast_ttl",
          16,
          {0, 255},
          [withServer](int v) {
            withServer([v](AbstractStreamServer& s) { s.setMulticastTtl(v); });
          }},
      // Bounds of the HTTP back-end's clients (no effect on the other back-ends).
      Int{&http_max_clients_,
          "http_max_clients",
          HttpServer::kDefaultMaxClients,
          {1, 1024},
          [this, withServer](int v) {
            const int timeout = http_request_timeout_ms_;
            withServer(
                [v, timeout](AbstractStreamServer& s) { s.setHttpClientLimits(v, timeout); });
          }},
      Int{&http_request_timeout_ms_,
          "http_request_timeout_ms",
          HttpServer::kDefaultRequestTimeoutMs,
          {1, 600000},
          [this, withServer](int v) {
            const int clients = http_max_clients_;
            withServer(
                [v, clients](AbstractStreamServer& s) { s.setHttpClientLimits(clients, v); });
          }},
  };
  for (const Setting& setting : settings) {
    std::visit([this](const auto& s) { registerSetting(*this, s); }, setting);
  }
  // A stored setting that cannot serve (stored before it was checked, edited by hand, or an
  // encoder that is gone) would keep the stream down at every start: the last value that served
  // takes its place (else the installation's, else the default), stored, and a line names the
  // setting and the file that held it.
  for (const Setting& setting : settings) {
    const auto* text = std::get_if<Text>(&setting);
    if (!text || !text->check) continue;
    std::string& member = *text->variable;
    const char* name = text->name;
    const std::string error = text->check(member);
    if (error.empty()) continue;
    std::string fallback, from;
    const std::function<bool(const std::string&)> usable = [text](const std::string& v) {
      return text->check(v).empty();
    };
    if (!fallbackValue<std::string>(name, fallback, &from, usable)) {
      fallback = text->def;
      from.clear();
    }
    if (!text->check(fallback).empty()) {
      RCLCPP_ERROR(get_logger(), "%s '%s' (%s) does not serve: %s; no other value does either",
                   name, member.c_str(), describeSource(name).c_str(), error.c_str());
      continue;
    }
    RCLCPP_ERROR(get_logger(), "%s '%s' (%s) does not serve: %s; falling back to '%s' (%s)", name,
                 member.c_str(), describeSource(name).c_str(), error.c_str(), fallback.c_str(),
                 from.empty() ? "the default" : from.c_str());
    updateConfig<std::string>(name, fallback, true);
    member = fallback;
  }
  // Two cameras never share a port: the other streaming nodes' ports are followed, and a set
  // request giving this node one of them is refused.
  subscribeExternalConfig(get_name(), "port", [this](const SwJsonArray& list) {
    std::map<std::string, int> ports;
    for (const SwJsonValue& entry : list) {
      if (!entry.isObject()) continue;
      SwJsonObject object = entry.toObject();
      const std::string fqn = object["fqn"].toString();
      if (fqn == get_fully_qualified_name()) continue;
      bool ok = false;
      const int port = SwString(object["value"].toString()).trimmed().toInt(&ok);
      if (ok && port > 0) ports[fqn] = port;
    }
    {
      std::lock_guard<std::mutex> lock(peersMutex_);
      peerPorts_ = std::move(ports);
    }
    // A port stored here that another streaming node is configured with (stored before ports
    // were checked) would keep that one down whenever this one starts first: it gives way.
    const int port = setting(port_);
    const std::string clash = peerPortError(port);
    if (!clash.empty() && !startFallbackTried_.load() && fallBackFromStoredPort(clash) &&
        get_current_state().id() == lifecycle_msgs::msg::State::PRIMARY_STATE_ACTIVE) {
      scheduleRestartMs("stored_port_fallback", 0, false);
    }
  });

  // Viewer caps and time-outs of the back-ends that serve viewers (RTSP, and HTTP but for the
  // request time-out, which is http_request_timeout_ms there).
  struct ViewerLimitParam {
    int server_streaming::ClientLimits::*field;
    const char* name;
    int low, high;
  };
  const server_streaming::ClientLimits viewerDefaults;
  const ViewerLimitParam viewerLimits[] = {
      {&server_streaming::ClientLimits::maxConnections, "viewer_max_connections", 1, 65536},
      {&server_streaming::ClientLimits::maxConnectionsPerAddress,
       "viewer_max_connections_per_address", 1, 65536},
      {&server_streaming::ClientLimits::maxSessions, "viewer_max_sessions", 1, 65536},
      {&server_streaming::ClientLimits::maxSessionsPerAddress, "viewer_max_sessions_per_address", 1,
       65536},
      {&server_streaming::ClientLimits::requestTimeoutMs, "viewer_request_timeout_ms", 100, 600000},
      {&server_streaming::ClientLimits::sendTimeoutMs, "viewer_send_timeout_ms", 100, 600000},
      {&server_streaming::ClientLimits::sessionTimeoutMs, "viewer_session_timeout_ms", 1000,
       600000},
  };
  const auto applyClientLimits = [this, withServer](int) {
    const server_streaming::ClientLimits limits = client_limits_;
    withServer([limits](AbstractStreamServer& s) { s.setClientLimits(limits); });
  };
  for (const ViewerLimitParam& p : viewerLimits) {
    registerSetting(*this, Int{&(client_limits_.*(p.field)),
                               p.name,
                               viewerDefaults.*(p.field),
                               {p.low, p.high},
                               applyClientLimits});
  }
  auto debugSwitch = [this](const bool&) {
    const bool on = private_debug_mode || private_debug_verbeux_mode;
    if (auto server = std::atomic_load(&activeServer_)) server->setTimestampDebug(on);
  };
  attachCallback<bool>("private_debug_mode", debugSwitch);
  attachCallback<bool>("private_debug_verbeux_mode", debugSwitch);

  using namespace server_streaming::srv;
  encoderService_ = create_service<SetStreamingEncoder>(
      "set_streaming_encoder", [this](const std::shared_ptr<rmw_request_id_t>,
                                      const std::shared_ptr<SetStreamingEncoder::Request> req,
                                      std::shared_ptr<SetStreamingEncoder::Response> res) {
        handleSetStreamingEncoder(*req, *res);
      });
  intervalsService_ = create_service<SetStreamingIntervals>(
      "set_streaming_intervals", [this](const std::shared_ptr<rmw_request_id_t>,
                                        const std::shared_ptr<SetStreamingIntervals::Request> req,
                                        std::shared_ptr<SetStreamingIntervals::Response> res) {
        handleSetStreamingIntervals(*req, *res);
      });
  endpointService_ = create_service<SetStreamingEndpoint>(
      "set_streaming_endpoint", [this](const std::shared_ptr<rmw_request_id_t>,
                                       const std::shared_ptr<SetStreamingEndpoint::Request> req,
                                       std::shared_ptr<SetStreamingEndpoint::Response> res) {
        handleSetStreamingEndpoint(*req, *res);
      });
  audioWatchdogTimer_ =
      create_wall_timer(std::chrono::milliseconds(20), [this] { onAudioWatchdog(); });
  resetAudioGuard();

  trigger_transition(1);
  trigger_transition(3);
  if (get_current_state().id() != 3) {
    RCLCPP_ERROR(get_logger(), "Failed to start StreamServerNode");
  }
}

StreamServerNode::~StreamServerNode() {
  onCleanupImpl();
  {
    std::lock_guard<std::mutex> lock(configMutex_);
    pendingServer_.reset();
  }
  std::atomic_store(&activeServer_, std::shared_ptr<AbstractStreamServer>());
}

void StreamServerNode::initializeServerFactories() {
  serverFactories_.clear();
  serverFactories_["rtsp"] = [] { return std::make_shared<RtspServer>(); };
  serverFactories_["rtp"] = [] { return std::make_shared<RtpServer>(); };
  serverFactories_["udp"] = [] { return std::make_shared<UdpServer>(); };
  serverFactories_["http"] = [] { return std::make_shared<HttpServer>(); };
}

void StreamServerNode::restartIfProtocol(const char* reason, bool condition) {
  if (condition) wantRestart(reason);
}

void StreamServerNode::wantRestart(const std::string& reason) {
  std::lock_guard<std::mutex> lock(configMutex_);
  if (wantedRestart_.empty()) wantedRestart_ = reason;
}

std::string StreamServerNode::describeSource(const std::string& name) const {
  const std::string file = settingSource(name);
  return file.empty() ? "set at start" : "from " + file;
}

std::string StreamServerNode::peerPortError(int port) const {
  std::lock_guard<std::mutex> lock(peersMutex_);
  for (const auto& [fqn, peerPort] : peerPorts_) {
    if (peerPort == port) {
      return "port " + std::to_string(port) + " is the stream port of " + fqn + " already";
    }
  }
  return "";
}

// The restart the change callbacks asked for is made now, and the request stands only if the
// stream serves afterwards: a port that cannot be bound or a back-end that does not start is
// refused with its reason, before anything is stored (node_utility::ConfigurableNode).
void StreamServerNode::proveSettings(bool restoring) {
  std::string reason;
  {
    std::lock_guard<std::mutex> lock(configMutex_);
    reason.swap(wantedRestart_);
  }
  if (reason.empty()) return;
  if (get_current_state().id() != lifecycle_msgs::msg::State::PRIMARY_STATE_ACTIVE) {
    // Not streaming: the settings are taken at the next start.
    selectActiveServerFromFactory();
    return;
  }
  const std::string error = restartNow(restoring ? "restore:" + reason : reason);
  if (error.empty()) return;
  if (restoring) {
    // What served before does not come back at once (its port taken meanwhile, say): the
    // ordinary retries take over.
    selectActiveServerFromFactory();
    scheduleRestartMs("restore_failed", 500, false);
  }
  throw std::runtime_error(error);
}

std::string StreamServerNode::restartNow(const std::string& reason) {
  {
    std::lock_guard<std::mutex> lock(timerMutex_);
    for (rclcpp::TimerBase::SharedPtr* timer : {&restartTimer_, &initialStartTimer_}) {
      if (*timer) {
        (*timer)->cancel();
        timer->reset();
      }
    }
    initialStartPending_.store(false);
  }
  restartInProgress_.store(true);
  selectActiveServerFromFactory();
  std::shared_ptr<AbstractStreamServer> pending;
  {
    std::lock_guard<std::mutex> lock(configMutex_);
    pending = pendingServer_;
  }
  if (!pending) {
    restartInProgress_.store(false);
    return "no back-end for protocol '" + protocol_ + "'";
  }
  ServerStartSnapshot snap;
  bool started = false;
  {
    std::lock_guard<std::mutex> lock(restartMutex_);
    lastRestartTime_.store(steadyNowNs());
    VideoFormat format{1920, 1080, 30, 1};
    if (measuredWidth_ > 0 && measuredHeight_ > 0) {
      format =
          VideoFormat{measuredWidth_, measuredHeight_, measuredFps_ > 0 ? measuredFps_ : 30, 1};
    }
    if (auto old = std::atomic_exchange(&activeServer_, std::shared_ptr<AbstractStreamServer>())) {
      const VideoFormat active = old->getActiveFormat();
      if (measuredWidth_ <= 0 && active.width > 0 && active.height > 0) format = active;
      old->stopServer();
    }
    pending->ensureVideoFormat(format, false);
    snap = takeSnapshot();
    RCLCPP_INFO(get_logger(), "Restarting server now (%s) protocol=%s port=%d path=%s codec=%s",
                reason.c_str(), protocol_.c_str(), snap.port, snap.video_path.c_str(),
                snap.codec.c_str());
    started = pending->startServer(snap.port, snap.video_path, snap.codec, snap.bitrate,
                                   snap.control_rate_policy, snap.preset_level, snap.address,
                                   snap.multicast_ttl);
    if (started) {
      std::atomic_store(&activeServer_, pending);
      std::lock_guard<std::mutex> config(configMutex_);
      if (pendingServer_ == pending) pendingServer_.reset();
    }
  }
  restartFailureCount_.store(0);
  restartInProgress_.store(false);
  if (started) {
    resetAudioGuard();
    recordServed(kServingSettings);
    return "";
  }
  const std::string p = normalizeProtocol(protocol_);
  if ((p == "rtsp" || p == "http") && tcpPortInUse(snap.port)) {
    const std::string peer = peerPortError(snap.port);
    return "port " + std::to_string(snap.port) + " is in use" +
           (peer.empty() ? " by another program" : " (" + peer + ")") +
           "; the stream stays as it was";
  }
  return "the " + p + " stream does not start with codec '" + snap.codec + "', port " +
         std::to_string(snap.port) + ", path '" + snap.video_path + "', address '" + snap.address +
         "'; the stream stays as it was";
}

// A port stored at run time that cannot be bound at start (taken by another program since)
// gives way to the last port that served, once per start.
bool StreamServerNode::fallBackFromStoredPort(const std::string& why) {
  if (startFallbackTried_.exchange(true)) return false;
  const std::string source = settingSource("port");
  if (source.empty() || source != userFilePath()) return false;
  int fallback = 0;
  std::string from;
  const int current = setting(port_);
  const std::function<bool(const int&)> usable = [this, current](const int& port) {
    return port != current && server_streaming::portError(port).empty() &&
           peerPortError(port).empty();
  };
  if (!fallbackValue<int>("port", fallback, &from, usable)) return false;
  RCLCPP_ERROR(get_logger(), "port %d (from %s) does not serve: %s; falling back to %d (%s)",
               current, source.c_str(), why.c_str(), fallback, from.c_str());
  updateConfig<int>("port", fallback, true);
  selectActiveServerFromFactory();
  return true;
}

// ---- selection and configuration -------------------------------------------------------

void StreamServerNode::selectActiveServerFromFactory() {
  debugLog("Selecting stream server with protocol=" + protocol_ + " mode=" + mode_ +
           " host=" + address_ + " port=" + std::to_string(port_));
  const std::string key = normalizeProtocol(protocol_);
  auto it = serverFactories_.find(key);
  if (it == serverFactories_.end()) {
    debugLog("[CRITICAL] No server factory for protocol '" + key + "' (available=[" +
             listAvailableProtocols() + "])");
    RCLCPP_WARN(get_logger(), "No server factory for protocol '%s'", key.c_str());
    return;
  }
  auto server = it->second();
  applyServerConfig(server);
  {
    std::lock_guard<std::mutex> lock(configMutex_);
    pendingServer_ = server;
  }
  debugLog("Factory created server for protocol " + key);
}

void StreamServerNode::applyServerConfig(const std::shared_ptr<AbstractStreamServer>& server) {
  if (!server) return;
  std::lock_guard<std::mutex> lock(configMutex_);
  // Called from the restart and start paths too, while set requests and updateConfig store.
  const auto settings = settingsLock();
  const uint32_t mtu = clampMtu(mtu_);
  const std::string transport = normalizeRtspTransport(rtsp_transport_);
  debugLog("applyServerConfig codec=" + codec_ + " bitrate=" + std::to_string(bitrate_) +
           " preset=" + std::to_string(preset_level_) + " profile=" +
           std::to_string(encoder_profile_) + " cr=" + std::to_string(control_rate_policy_) +
           " iframe=" + std::to_string(iframe_interval_) + " idr=" + std::to_string(idr_interval_) +
           " mtu=" + std::to_string(mtu) + " rtsp_transport=" + transport +
           " port=" + std::to_string(port_) + " addr=" + address_ + " rtsp_path=" + video_path_ +
           " mode=" + mode_);
  server->setTimestampDebug(private_debug_mode || private_debug_verbeux_mode);
  server->setCodecType(trimmedLower(codec_));
  server->setBitrateInternal(static_cast<uint32_t>(std::max(bitrate_, 0)));
  server->setControlRateInternal(control_rate_policy_);
  server->setPresetLevelInternal(preset_level_);
  server->setProfileInternal(encoder_profile_);
  server->setIframeIntervalInternal(static_cast<uint32_t>(std::max(iframe_interval_, 0)));
  server->setIdrIntervalInternal(static_cast<uint32_t>(std::max(idr_interval_, 0)));
  server->setMuxPatIntervalInternal(static_cast<uint32_t>(std::max(ts_pat_interval_, 0)));
  server->setMuxPcrIntervalInternal(static_cast<uint32_t>(std::max(ts_pcr_interval_, 0)));
  server->setMuxPmtIntervalInternal(static_cast<uint32_t>(std::max(ts_pmt_interval_, 0)));
  server->setMtu(mtu);
  server->setRtspTransport(transport);
  server->setVideoAppsrcMaxBuffers(static_cast<uint32_t>(std::max(video_appsrc_max_buffers_, 1)));
  server->setVideoQueueMaxBuffers(static_cast<uint32_t>(std::max(video_queue_max_buffers_, 1)));
  server->setVideoPayloadQueueMaxBuffers(
      static_cast<uint32_t>(std::max(video_payload_queue_max_buffers_, 1)));
  server->setKlvAppsrcMaxBuffers(static_cast<uint32_t>(std::max(klv_appsrc_max_buffers_, 1)));
  server->setKlvQueueMaxBuffers(static_cast<uint32_t>(std::max(klv_queue_max_buffers_, 1)));
  server->setAudioAppsrcMaxBuffers(static_cast<uint32_t>(std::max(audio_appsrc_max_buffers_, 1)));
  server->setAudioQueueMaxBuffers(static_cast<uint32_t>(std::max(audio_queue_max_buffers_, 1)));
  server->setAudioSampleRateConfig(static_cast<uint32_t>(std::max(audio_sample_rate_, 8000)));
  server->setAudioChannelsConfig(static_cast<uint8_t>(std::clamp(audio_channels_, 1, 2)));
  server->setEncoderInsertSpsPps(encoder_insert_sps_pps_ != 0);
  server->setEncoderLowLatency(encoder_low_latency_ != 0);
  server->setPort(static_cast<uint16_t>(std::clamp(port_, 0, 65535)));
  server->setRtspPath(video_path_);
  server->setMulticastTtl(multicast_ttl_);
  server->setForceClientDisconnect(rtsp_disconnect_on_restart_);
  server->setHttpClientLimits(http_max_clients_, http_request_timeout_ms_);
  server->setClientLimits(client_limits_);
  server->setExternalRestartCallback([this](const char* reason) {
    selectActiveServerFromFactory();
    scheduleRestartMs(reason ? reason : "rtsp_internal", kRestartDelayMs, false);
  });
  if (!server->configureServerMode(trimmedLower(mode_))) {
    debugLog("[CRITICAL] configureServerMode(" + mode_ + ") failed, restart required");
  }
  server->setAddress(address_);
}

// Deadlock note: the external restart callback above takes configMutex_ through the selection,
// so applyServerConfig must not call into a back-end path that invokes it while the mutex is
// held; setExternalRestartCallback only stores it.

StreamServerNode::ServerStartSnapshot StreamServerNode::takeSnapshot() {
  std::lock_guard<std::mutex> lock(configMutex_);
  const auto settings = settingsLock();
  return ServerStartSnapshot{
      port_,    trimmedLower(codec_), bitrate_,   control_rate_policy_, preset_level_,
      address_, multicast_ttl_,       video_path_};
}

// ---- lifecycle -------------------------------------------------------------------------

bool StreamServerNode::onConfigureImpl() {
  selectActiveServerFromFactory();
  std::shared_ptr<AbstractStreamServer> pending;
  {
    std::lock_guard<std::mutex> lock(configMutex_);
    pending = pendingServer_;
  }
  if (!pending) {
    debugLog("[CRITICAL] onConfigureImpl: no pending server (protocol=" + protocol_ +
             " available=[" + listAvailableProtocols() + "])");
    return false;
  }
  applyServerConfig(pending);
  return true;
}

bool StreamServerNode::onActivateImpl() {
  std::shared_ptr<AbstractStreamServer> pending;
  {
    std::lock_guard<std::mutex> lock(configMutex_);
    pending = pendingServer_;
  }
  if (!pending) {
    debugLog("[CRITICAL] onActivateImpl: no pending server (protocol=" + protocol_ +
             " available=[" + listAvailableProtocols() + "])");
    return false;
  }
  frameRate_.reset();
  pictureSource_ = PictureSource::Unknown;
  newSourceRate_ = false;
  measuredFps_ = measuredWidth_ = measuredHeight_ = 0;
  resetAudioGuard();
  debugLog("[StreamServerNode] Scheduling initial server start after startup delay protocol=" +
           protocol_ + " mode=" + mode_ + " port=" + std::to_string(port_) +
           " path=" + video_path_ + " addr=" + address_);
  reconnectInput();
  reconnectKlv();
  reconnectAudio();
  scheduleInitialStartMs(600);
  return true;
}

void StreamServerNode::scheduleInitialStartMs(int delayMs) {
  initialStartPending_.store(true);
  RCLCPP_INFO(get_logger(),
              "[initialStart] Scheduling first server start in %dms... ns=%s protocol=%s port=%d "
              "path=%s",
              delayMs, get_namespace(), protocol_.c_str(), port_, video_path_.c_str());
  std::lock_guard<std::mutex> lock(timerMutex_);
  if (initialStartTimer_) initialStartTimer_->cancel();
  initialStartTimer_ = create_wall_timer(std::chrono::milliseconds(delayMs), [this, delayMs] {
    if (!initialStartPending_.load()) return;
    RCLCPP_INFO(get_logger(), "[initialStart] Timer expired (%dms), starting now...", delayMs);
    const bool started = startInitialPendingServer("initial_start_delay");
    initialStartPending_.store(false);
    if (!started && !restartInProgress_.load()) {
      debugLog("[StreamServerNode] initial delayed start did not complete");
    }
  });
}

bool StreamServerNode::startInitialPendingServer(const char* reason) {
  if (restartInProgress_.load()) return false;
  if (std::atomic_load(&activeServer_)) return true;
  std::shared_ptr<AbstractStreamServer> pending;
  {
    std::lock_guard<std::mutex> lock(configMutex_);
    pending = pendingServer_;
  }
  if (!pending) {
    debugLog("[CRITICAL] initial start: no pending server (protocol=" + protocol_ + ")");
    return false;
  }
  applyServerConfig(pending);
  VideoFormat format{1920, 1080, 30, 1};
  if (measuredWidth_ > 0 && measuredHeight_ > 0) {
    format = VideoFormat{
        measuredWidth_, measuredHeight_,
        measuredFps_ > 0 ? measuredFps_ : (frameRate_.estimate() > 0 ? frameRate_.estimate() : 30),
        1};
  }
  const ServerStartSnapshot snap = takeSnapshot();
  bool started = false;
  {
    std::lock_guard<std::mutex> lock(restartMutex_);
    if (restartInProgress_.load()) return false;
    if (std::atomic_load(&activeServer_)) return true;
    pending->ensureVideoFormat(format, false);
    debugLog(std::string("[StreamServerNode] Starting server (") +
             (reason ? reason : "initial_start") + ") protocol=" + protocol_ + " mode=" + mode_ +
             " codec=" + snap.codec + " port=" + std::to_string(snap.port) + " path=" +
             snap.video_path + " addr=" + snap.address + " format=" + std::to_string(format.width) +
             "x" + std::to_string(format.height) + "@" + std::to_string(format.fps));
    RCLCPP_INFO(get_logger(), "Starting server (initial startup delayed)");
    started = pending->startServer(snap.port, snap.video_path, snap.codec, snap.bitrate,
                                   snap.control_rate_policy, snap.preset_level, snap.address,
                                   snap.multicast_ttl);
  }
  if (started) {
    std::atomic_store(&activeServer_, pending);
    {
      std::lock_guard<std::mutex> lock(configMutex_);
      if (pendingServer_ == pending) pendingServer_.reset();
    }
    resetAudioGuard();
    reportBoundPort(*pending);
    recordServed(kServingSettings);
    debugLog("[" + protocol_ + "] server ready on port " + std::to_string(port_) +
             " mode=" + mode_ + " path=" + video_path_ + " addr=" + address_);
  } else {
    debugLog("[CRITICAL] Failed to start server (protocol=" + protocol_ + " port=" +
             std::to_string(snap.port) + " path=" + snap.video_path + " codec=" + snap.codec + ")");
    RCLCPP_ERROR(get_logger(), "Failed to start server");
    // A stored port that does not serve gives way to the last that did, at once; otherwise,
    // whatever the kind of back-end, a start that failed (a busy port, say) is retried.
    if (fallBackFromStoredPort("the stream does not start on it")) {
      scheduleRestartMs("stored_port_fallback", 0, false);
    } else {
      scheduleRestartMs("start_failed", 500, false);
    }
  }
  return started;
}

// Port 0 at start asks for any free port. The "port" setting then shows the port bound, since
// ground control, the endpoint registry and MAVLink's stream URI all report it to viewers, and
// later restarts keep that port; the user file keeps what was configured, so the next start
// asks for a free port again.
void StreamServerNode::reportBoundPort(const AbstractStreamServer& server) {
  const int bound = server.boundPort();
  if (setting(port_) != 0 || bound <= 0 || bound > 65535) return;
  updateConfig<int>("port", bound, false, false);
  debugLog("[StreamServerNode] port 0 bound as " + std::to_string(bound));
}

bool StreamServerNode::onDeactivateImpl() {
  debugLog("[StreamServerNode] onDeactivateImpl begin protocol=" + protocol_ + " mode=" + mode_ +
           " port=" + std::to_string(port_));
  frameRate_.reset();
  pictureSource_ = PictureSource::Unknown;
  newSourceRate_ = false;
  measuredFps_ = 0;
  {
    std::lock_guard<std::mutex> lock(timerMutex_);
    if (restartTimer_) {
      debugLog("[StreamServerNode] onDeactivateImpl cancel restart timer");
      restartTimer_->cancel();
      restartTimer_.reset();
    }
    if (initialStartTimer_) {
      debugLog("[StreamServerNode] onDeactivateImpl cancel initial start timer");
      initialStartTimer_->cancel();
      initialStartTimer_.reset();
    }
    initialStartPending_.store(false);
    restartInProgress_.store(false);
  }
  pictureIdSub_.reset();
  klvSub_.reset();
  audioSub_.reset();
  if (auto server = std::atomic_load(&activeServer_)) {
    std::lock_guard<std::mutex> lock(restartMutex_);
    server->stopServer();
    debugLog("[StreamServerNode] onDeactivateImpl stopped active server");
  } else {
    debugLog("[StreamServerNode] onDeactivateImpl no active server to stop");
  }
  debugLog("[StreamServerNode] onDeactivateImpl done");
  return true;
}

bool StreamServerNode::onCleanupImpl() {
  {
    std::lock_guard<std::mutex> lock(timerMutex_);
    if (restartTimer_) {
      restartTimer_->cancel();
      restartTimer_.reset();
    }
    if (initialStartTimer_) {
      initialStartTimer_->cancel();
      initialStartTimer_.reset();
    }
    initialStartPending_.store(false);
    restartInProgress_.store(false);
  }
  pictureIdSub_.reset();
  klvSub_.reset();
  audioSub_.reset();
  std::shared_ptr<AbstractStreamServer> taken;
  bool pending = false;
  {
    std::lock_guard<std::mutex> lock(configMutex_);
    pending = pendingServer_ != nullptr;
    taken = std::atomic_exchange(&activeServer_, std::shared_ptr<AbstractStreamServer>());
  }
  debugLog(std::string("[StreamServerNode] onCleanupImpl active=") + (taken ? "yes" : "no") +
           " pending=" + (pending ? "yes" : "no"));
  if (taken) {
    std::lock_guard<std::mutex> lock(restartMutex_);
    taken->stopServer();
  }
  return true;
}

bool StreamServerNode::onShutdownImpl() {
  const bool ok = onCleanupImpl();
  debugLog(std::string("[StreamServerNode] onShutdownImpl done ok=") + (ok ? "true" : "false"));
  return ok;
}

// ---- guarded restarts ------------------------------------------------------------------

void StreamServerNode::scheduleRestartMs(const char* reason, int delayMs, bool isRetry) {
  if (restartInProgress_.load()) {
    debugLog("[StreamServerNode] scheduleRestart ignored (restart already in progress)");
    return;
  }
  if (!isRetry) restartFailureCount_.store(0);
  restartInProgress_.store(true);
  const int delay = std::max(delayMs, 0);
  RCLCPP_INFO(get_logger(),
              "[scheduleRestart] Scheduling restart in %dms... reason=%s ns=%s protocol=%s "
              "port=%d path=%s",
              delay, reason ? reason : "unknown", get_namespace(), protocol_.c_str(), port_,
              video_path_.c_str());
  {
    std::lock_guard<std::mutex> lock(timerMutex_);
    if (restartTimer_) {
      restartTimer_->cancel();
      restartTimer_.reset();
    }
  }
  VideoFormat format{1920, 1080, 30, 1};
  if (measuredWidth_ > 0 && measuredHeight_ > 0) {
    format = VideoFormat{measuredWidth_, measuredHeight_, measuredFps_ > 0 ? measuredFps_ : 30, 1};
  } else if (auto server = std::atomic_load(&activeServer_)) {
    const VideoFormat active = server->getActiveFormat();
    if (active.width > 0 && active.height > 0) {
      format = active;
    } else {
      debugLog("[StreamServerNode] scheduleRestart: invalid active format, using 1920x1080x30");
    }
  }
  auto timer = create_wall_timer(std::chrono::milliseconds(std::max(delay, 10)),
                                 [this, format, delay] { restartBody(format, delay); });
  std::lock_guard<std::mutex> lock(timerMutex_);
  restartTimer_ = timer;
}

void StreamServerNode::restartBody(VideoFormat format, int delayMs) {
  {
    std::lock_guard<std::mutex> lock(timerMutex_);
    if (restartTimer_) restartTimer_->cancel();
  }
  lastRestartTime_.store(steadyNowNs());
  RCLCPP_INFO(get_logger(), "[scheduleRestart] Timer expired (%dms), restarting now...", delayMs);
  std::shared_ptr<AbstractStreamServer> pending;
  {
    std::lock_guard<std::mutex> lock(configMutex_);
    pending = pendingServer_;
  }
  if (!pending) {
    selectActiveServerFromFactory();
    std::lock_guard<std::mutex> lock(configMutex_);
    pending = pendingServer_;
  }
  auto retryDelay = [](int attempt) { return std::min(300 << (attempt - 1), 5000); };
  if (!pending) {
    debugLog("[CRITICAL] scheduleRestart: timer expired but no pending server available");
    RCLCPP_WARN(get_logger(), "[scheduleRestart] Timer expired but no pending server available");
    const int attempt = restartFailureCount_.fetch_add(1) + 1;
    if (attempt > 5) {
      RCLCPP_ERROR(get_logger(),
                   "[scheduleRestart] Giving up after %d failed attempts (no pending server)",
                   attempt);
      restartInProgress_.store(false);
      return;
    }
    RCLCPP_WARN(get_logger(), "[scheduleRestart] Will retry in %dms (attempt %d/%d)",
                retryDelay(attempt), attempt, 5);
    restartInProgress_.store(false);
    scheduleRestartMs("restart_failed", retryDelay(attempt), true);
    return;
  }
  int retry = -1;
  std::shared_ptr<AbstractStreamServer> started;
  {
    std::lock_guard<std::mutex> lock(restartMutex_);
    if (auto old = std::atomic_load(&activeServer_)) {
      std::atomic_store(&activeServer_, std::shared_ptr<AbstractStreamServer>());
      RCLCPP_INFO(get_logger(), "[scheduleRestart] Stopping current active server...");
      old->stopServer();
    } else {
      debugLog("[StreamServerNode] scheduleRestart: no active server to stop");
    }
    pending->ensureVideoFormat(format, false);
    const ServerStartSnapshot snap = takeSnapshot();
    RCLCPP_INFO(get_logger(),
                "Restarting server (Scheduled restart ...) protocol=%s mode=%s port=%d addr=%s "
                "path=%s codec=%s bitrate=%d preset=%d cr=%d ttl=%d",
                protocol_.c_str(), mode_.c_str(), snap.port, snap.address.c_str(),
                snap.video_path.c_str(), snap.codec.c_str(), snap.bitrate, snap.preset_level,
                snap.control_rate_policy, snap.multicast_ttl);
    if (pending->startServer(snap.port, snap.video_path, snap.codec, snap.bitrate,
                             snap.control_rate_policy, snap.preset_level, snap.address,
                             snap.multicast_ttl)) {
      std::atomic_store(&activeServer_, pending);
      {
        std::lock_guard<std::mutex> config(configMutex_);
        pendingServer_.reset();
      }
      restartFailureCount_.store(0);
      started = pending;
      RCLCPP_INFO(get_logger(), "Server restarted successfully");
    } else {
      RCLCPP_ERROR(get_logger(),
                   "Server restart failed protocol=%s mode=%s port=%d addr=%s path=%s codec=%s",
                   protocol_.c_str(), mode_.c_str(), snap.port, snap.address.c_str(),
                   snap.video_path.c_str(), snap.codec.c_str());
      const int attempt = restartFailureCount_.fetch_add(1) + 1;
      if (attempt > 5) {
        RCLCPP_ERROR(get_logger(), "[scheduleRestart] Giving up after %d failed attempts", attempt);
      } else {
        retry = retryDelay(attempt);
        RCLCPP_WARN(get_logger(), "[scheduleRestart] Will retry in %dms (attempt %d/%d)", retry,
                    attempt, 5);
      }
    }
  }
  restartInProgress_.store(false);
  if (started) {
    // Outside the restart lock: storing the bound port waits for a set request in progress,
    // which may itself be restarting the server.
    reportBoundPort(*started);
    recordServed(kServingSettings);
  }
  if (retry >= 0) scheduleRestartMs("restart_failed", retry, true);
}

// ---- video intake ----------------------------------------------------------------------

void StreamServerNode::reconnectInput() {
  pictureIdSub_.reset();
  if (isBlank(input_topic_)) {
    RCLCPP_WARN(get_logger(),
                "[StreamServerNode] 'input_topic' is empty: input subscription disabled");
    return;
  }
  pictureIdSub_ = create_subscription<std_msgs::msg::UInt64>(
      input_topic_, rclcpp::QoS(rclcpp::KeepLast(32)).best_effort(),
      [this](const std::shared_ptr<const std_msgs::msg::UInt64> msg) { onPictureId(msg); });
  debugLog("[StreamServerNode] Subscribed to input_topic=" + input_topic_);
}

void StreamServerNode::onPictureId(const std::shared_ptr<const std_msgs::msg::UInt64>& msg) {
  thread_local std::chrono::steady_clock::time_point restartLog, unknownLog, sizeLog, noServerLog,
      exportLog, pushLog, staleKlvLog;
  const int64_t start = steadyNowNs();
  const uint64_t id = msg->data;
  if (restartInProgress_.load()) {
    if (shouldLog(restartLog, 2000)) {
      debugLog("[StreamServerNode] restart in progress; dropping frame id=" + std::to_string(id));
    }
    return;
  }
  auto picture = vision::VisionPictureRegistry::instance(get_namespace()).get(id);
  if (!picture) {
    if (shouldLog(unknownLog, 2000)) debugLog("Unknown VisionPicture id=" + std::to_string(id));
    return;
  }
  const int width = static_cast<int>(picture->width());
  const int height = static_cast<int>(picture->height());
  if (width <= 0 || height <= 0) {
    if (shouldLog(sizeLog, 2000)) {
      debugLog("[CRITICAL] Invalid frame size W=" + std::to_string(width) +
               " H=" + std::to_string(height));
    }
    return;
  }
  const uint64_t ts = picture->getTimestamp();
  // The test card and the camera are two sources with rates of their own (the card's 15 fps, the
  // camera's 30): the reading starts again when the mark changes, and the new source's rate is
  // taken from its first two seconds instead of after three and a debounce.
  const PictureSource source =
      vision::isTestCard(*picture) ? PictureSource::TestCard : PictureSource::Camera;
  if (source != pictureSource_) {
    if (pictureSource_ != PictureSource::Unknown) {
      frameRate_.restartForNewSource();
      newSourceRate_ = true;
      debugLog(std::string("[StreamServerNode] pictures from ") +
               (source == PictureSource::TestCard ? "the test card" : "the camera") +
               ": frame rate read again");
    }
    pictureSource_ = source;
  }
  frameRate_.addTimestamp(ts);
  measuredWidth_ = width;
  measuredHeight_ = height;
  if (frameRate_.estimate() > 0) measuredFps_ = frameRate_.estimate();

  auto server = std::atomic_load(&activeServer_);
  if (!server) {
    if (shouldLog(noServerLog, 2000)) {
      if (initialStartPending_.load()) {
        debugLog("[StreamServerNode] initial start pending; dropping warmup frame id=" +
                 std::to_string(id) + " incoming=" + std::to_string(width) + "x" +
                 std::to_string(height) + "@" + std::to_string(frameRate_.estimate()));
      } else {
        debugLog("[CRITICAL] No active server; dropping frame id=" + std::to_string(id));
      }
    }
    return;
  }
  if (!serverMatchesProtocol(server)) {
    repairProtocolMismatch(server, id);
    return;
  }
  std::lock_guard<std::mutex> restartLock(restartMutex_);
  if (restartInProgress_.load()) {
    if (shouldLog(restartLog, 2000)) {
      debugLog("[StreamServerNode] restart in progress; dropping frame id=" + std::to_string(id));
    }
    return;
  }
  server = std::atomic_load(&activeServer_);
  if (!server || !serverMatchesProtocol(server)) return;
  const int fps = frameRate_.settled();
  if (fps > 0) {
    measuredFps_ = fps;
  } else if (frameRate_.estimate() > 0) {
    measuredFps_ = frameRate_.estimate();
  }
  if (maybeRestartOnFormatChange(width, height, fps, server)) return;
  if (server->shouldDropFrame(width, height)) {
    onGuardDrop(server, width, height);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(guardMutex_);
    guardRecovery_.clear();
  }
  std::vector<KlvPush> klvPushes;
  bool awaitKlv = false;
  size_t staleKlv = 0;
  // Earlier pictures still waiting for their packet go first, those that can.
  KlvPacket klv =
      klvPairing_.beforePicture(server, ts, steadyNowNs(), awaitKlv, staleKlv, klvPushes);
  pushFrameKlvs(server, klvPushes);
  klvStale_.fetch_add(staleKlv);
  if (staleKlv != 0 && shouldLog(staleKlvLog, 2000)) {
    debugLog("[StreamServerNode] dropping " + std::to_string(staleKlv) +
             " KLV packet(s) of earlier pictures");
  }
  const int64_t waitStart = steadyNowNs();
  picture->wait();
  const int64_t waitEnd = steadyNowNs();
  vision::FrameExportHandle handle;
  const bool exported = picture->exportFrame(handle);
  uint64_t pushUs = 0, totalUs = 0;
  if (!exported || !handle.valid()) {
    if (shouldLog(exportLog, 2000)) {
      debugLog("[CRITICAL] exportFrame failed (fd=" + std::to_string(handle.fd) +
               " size=" + std::to_string(handle.size) + " W=" + std::to_string(width) +
               " H=" + std::to_string(height) + ")");
    }
  } else {
    const uint64_t payload = static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 3 / 2;
    if (handle.size < payload) {
      debugLog("[StreamServerNode] export handle smaller than payload: bytes=" +
               std::to_string(handle.size) + " payload=" + std::to_string(payload));
    }
    const int64_t pushStart = steadyNowNs();
    std::shared_ptr<void> keepAlive = std::const_pointer_cast<vision::VisionPicture>(picture);
    if (server->pushVideoFrame(handle, ts, AbstractStreamServer::kNone, std::move(keepAlive))) {
      framesPushed_.fetch_add(1);
      klvPushes.clear();
      // The packet may have come while the picture was pushed; otherwise onKlv sends it on
      // arrival, or a later picture sends it or the filler.
      klvPairing_.afterPicture(server, ts, std::move(klv), awaitKlv, steadyNowNs(), klvPushes);
      pushFrameKlvs(server, klvPushes);
    } else if (shouldLog(pushLog, 1000)) {
      debugLog("[CRITICAL] pushVideoFrame failed: w=" + std::to_string(width) +
               " h=" + std::to_string(height) + " fd=" + std::to_string(handle.fd) +
               " pts_ns=" + std::to_string(ts) + " protocol=" + protocol_);
    }
    const int64_t end = steadyNowNs();
    pushUs = static_cast<uint64_t>((end - pushStart) / 1000);
    totalUs = static_cast<uint64_t>((end - start) / 1000);
  }
  const uint64_t frames = framesTotal_.fetch_add(1) + 1;
  frameTimeSumUs_.fetch_add(totalUs);
  frameTimeMaxUs_ = std::max(frameTimeMaxUs_, totalUs);
  if (frames % 64 == 0) {
    std::ostringstream line;
    line << "[StreamServerNode] " << width << "x" << height
         << " | wait=" << (waitEnd - waitStart) / 1000 << " us | push=" << pushUs
         << " us | total=" << totalUs
         << " us (avg=" << static_cast<double>(frameTimeSumUs_.load()) / static_cast<double>(frames)
         << ", max=" << frameTimeMaxUs_ << ") | frames=" << frames;
    debugLog(line.str());
  }
}

void StreamServerNode::repairProtocolMismatch(const std::shared_ptr<AbstractStreamServer>& server,
                                              uint64_t id) {
  thread_local std::chrono::steady_clock::time_point mismatchLog;
  if (shouldLog(mismatchLog, 2000)) {
    debugLog("[StreamServerNode] Active server protocol mismatch; dropping frame id=" +
             std::to_string(id) + " expected=" + protocol_ + " active=" + serverTypeName(server));
  }
  const int64_t now = steadyNowNs();
  if (!restartInProgress_.load() &&
      (lastProtocolMismatchRestart_ == 0 || now - lastProtocolMismatchRestart_ > 2000000000LL)) {
    lastProtocolMismatchRestart_ = now;
    RCLCPP_WARN(get_logger(), "[protocol_mismatch] expected=%s active=%s -> restarting server now",
                protocol_.c_str(), serverTypeName(server));
    selectActiveServerFromFactory();
    scheduleRestartMs("protocol_mismatch", 0, false);
  }
}

void StreamServerNode::onGuardDrop(const std::shared_ptr<AbstractStreamServer>& server, int width,
                                   int height) {
  thread_local std::chrono::steady_clock::time_point guardLog;
  if (shouldLog(guardLog, 2000)) {
    debugLog("[StreamServerNode] Dropping frame (server guard) incoming=" + std::to_string(width) +
             "x" + std::to_string(height));
  }
  if (!server->shouldRecoverFromGuardDrop(width, height)) {
    std::lock_guard<std::mutex> lock(guardMutex_);
    guardRecovery_.clear();
    return;
  }
  const int64_t now = steadyNowNs();
  std::optional<server_streaming::GuardRecovery::Due> due;
  {
    std::lock_guard<std::mutex> lock(guardMutex_);
    due = guardRecovery_.dropped(width, height, now);
  }
  if (!due) return;
  const char* reason = !server->isVideoCapsConfigured()           ? "caps_not_configured"
                       : !server->isVideoCapsMatch(width, height) ? "caps_mismatch"
                                                                  : "unknown";
  debugLog(std::string("[StreamServerNode] server guard recovery scheduling restart reason=") +
           reason + " incoming=" + std::to_string(width) + "x" + std::to_string(height) +
           " streak=" + std::to_string(due->streak) + " age_ms=" + std::to_string(due->ageMs));
  scheduleRestartMs("server_guard_recovery", 0, false);
}

bool StreamServerNode::maybeRestartOnFormatChange(
    int width, int height, int fps, const std::shared_ptr<AbstractStreamServer>& server) {
  if (!server || restartInProgress_.load()) return false;
  const int64_t now = steadyNowNs();
  const int64_t lastRestart = lastRestartTime_.load();
  if (lastRestart > 0 && now - lastRestart <= 999999999LL) return false;
  const VideoFormat a = server->getActiveFormat();
  const bool gateOpen = now - lastFormatDecisionTime_ > 599999999LL;
  int f = 0;
  auto restartPath = [&](int rate) {
    const VideoFormat candidate{width, height, rate, 1};
    {
      std::lock_guard<std::mutex> lock(formatMutex_);
      pendingFormat_ = candidate;
      pendingFormatCount_ = 0;
    }
    if (server->handleFormatChangeDebounce(candidate, FormatChangeKind::Restart)) return true;
    lastFormatDecisionTime_ = now;
    debugLog("[StreamServerNode] format change detected -> restart " + std::to_string(a.width) +
             "x" + std::to_string(a.height) + "@" + std::to_string(a.fps) + " -> " +
             std::to_string(width) + "x" + std::to_string(height) + "@" + std::to_string(rate));
    server->ensureVideoFormat(candidate, true);
    return true;
  };
  if (a.width <= 0 || a.height <= 0) {
    f = fps > 0 ? fps
                : (frameRate_.estimate() > 0 ? frameRate_.estimate() : (a.fps > 0 ? a.fps : 30));
    if (!gateOpen) return false;
    return restartPath(f);
  }
  if (width != a.width || height != a.height) {
    f = fps > 0 ? fps : a.fps;
    if (f <= 0) return false;
    return restartPath(f);
  }
  // A confirmed rate at the same size: changed in place when the back-end can, else rebuilt.
  // Each change reopens the encoder and gives every viewer a key frame: worth a line.
  const auto applyRate = [&](const VideoFormat& candidate, const char* why) {
    lastFormatDecisionTime_ = now;
    {
      std::lock_guard<std::mutex> lock(formatMutex_);
      pendingFormat_ = candidate;
      pendingFormatCount_ = 0;
    }
    if (server->applyFpsOnlyFormat(candidate)) {
      RCLCPP_INFO(get_logger(), "[StreamServerNode] frame rate %d -> %d fps%s, applied in place",
                  a.fps, candidate.fps, why);
      return true;
    }
    debugLog("[StreamServerNode] format change detected -> restart " + std::to_string(a.width) +
             "x" + std::to_string(a.height) + "@" + std::to_string(a.fps) + " -> " +
             std::to_string(width) + "x" + std::to_string(height) + "@" +
             std::to_string(candidate.fps));
    server->ensureVideoFormat(candidate, true);
    return true;
  };
  if (fps > 0 && newSourceRate_) {
    // The first two seconds of a new source give its rate: applied at once, without the third
    // window and the debounce that keep a camera's jitter from changing it.
    newSourceRate_ = false;
    if (fps == a.fps) return false;
    return applyRate(VideoFormat{width, height, fps, 1}, " (new source)");
  }
  if (fps <= 0 || !gateOpen) return false;
  const VideoFormat candidate{width, height, fps, 1};
  {
    std::lock_guard<std::mutex> lock(formatMutex_);
    if (pendingFormat_.width == width && pendingFormat_.height == height &&
        pendingFormat_.fps == fps) {
      ++pendingFormatCount_;
    } else {
      pendingFormat_ = candidate;
      pendingFormatCount_ = 1;
      return false;
    }
    if (pendingFormatCount_ <= 2) return false;
  }
  if (fps == a.fps) return false;
  if (server->handleFormatChangeDebounce(candidate, FormatChangeKind::FpsOnly)) return true;
  return applyRate(candidate, "");
}

// ---- KLV and audio ---------------------------------------------------------------------

void StreamServerNode::reconnectKlv() {
  klvSub_.reset();
  if (isBlank(klv_topic_)) {
    RCLCPP_WARN(get_logger(), "[StreamServerNode] 'klv_topic' is empty: KLV subscription disabled");
    return;
  }
  klvSub_ = create_subscription<std_msgs::msg::ByteMultiArray>(
      klv_topic_, rclcpp::QoS(rclcpp::KeepLast(10)).best_effort(),
      [this](const std::shared_ptr<const std_msgs::msg::ByteMultiArray> msg) { onKlv(msg); });
  debugLog("[StreamServerNode] Subscribed to klv_topic=" + klv_topic_);
}

void StreamServerNode::onKlv(const std::shared_ptr<const std_msgs::msg::ByteMultiArray>& msg) {
  thread_local std::chrono::steady_clock::time_point overflowLog;
  const uint64_t stamp = node_utility::klvPictureStamp(*msg);
  auto packet = std::make_shared<const std::vector<uint8_t>>(msg->data.begin(), msg->data.end());
  bool awaited = false;
  const size_t dropped = klvPairing_.addPacket(stamp, std::move(packet), awaited);
  klvOverflow_.fetch_add(dropped);
  if (dropped != 0 && shouldLog(overflowLog, 2000)) {
    debugLog("[StreamServerNode] KLV queue overflow (max=" +
             std::to_string(klvPairing_.queueMax(stamp != 0)) + ") dropping oldest");
  }
  if (stamp == 0 || !awaited) return;
  // Pictures went out before their packet: it goes now with its picture's stamp, after those
  // the producer has passed. Like audio, never wait behind a push or a restart; the next
  // picture sends them then.
  std::unique_lock<std::mutex> restartLock(restartMutex_, std::try_to_lock);
  if (!restartLock.owns_lock() || restartInProgress_.load()) return;
  const auto server = std::atomic_load(&activeServer_);
  std::vector<KlvPush> pushes;
  klvPairing_.release(server, steadyNowNs(), pushes);
  pushFrameKlvs(server, pushes);
}

void StreamServerNode::pushFrameKlv(const std::shared_ptr<AbstractStreamServer>& server,
                                    const KlvPacket& klv, uint64_t stamp) {
  // Without a KLV packet the frame still gets one, so the KLV stream starts and stays in step
  // with the video (the RTSP media never finishes preparing without KLV data).
  const bool fallback = !klv || klv->empty();
  if (fallback) debugLog("[StreamServerNode] NO KLV FOR THIS FRAME -> push fallback packet");
  const std::vector<uint8_t> filler =
      fallback ? server_streaming::klvFillerPacket() : std::vector<uint8_t>{};
  const std::vector<uint8_t>& packet = fallback ? filler : *klv;
  if (!server->pushInfoTS(packet, stamp)) {
    debugLog("[StreamServerNode] pushInfoTS failed (klv bytes=" + std::to_string(packet.size()) +
             " fallback=" + (fallback ? "true" : "false") + ")");
  }
}

void StreamServerNode::pushFrameKlvs(const std::shared_ptr<AbstractStreamServer>& server,
                                     const std::vector<KlvPush>& pushes) {
  thread_local std::chrono::steady_clock::time_point missedLog;
  uint64_t missed = 0;
  for (const KlvPush& push : pushes) {
    if (push.packet) {
      klvPaired_.fetch_add(1);
    } else if (push.awaited) {
      ++missed;
    } else {
      klvFiller_.fetch_add(1);
    }
    if (server) pushFrameKlv(server, push.packet, push.stamp);
  }
  if (missed == 0) return;
  const uint64_t total = klvMissed_.fetch_add(missed) + missed;
  if (shouldLog(missedLog, 5000)) {
    RCLCPP_WARN(get_logger(),
                "[StreamServerNode] KLV packet of %llu picture(s) did not come in time (%llu so "
                "far; a picture waits for at most %zu later pictures and %lld ms): the filler "
                "went in its place",
                static_cast<unsigned long long>(missed), static_cast<unsigned long long>(total),
                KlvPairing::kMaxAwaited, static_cast<long long>(KlvPairing::kMaxWaitNs / 1000000));
  }
}

StreamServerNode::KlvCounts StreamServerNode::klvCounts() const {
  KlvCounts counts;
  counts.paired = klvPaired_.load();
  counts.missed = klvMissed_.load() + klvPairing_.lost();
  counts.filler = klvFiller_.load();
  counts.stale = klvStale_.load();
  counts.overflow = klvOverflow_.load();
  return counts;
}

void StreamServerNode::resetAudioGuard() {
  audioGuard_.reset();
  audioGuard_.prime(static_cast<uint32_t>(std::max(audio_sample_rate_, 8000)),
                    static_cast<uint8_t>(std::clamp(audio_channels_, 1, 2)), 20000000ULL);
  audioGuard_.setFallbackBitrate(audioFallbackBitrate_);
  audioGuard_.setFallbackMode(media_backend::AudioContinuityGuard::FallbackMode::Silence);
}

bool StreamServerNode::audioApplies() const {
  return audio_enabled_ && normalizeProtocol(protocol_) == "rtsp";
}

void StreamServerNode::reconnectAudio() {
  audioSub_.reset();
  if (!audioApplies()) return;
  if (isBlank(audio_topic_)) {
    RCLCPP_WARN(get_logger(),
                "[StreamServerNode] 'audio_topic' is empty: audio subscription disabled");
    return;
  }
  audioSub_ = create_subscription<audio_input::msg::EncodedAudioPacket>(
      audio_topic_, rclcpp::QoS(rclcpp::KeepLast(64)).best_effort(),
      [this](const std::shared_ptr<const audio_input::msg::EncodedAudioPacket> msg) {
        onAudio(msg);
      });
  debugLog("[StreamServerNode] Subscribed to audio_topic=" + audio_topic_);
}

void StreamServerNode::onAudio(
    const std::shared_ptr<const audio_input::msg::EncodedAudioPacket>& msg) {
  if (!audioApplies() || msg->codec != "opus") return;
  media_backend::EncodedAudioFrame frame;
  frame.data.assign(msg->data.begin(), msg->data.end());
  frame.pts = msg->pts_ns;
  frame.duration = msg->duration_ns;
  frame.sampleRate = msg->sample_rate;
  frame.channels = msg->channels;
  audioGuard_.noteReceived(frame, std::chrono::steady_clock::now());
  std::unique_lock<std::mutex> lock(restartMutex_, std::try_to_lock);
  if (!lock.owns_lock() || restartInProgress_.load()) return;
  auto server = std::atomic_load(&activeServer_);
  if (!server || !serverMatchesProtocol(server)) return;
  if (!server->firstVideoPushed()) {
    resetAudioGuard();
    return;
  }
  for (const auto& f : audioGuard_.drainReceived()) {
    server->pushAudioOpus(f.data, f.pts, f.duration, f.sampleRate, f.channels);
  }
}

void StreamServerNode::onAudioWatchdog() {
  if (!audioApplies()) return;
  auto frame = audioGuard_.maybeMakeFallback(std::chrono::steady_clock::now());
  if (!frame) return;
  std::unique_lock<std::mutex> lock(restartMutex_, std::try_to_lock);
  if (!lock.owns_lock() || restartInProgress_.load()) return;
  auto server = std::atomic_load(&activeServer_);
  if (!server || !serverMatchesProtocol(server) || !server->firstVideoPushed()) return;
  server->pushAudioOpus(frame->data, frame->pts, frame->duration, frame->sampleRate,
                        frame->channels);
}

// ---- services --------------------------------------------------------------------------

namespace {
// A service request is one set request: applied, proven and stored whole, or refused whole with
// the reason.
template <typename Response>
void answerFromResult(const rcl_interfaces::msg::SetParametersResult& result, Response& res) {
  res.success = result.successful;
  res.message = result.successful ? "applied" : (result.reason.empty() ? "failed" : result.reason);
}
}  // namespace

void StreamServerNode::handleSetStreamingEncoder(
    const server_streaming::srv::SetStreamingEncoder::Request& req,
    server_streaming::srv::SetStreamingEncoder::Response& res) {
  debugLog("[StreamServerNode] set_streaming_encoder bitrate=" + std::to_string(req.bitrate) +
           " profile=" + std::to_string(req.profile) + " preset=" + std::to_string(req.preset));
  std::vector<rclcpp::Parameter> params;
  {
    const auto settings = settingsLock();
    if (req.bitrate >= 0 && req.bitrate != bitrate_) params.emplace_back("bitrate", req.bitrate);
    if (req.profile >= 0 && req.profile != encoder_profile_) {
      params.emplace_back("encoder_profile", req.profile);
    }
    if (req.preset >= 0 && req.preset != preset_level_) {
      params.emplace_back("preset_level", req.preset);
    }
  }
  if (params.empty()) {
    res.success = false;
    res.message = "no change";
    debugLog("[StreamServerNode] set_streaming_encoder no change");
    return;
  }
  answerFromResult(get_node_parameters_interface()->set_parameters_atomically(params), res);
  if (!res.success) return;
  debugLog("[StreamServerNode] set_streaming_encoder applied");
}

void StreamServerNode::handleSetStreamingIntervals(
    const server_streaming::srv::SetStreamingIntervals::Request& req,
    server_streaming::srv::SetStreamingIntervals::Response& res) {
  debugLog("[StreamServerNode] set_streaming_intervals iframe=" + std::to_string(req.iframe) +
           " idr=" + std::to_string(req.idr) + " pat=" + std::to_string(req.pat) +
           " pcr=" + std::to_string(req.pcr) + " pmt=" + std::to_string(req.pmt));
  struct Field {
    int32_t value;
    int* member;
    const char* name;
  };
  const Field fields[] = {
      {req.iframe, &iframe_interval_, "iframe_interval"},
      {req.idr, &idr_interval_, "idr_interval"},
      {req.pat, &ts_pat_interval_, "ts_pat_interval"},
      {req.pcr, &ts_pcr_interval_, "ts_pcr_interval"},
      {req.pmt, &ts_pmt_interval_, "ts_pmt_interval"},
  };
  std::vector<rclcpp::Parameter> params;
  {
    const auto settings = settingsLock();
    for (const Field& f : fields) {
      if (f.value >= 0 && f.value != *f.member) params.emplace_back(f.name, f.value);
    }
  }
  if (params.empty()) {
    res.success = false;
    res.message = "no change";
    debugLog("[StreamServerNode] set_streaming_intervals no change");
    return;
  }
  answerFromResult(get_node_parameters_interface()->set_parameters_atomically(params), res);
  if (!res.success) return;
  debugLog("[StreamServerNode] set_streaming_intervals applied");
}

void StreamServerNode::handleSetStreamingEndpoint(
    const server_streaming::srv::SetStreamingEndpoint::Request& req,
    server_streaming::srv::SetStreamingEndpoint::Response& res) {
  debugLog("[StreamServerNode] set_streaming_endpoint port=" + std::to_string(req.port) +
           " mtu=" + std::to_string(req.mtu) + " path=" + req.path + " addr=" + req.addr +
           " rtsp_transport=" + req.rtsp_transport + " mode=" + req.mode +
           " protocol=" + req.protocol + " codec=" + req.codec);
  const std::string path = SwString(req.path).trimmed().toStdString();
  const std::string addr = SwString(req.addr).trimmed().toStdString();
  const std::string mode = trimmedLower(req.mode);
  const std::string protocol = trimmedLower(req.protocol);
  const std::string codec = trimmedLower(req.codec);
  std::vector<rclcpp::Parameter> params;
  {
    const auto settings = settingsLock();
    // A port asked for that cannot be one (0) is refused, even when it is the value held.
    if (req.port >= 0 && (req.port != port_ || !server_streaming::portError(req.port).empty())) {
      params.emplace_back("port", req.port);
    }
    if (req.mtu >= 0 && req.mtu != mtu_) params.emplace_back("mtu", req.mtu);
    if (!path.empty() && path != video_path_) params.emplace_back("video_path", path);
    if (!addr.empty() && addr != address_) params.emplace_back("address", addr);
    if (!req.rtsp_transport.empty()) {
      const std::string t = normalizeRtspTransport(req.rtsp_transport);
      if (t != rtsp_transport_) params.emplace_back("rtsp_transport", t);
    }
    if (!mode.empty() && mode != mode_) params.emplace_back("mode", mode);
    if (!protocol.empty() && protocol != protocol_) params.emplace_back("protocol", protocol);
    if (!codec.empty() && codec != codec_) params.emplace_back("codec", codec);
  }
  if (params.empty()) {
    res.success = false;
    res.message = "no change";
    debugLog("[StreamServerNode] set_streaming_endpoint no change");
    return;
  }
  // The parameters' callbacks check each value and ask for the restart; the set request makes
  // it and stores the values only once the stream serves with them.
  answerFromResult(get_node_parameters_interface()->set_parameters_atomically(params), res);
  debugLog(std::string("[StreamServerNode] set_streaming_endpoint ") +
           (res.success ? "applied" : "refused: " + res.message));
}

RCLCPP_COMPONENTS_REGISTER_NODE(StreamServerNode)
