// Streaming set commands (items 0x41 to 0x44): one camera's streaming server changed through its
// parameters or its three services; what the server then holds goes into the mirror.
#include "CommandValues.hpp"
#include "NodeSupport.hpp"
#include "StreamingNames.hpp"
#include "StreamingSupport.hpp"
#include "server_streaming/StreamingSettings.hpp"
#include "server_streaming/srv/set_streaming_encoder.hpp"
#include "server_streaming/srv/set_streaming_endpoint.hpp"
#include "server_streaming/srv/set_streaming_intervals.hpp"

namespace {

using namespace std::chrono_literals;
using ground_control::kStreamingStringParams;
using ground_control::normalizeNs;
using ground_control::normalizeStreamingParamName;
using ground_control::toServerStreamingParamName;
using server_streaming::srv::SetStreamingEncoder;
using server_streaming::srv::SetStreamingEndpoint;
using server_streaming::srv::SetStreamingIntervals;
using DeviceMessage = device_linker::msg::DeviceMessage;
using StreamingValues = GroundControlApp::StreamingValues;

// Upper bound on how long handleSetStreamingParams blocks its calling thread while looking for the
// parameter services; past it the command is given up with an error in the log.
constexpr auto kParamServiceWait = 300ms;
// Stands for an integer the command did not carry. It has to be negative: the server leaves a
// setting unchanged when it receives a negative value.
constexpr std::int32_t kUnset = -1;

// Trimming makes a value of blanks count as empty, which the integer and endpoint readers below
// rely on to reject it.
SwString dvMsgToRawString(const DeviceMessage& message) {
  return ground_control::valueText(message.value).trimmed();
}

// A value that is not an integer, for the command's warning.
std::string notAnInteger(const DeviceMessage& message) {
  return message.key + " '" + dvMsgToRawString(message) + "' dropped, not an integer";
}

// `out` is written only on success, so a caller keeps what it had: for camId, "2" followed by "x"
// leaves 2.
bool dvMsgToInt(const DeviceMessage& message, int& out) {
  const SwString text = dvMsgToRawString(message);
  if (text.isEmpty()) return false;  // toInt would only complain
  bool ok = false;
  const int value = text.toInt(&ok);
  if (!ok) return false;
  out = value;
  return true;
}

// An integer a service takes: the server leaves every negative value unchanged and answers "no
// change", so a negative one is not a setting to send (or to mirror). A text that is no integer
// is noted in `dropped`.
std::optional<int> serviceInt(const DeviceMessage& message, std::vector<std::string>& dropped) {
  int value = 0;
  if (!dvMsgToInt(message, value)) {
    dropped.push_back(notAnInteger(message));
    return std::nullopt;
  }
  // A negative integer is left out without a note in `dropped`, unlike a text such as "abc". If it
  // was the only setting, the command ends in streamingTarget_ with "no setting to send".
  if (value < 0) return std::nullopt;
  return value;
}

// Turns an absent name into kUnset, so a request can be filled field by field without asking which
// settings were given. The value must have been stored as an int, as serviceInt's callers do.
std::int32_t intOr(const StreamingValues& values, const char* name) {
  const auto found = values.find(name);
  return found == values.end() ? kUnset : found->second.get<int>();
}

// An absent name and an empty text give the same result here; a caller that must tell them apart
// checks count() first.
std::string textOr(const StreamingValues& values, const char* name) {
  const auto found = values.find(name);
  return found == values.end() ? std::string() : found->second.get<SwString>().toStdString();
}

// Ties a message key to the request member it fills, through a pointer to member, so that one
// handler can serve services whose requests have different fields.
template <typename RequestT>
struct IntField {
  const char* key;
  std::int32_t RequestT::*field;
};

// Keys are compared exactly, without the name normalisation of the endpoint and parameter
// commands, and may differ from the member's name: "encoderProfile" fills `profile`. The table
// lives as long as the program, which lets handleIntFieldCommand_ hand it to its fill function by
// reference.
const IntField<SetStreamingEncoder::Request> kEncoderFields[] = {
    {"bitrate", &SetStreamingEncoder::Request::bitrate},
    {"encoderProfile", &SetStreamingEncoder::Request::profile},
    {"presetLevel", &SetStreamingEncoder::Request::preset},
};
// One more row is enough for a further integer of this service: reading, tracing and filling the
// request all loop over the table.
const IntField<SetStreamingIntervals::Request> kIntervalFields[] = {
    {"iframeInterval", &SetStreamingIntervals::Request::iframe},
    {"idrInterval", &SetStreamingIntervals::Request::idr},
    {"tsPatInterval", &SetStreamingIntervals::Request::pat},
    {"tsPcrInterval", &SetStreamingIntervals::Request::pcr},
    {"tsPmtInterval", &SetStreamingIntervals::Request::pmt},
};
// Canonical names, as normalizeStreamingParamName returns them, not the keys as received. A
// canonical name in neither this list nor the next is ignored by the endpoint command.
const char* const kEndpointInts[] = {"port", "mtu"};
const char* const kEndpointTexts[] = {"videoPath", "address",  "rtsp_transport",
                                      "mode",      "protocol", "codec"};

template <std::size_t N>
bool among(const char* const (&names)[N], const std::string& name) {
  // `name` being a std::string, this compares the characters and not the pointers.
  for (const char* n : names) {
    if (name == n) return true;
  }
  return false;
}

// Why the server could not serve these settings (it would refuse them too); empty when it can.
// `protocol` is the camera's current protocol as mirrored (empty when not known yet).
std::string streamingValueError(const StreamingValues& values, std::string protocol) {
  // Only settings present in the command are checked, and the first error found is the one
  // returned: port, then path, then codec.
  if (const auto port = values.find("port"); port != values.end()) {
    if (const std::string e = server_streaming::portError(port->second.get<int>()); !e.empty())
      return e;
  }
  const std::string path = textOr(values, "videoPath");
  if (values.count("videoPath")) {
    if (const std::string e = server_streaming::videoPathError(path); !e.empty()) return e;
  }
  // A protocol given in the same command replaces the mirrored one before the codec is judged,
  // since both would take effect together. Otherwise a command changing both would be measured
  // against the protocol being left.
  if (values.count("protocol")) protocol = textOr(values, "protocol");
  if (values.count("codec")) {
    return server_streaming::codecError(protocol, textOr(values, "codec"));
  }
  return "";
}

std::vector<std::string> namesOf(const StreamingValues& values) {
  std::vector<std::string> names;
  for (const auto& entry : values) names.push_back(entry.first);
  return names;
}

}  // namespace

