// StreamServerNode's settings: the table that binds each one to its variable and says what a
// change does, the start-up set-aside of stored values that cannot serve, the other streaming
// nodes' ports, the viewer caps, and the proof that a set request's values serve.
#include "server_streaming/StreamServerNode.hpp"

#include <gst/gst.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "StreamServerNodeSupport.hpp"
#include "SwJsonArray.h"
#include "SwJsonObject.h"
#include "SwString.h"
#include "media_backend/GstVideoBackend.hpp"
#include "server_streaming/HttpServer.hpp"
#include "server_streaming/StreamingSettings.hpp"

using stream_server_node::trimmedLower;

namespace {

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

void StreamServerNode::registerSettings_() {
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
