// StreamServerNode's services: each request is one set request of the settings it changes.
#include "server_streaming/StreamServerNode.hpp"

#include <string>
#include <vector>

#include "StreamServerNodeSupport.hpp"
#include "SwString.h"
#include "server_streaming/StreamingSettings.hpp"

using stream_server_node::trimmedLower;

namespace {
// A service request is one set request: applied, proven and stored whole, or refused whole with
// the reason.
template <typename Response>
void answerFromResult(const rcl_interfaces::msg::SetParametersResult& result, Response& res) {
  res.success = result.successful;
  // A refusal with no reason still gets a text, so the caller does not see an empty message.
  res.message = result.successful ? "applied" : (result.reason.empty() ? "failed" : result.reason);
}
}  // namespace

// Turns the request into the parameters that really differ, then sets them in one go. A negative
// field means "leave as it is": with 4000000 held, bitrate 2000000 and -1 for the others yields a
// single parameter.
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
  // Asking for values already held is answered with success=false and "no change", so a client
  // repeating a request must read the message to tell this from a refusal.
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
  // The table takes the settings' addresses, not their values; they are read through `member` in
  // the loop below, where settingsLock is held.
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
      // Zero counts as a requested value and only negatives are skipped. With 15 held for both,
      // iframe 30 and idr 15 gives just iframe_interval=30.
      if (f.value >= 0 && f.value != *f.member) params.emplace_back(f.name, f.value);
    }
  }
  if (params.empty()) {
    res.success = false;
    res.message = "no change";
    debugLog("[StreamServerNode] set_streaming_intervals no change");
    return;
  }
  // Set as a whole: one refused interval leaves the others unchanged too. The callbacks of these
  // settings hand the value to the running back-end and ask for no restart.
  answerFromResult(get_node_parameters_interface()->set_parameters_atomically(params), res);
  if (!res.success) return;
  debugLog("[StreamServerNode] set_streaming_intervals applied");
}

// Several changes in one request cost one restart: each callback calls wantRestart, which keeps
// the first reason, and proveSettings acts on it once. If the stream does not serve afterwards,
// the reason comes back in the response.
void StreamServerNode::handleSetStreamingEndpoint(
    const server_streaming::srv::SetStreamingEndpoint::Request& req,
    server_streaming::srv::SetStreamingEndpoint::Response& res) {
  debugLog("[StreamServerNode] set_streaming_endpoint port=" + std::to_string(req.port) +
           " mtu=" + std::to_string(req.mtu) + " path=" + req.path + " addr=" + req.addr +
           " rtsp_transport=" + req.rtsp_transport + " mode=" + req.mode +
           " protocol=" + req.protocol + " codec=" + req.codec);
  // Path and address are only trimmed and keep their case, while the keywords below are also
  // lower-cased, so "RTSP " compares equal to a held "rtsp".
  const std::string path = SwString(req.path).trimmed().toStdString();
  const std::string addr = SwString(req.addr).trimmed().toStdString();
  const std::string mode = trimmedLower(req.mode);
  const std::string protocol = trimmedLower(req.protocol);
  const std::string codec = trimmedLower(req.codec);
  std::vector<rclcpp::Parameter> params;
  {
    // Held for the comparisons only. It must be released before the set request, whose
    // rtsp_transport callback takes settingsLock itself.
    const auto settings = settingsLock();
    // A port asked for that cannot be one (0) is refused, even when it is the value held.
    if (req.port >= 0 && (req.port != port_ || !server_streaming::portError(req.port).empty())) {
      // With 5004 held, asking for 5004 adds nothing, while 70000 is passed on so that the port's
      // callback refuses it with its reason.
      params.emplace_back("port", req.port);
    }
    if (req.mtu >= 0 && req.mtu != mtu_) params.emplace_back("mtu", req.mtu);
    // An empty text means "leave as it is", here and for the other text fields, so this service
    // cannot clear a setting.
    if (!path.empty() && path != video_path_) params.emplace_back("video_path", path);
    if (!addr.empty() && addr != address_) params.emplace_back("address", addr);
    if (!req.rtsp_transport.empty()) {
      // Normalised before comparing, because the setting's callback stores the normalised form;
      // another spelling of the transport in use is then no change and causes no restart.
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