// Walks the group once, keeps the camera number and hands each other message to `accept`, which
// decides what is a setting. `accept` is called only during this walk, so the callers' lambdas may
// capture their locals by reference. Nothing is sent from here.
int GroundControlApp::readStreamingGroup_(const char* command, const Group& group,
                                          const std::function<void(const DeviceMessage&)>& accept,
                                          StreamingGroupFaults& faults) {
  GC_DEBUG(std::string("  [stream] ") + command + " items=" + std::to_string(group.size()));
  int camId = -1;
  for (const DeviceMessage& message : group) {
    GC_DEBUG(std::string(command) + " " + message.key + "=" + dvMsgToRawString(message));
    if (message.key == "camId") {
      // The last valid one counts.
      if (!dvMsgToInt(message, camId))
        faults.camId = "camId '" + dvMsgToRawString(message) + "' is not a number";
      GC_DEBUG(std::string("  [stream] ") + command + " camid=" + std::to_string(camId));
    } else {
      accept(message);
    }
  }
  // Stays -1 when no message gave a valid number. A negative number that was given is returned as
  // it is, and streamingTarget_ turns it down.
  return camId;
}

// The gate each set command passes before sending: it needs a camera number and at least one
// setting, and reports what was dropped on the way. Callers use `ns` only when this returns true.
bool GroundControlApp::streamingTarget_(std::uint32_t item, int camId, std::size_t count,
                                        std::string& ns, const StreamingGroupFaults& faults) {
  std::string dropped;
  for (const std::string& d : faults.dropped) dropped += (dropped.empty() ? "" : ", ") + d;
  if (camId < 0 || count == 0) {
    GC_DEBUG("  paramètres incomplets (camId=" + std::to_string(camId) +
             ", params=" + std::to_string(count) + ") → abandon");
    // Both faults can appear together. With no camId and port "abc" as the only setting, the text
    // is: no usable "camId"; no setting to send (port 'abc' dropped, not an integer).
    std::string reason;
    // The camId fault is used only when no valid number remained; a bad camId beside a good one
    // raises no warning.
    if (camId < 0) reason = faults.camId.empty() ? "no usable \"camId\"" : faults.camId;
    if (count == 0) reason += std::string(reason.empty() ? "" : "; ") + "no setting to send";
    if (!dropped.empty()) reason += " (" + dropped + ")";
    warnCommand_(item, reason);
    return false;
  }
  // A partly readable command still goes ahead with its readable settings, so this warning does
  // not end it.
  if (!dropped.empty()) warnCommand_(item, dropped + "; the other settings are sent", false);
  return cameraNamespace_(camId, ns);
}

template <typename ServiceT, typename FillT>
void GroundControlApp::sendStreamingService_(std::uint32_t item, const char* command, int camId,
                                             const std::string& ns, const char* suffix,
                                             const StreamingValues& collected, FillT&& fill) {
  const std::string base = normalizeNs(ns);
  // The root namespace is itself "/", and appending the suffix to it would give
  // "//set_streaming_encoder"; it is replaced by an empty text.
  const std::string service = (base == "/" ? std::string() : base) + suffix;
  const std::string node = ground_control::streamingServerNode(ns);
  // The callback runs after this function may have returned, when the caller's `collected` can be
  // gone. It therefore owns copies of the names, of the command's name and of the target.
  const std::vector<std::string> touched = namesOf(collected);
  const std::string name = command;
  const bool sent = callService<ServiceT>(
      service, std::forward<FillT>(fill),
      [this, item, name, service, node, camId,
       touched](const std::shared_future<typename ServiceT::Response::SharedPtr>& future) {
        std::string reason;
        const auto answer = answerOf(future, &reason);
        if (!answer) {
          // Without an answer it is unknown whether the server applied the values, so the mirror
          // is neither changed nor read again here.
          GC_DEBUG(name + " reply fqn=" + service + " exception");
          return;
        }
        GC_DEBUG(name + " reply fqn=" + service + " success=" + (answer->success ? "1" : "0") +
                 " msg=" + answer->message);
        // "no change": the values asked for are those in force. Either way the server may hold
        // them in another form (letter case, "TCP" as "tcp"): the mirror reads them back.
        if (answer->success || answer->message == "no change") {
          // Only the settings named in the command are read back.
          refreshStreamingParams_(camId, node, touched);
        } else {
          warnCommand_(item, "refused by " + node + ": " + answer->message);
        }
      });
  if (sent) GC_DEBUG("handle" + name + " <--");
}

// Common body of the encoder and intervals commands: collect the integers listed in `fields`,
// check the target, then call the service. Only the table, the suffix and the service type differ
// between them.
template <typename ServiceT, typename FieldsT>
void GroundControlApp::handleIntFieldCommand_(std::uint32_t item, const char* command,
                                              const char* suffix, const FieldsT& fields,
                                              const Group& group) {
  GC_DEBUG(std::string("handle") + command + " -->");
  StreamingValues collected;
  StreamingGroupFaults faults;
  const int camId = readStreamingGroup_(
      command, group,
      [&](const DeviceMessage& message) {
        // A key matching no row is ignored without a warning. When a key comes twice, the later
        // usable value overwrites the earlier one.
        for (const auto& field : fields) {
          if (message.key != field.key) continue;
          if (const auto value = serviceInt(message, faults.dropped)) {
            collected[field.key] = *value;
            GC_DEBUG(std::string("  [stream] ") + command + " set " + field.key + "=" +
                     std::to_string(*value));
          }
        }
      },
      faults);
  std::string ns;
  if (!streamingTarget_(item, camId, collected.size(), ns, faults)) return;
  // `collected` is copied into the fill function, while `fields` is held by reference and must
  // therefore outlive the call, as the tables at the top do.
  sendStreamingService_<ServiceT>(item, command, camId, ns, suffix, collected,
                                  [&fields, collected](typename ServiceT::Request& request) {
                                    // Each row is written, given or not. A command with only
                                    // bitrate 4000 sends bitrate 4000, profile -1 and preset -1,
                                    // and the server leaves the last two alone.
                                    for (const auto& field : fields)
                                      request.*(field.field) = intOr(collected, field.key);
                                  });
}

void GroundControlApp::handleSetStreamingEncoder(std::uint32_t, std::uint32_t item,
                                                 const Group& group) {
  handleIntFieldCommand_<SetStreamingEncoder>(item, "SetStreamingEncoder", "/set_streaming_encoder",
                                              kEncoderFields, group);
}

void GroundControlApp::handleSetStreamingIntervals(std::uint32_t, std::uint32_t item,
                                                   const Group& group) {
  handleIntFieldCommand_<SetStreamingIntervals>(item, "SetStreamingIntervals",
                                                "/set_streaming_intervals", kIntervalFields, group);
}

void GroundControlApp::handleSetStreamingEndpoint(std::uint32_t, std::uint32_t item,
                                                  const Group& group) {
  GC_DEBUG("handleSetStreamingEndpoint -->");
  StreamingValues collected;
  StreamingGroupFaults faults;
  const int camId = readStreamingGroup_(
      "SetStreamingEndpoint", group,
      [&](const DeviceMessage& message) {
        // Keys go through normalisation here, and whatever is stored afterwards uses the canonical
        // name, which the checks, the request and the mirror refresh share.
        const auto canonical = normalizeStreamingParamName(message.key);
        if (!canonical) return;
        if (among(kEndpointInts, *canonical)) {
          const auto value = serviceInt(message, faults.dropped);
          if (!value) return;
          collected[*canonical] = *value;
        } else if (among(kEndpointTexts, *canonical)) {
          const SwString text = dvMsgToRawString(message);
          // An empty text in the request is also what an absent setting gives, so it could not be
          // told from "not given"; it is not counted as a setting.
          if (text.isEmpty()) return;
          collected[*canonical] = text;
        } else {
          return;
        }
        GC_DEBUG("  [stream] SetStreamingEndpoint set " + *canonical + "=" +
                 collected[*canonical].toString());
      },
      faults);
  std::string ns;
  if (!streamingTarget_(item, camId, collected.size(), ns, faults)) return;
  // Checked before anything is sent, so one bad value stops the whole command, its valid settings
  // included.
  if (const std::string error = streamingValueError(collected, mirroredProtocol_(camId));
      !error.empty()) {
    warnCommand_(item, error + "; nothing is changed");
    return;
  }
  sendStreamingService_<SetStreamingEndpoint>(
      item, "SetStreamingEndpoint", camId, ns, "/set_streaming_endpoint", collected,
      [collected](SetStreamingEndpoint::Request& request) {
        // Settings not in the command leave as -1 for the integers and as empty texts for the
        // others.
        request.port = intOr(collected, "port");
        request.mtu = intOr(collected, "mtu");
        request.path = textOr(collected, "videoPath");
        request.addr = textOr(collected, "address");
        request.rtsp_transport = textOr(collected, "rtsp_transport");
        request.mode = textOr(collected, "mode");
        request.protocol = textOr(collected, "protocol");
        request.codec = textOr(collected, "codec");
      });
}

// Sets the server's parameters directly instead of calling a service. Each setting is kept twice:
// in `parameters` under the server's name, to be sent, and in `collected` under the canonical
// name, for the checks and the mirror.
void GroundControlApp::handleSetStreamingParams(std::uint32_t, std::uint32_t item,
                                                const Group& group) {
  GC_DEBUG("handleSetStreamingParams -->");
  StreamingValues collected;
  std::vector<rclcpp::Parameter> parameters;
  std::vector<std::string> canonicals;  // parallel to `parameters`
  StreamingGroupFaults faults;
  const int camId = readStreamingGroup_(
      "SetStreamingParams", group,
      [&](const DeviceMessage& message) {
        const auto canonical = normalizeStreamingParamName(message.key);
        if (!canonical) return;
        const std::string server = toServerStreamingParamName(*canonical);
        // The set decides the parameter's type, text or integer. An empty text is kept and sent
        // here, unlike in the endpoint command.
        if (kStreamingStringParams.count(*canonical)) {
          const SwString text = dvMsgToRawString(message);
          collected[*canonical] = text;
          parameters.emplace_back(server, text.toStdString());
        } else {
          int value = 0;
          // Read with dvMsgToInt and not serviceInt: a negative number is passed on as a parameter
          // value, for the server to accept or refuse.
          if (!dvMsgToInt(message, value)) {
            faults.dropped.push_back(notAnInteger(message));
            return;
          }
          collected[*canonical] = value;
          parameters.emplace_back(server, value);
        }
        canonicals.push_back(*canonical);
        GC_DEBUG("  [stream] SetStreamingParams set " + *canonical + "=" +
                 collected[*canonical].toString());
      },
      faults);
  std::string ns;
  if (!streamingTarget_(item, camId, parameters.size(), ns, faults)) return;
  if (const std::string error = streamingValueError(collected, mirroredProtocol_(camId));
      !error.empty()) {
    warnCommand_(item, error + "; nothing is changed");
    return;
  }
  const std::string node = ground_control::streamingServerNode(ns);
  const auto client = paramClientOrNull_(node);
  if (!client) return;
  // Gives up before the call when the server is not there; neither the server nor the mirror has
  // changed at this point.
  if (!client->wait_for_service(kParamServiceWait)) {
    RCLCPP_ERROR(get_logger(), "Params service unavailable for %s", node.c_str());
    return;
  }
  // Atomically: a server that refuses one value keeps none of them, so a refused command changes
  // and stores nothing (one by one, the values before the refused one were kept and stored).
  callParamService_<rcl_interfaces::msg::SetParametersResult>(
      node, client, [&](auto callback) { client->set_parameters_atomically(parameters, callback); },
      [this, item, node, camId,
       collected](const std::shared_future<rcl_interfaces::msg::SetParametersResult>& future) {
        std::string reason;
        const auto answered = ground_control::resultOf(future, reason);
        if (!answered) {
          GC_DEBUG("  [stream] SetStreamingParams result fqn=" + node + " exception");
          // With no result the mirror keeps its earlier values, as the outcome is unknown.
          return;
        }
        GC_DEBUG("  [stream] SetStreamingParams result fqn=" + node +
                 " success=" + (answered->successful ? "1" : "0") + " reason=" + answered->reason);
        if (!answered->successful) {
          warnCommand_(item,
                       "refused by " + node + ": " + answered->reason + "; nothing is changed");
          return;
        }
        {
          // The lock covers only the update of the mirror; the block ends, and releases it, before
          // publishStreamingStatus is called.
          std::lock_guard<std::mutex> lock(streamingMutex);
          auto& values = streamingParams[camId];
          for (const auto& [name, value] : collected) {
            // The server has just accepted this parameter, so it can no longer be listed as
            // lacking for this camera.
            streamingLacking[camId].erase(name);
            // The values sent are mirrored as they are, with no reading back as after the service
            // calls.
            values[name] = value;
          }
        }
        publishStreamingStatus(camId);
      });
  GC_DEBUG("handleSetStreamingParams <--");
}

// Returns a copy made under the lock, so the caller can use it after the mirror changes. Empty
// when the camera or its protocol is not mirrored yet.
std::string GroundControlApp::mirroredProtocol_(int camId) {
  std::lock_guard<std::mutex> lock(streamingMutex);
  // Looked up with find, since operator[] would add an empty entry for a camera that was merely
  // asked about.
  const auto camera = streamingParams.find(camId);
  if (camera == streamingParams.end()) return "";
  const auto protocol = camera->second.find("protocol");
  return protocol == camera->second.end() ? std::string()
                                          : SwString(protocol->second.toString()).toStdString();
}
