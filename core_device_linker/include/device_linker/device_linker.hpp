// Protocol engine of the device linker: owns the loaded protocol description, encodes device
// values into command blocs, keeps the transmit queue, decodes received blocs into data
// changes, answers bloc requests and holds status replies while commanded changes are pending.
// Free of ROS: the node wraps it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "device_linker/app_kalvo_protocol.hpp"
#include "device_linker/pending_status_manager.hpp"

class DeviceLinker {
 public:
  using Clock = std::chrono::steady_clock;

  struct ProtocolBloc {
    uint8_t classCode = 0;
    uint8_t blocId = 0;
    std::vector<uint8_t> payload;
    bool operator==(const ProtocolBloc& o) const {
      return classCode == o.classCode && blocId == o.blocId && payload == o.payload;
    }
  };

  struct AutoStreamStatus {
    uint8_t classCode = 0;
    uint8_t blocId = 0;
    uint16_t periodMs = 0;
    device_linker::StreamMode streamMode = device_linker::StreamMode::Periodic;
  };

  struct DataChange {
    uint32_t classCode = 0;
    uint32_t blocId = 0;
    SwList<SwString> keys;
    SwList<SwString> values;  // parallel to keys
  };

  struct ValueUpdate {
    uint32_t classCode = 0;
    uint32_t blocId = 0;
    SwString key;
    SwString value;
  };

  struct TypedValueUpdate {
    uint32_t classCode = 0;
    uint32_t blocId = 0;
    SwString key;
    SwAny value;
  };

  struct StatusUpdateEvent {
    uint8_t classCode = 0;
    uint8_t blocId = 0;
    bool changed = false;  // at least one value of the bloc changed
  };

  struct DecodeError {
    SwString reason;
    int32_t classCode = -1;
    int32_t blocId = -1;
    int32_t ptr = -1;
    int32_t length = -1;
    int32_t bufferSize = -1;
    std::vector<uint8_t> bytes;
  };

  DeviceLinker();
  virtual ~DeviceLinker();
  DeviceLinker(const DeviceLinker&) = delete;
  DeviceLinker& operator=(const DeviceLinker&) = delete;

  // Loading and configuration.
  bool initProtocol(const SwList<SwString>& files);
  void setDebug(bool debug);
  bool debugEnabled() const { return debug_; }
  // Why the last initProtocol failed ("" after a success).
  const std::string& lastProtocolError() const { return lastProtocolError_; }
  // The file the last initProtocol failed on ("" after a success, or when no file was to blame).
  const std::string& lastProtocolFile() const { return lastProtocolFile_; }
  AppKalvoProtocol& protocolObject() { return *protocol; }
  const AppKalvoProtocol& protocolObject() const { return *protocol; }
  // Time source of the pending-status holds; the steady clock unless a test injects one.
  void setClock(std::function<Clock::time_point()> clock);

  void setTxReadyHandler(std::function<void()> handler);
  void setStatusUpdatedHandler(std::function<void(const StatusUpdateEvent&)> handler);
  // Called when a status reply starts waiting for its fields (so its timeout needs watching).
  void setReplyHeldHandler(std::function<void()> handler);
  size_t pendingReplyCount() const { return pendingStatusManager.size(); }

  // Transmit path.
  void sendBloc(uint8_t classCode, uint8_t blocId, const SwMap<SwString, SwAny>& values);
  bool queueReplyBloc(uint8_t classCode, uint8_t blocId);
  bool queueReplyBlocForced(uint8_t classCode, uint8_t blocId);
  size_t expirePendingReplies();
  void notifyPendingStatusFields(uint8_t classCode, uint8_t blocId,
                                 const SwList<SwString>& changedFields);
  std::optional<ProtocolBloc> popNextTxBloc();
  size_t pendingTxCount() const;
  size_t pendingBlockCount() const { return pendingTxCount(); }
  static std::vector<uint8_t> toRawBlocBytes(const ProtocolBloc& bloc);
  static std::optional<ProtocolBloc> toProtocolBloc(const AppKalvoProtocol::EncodedBlocRaw& enc);
  static SwString bytesToHex(const std::vector<uint8_t>& bytes);
  bool isKnownBloc(uint8_t classCode, uint8_t blocId) const;
  bool isStatusBloc(uint8_t classCode, uint8_t blocId) const;
  std::vector<AutoStreamStatus> getAutoStreamStatusBlocs() const;

  // Receive path.
  void onReceivedBloc(const ProtocolBloc& bloc);
  void processDecodedBloc(const ProtocolBloc& bloc);
  void applyCommandEffects(const ProtocolBloc& bloc, const BlocDefinition& def,
                           const AppKalvoProtocol::ItemValues& decoded);
  void setValues(const std::vector<ValueUpdate>& updates);
  void setTypedValues(const std::vector<TypedValueUpdate>& updates);
  void setCachedValues(const std::vector<ValueUpdate>& updates);
  void setTypedCachedValues(const std::vector<TypedValueUpdate>& updates);
  std::vector<DataChange> fetchDataChanges();
  void reportDecodeError(const char* reason, int32_t ptr, int32_t length, int32_t bufferSize,
                         int32_t classCode, int32_t blocId,
                         const std::vector<uint8_t>* bytes = nullptr);

  // Bloc-request hook: which requested bloc ids to answer at once (installed by the legacy
  // linker only).
  std::function<std::vector<uint8_t>(uint8_t, const std::vector<uint8_t>&)> reqCmdHandler;
  std::function<void(const DecodeError&)> decodeErrorHandler;

 protected:
  bool enqueueEncodedBloc(uint8_t classCode, uint8_t blocId, const ProtocolBloc& bloc,
                          bool& duplicateOut, bool forced);

 private:
  struct Update;  // one typed or text update, as the shared setter path sees it
  void applyUpdates_(const std::vector<Update>& updates, bool typed, bool cacheOnly);
  Clock::time_point now_() const;

  std::unique_ptr<AppKalvoProtocol> protocol;
  std::map<uint32_t, std::deque<ProtocolBloc>> txQueues;
  size_t txPendingCount = 0;
  std::vector<DataChange> dataChanges;
  bool debug_ = false;
  std::function<void()> txReadyHandler;
  std::function<void(const StatusUpdateEvent&)> statusUpdatedHandler;
  std::function<void()> replyHeldHandler;
  PendingStatusManager pendingStatusManager;
  mutable std::mutex txMutex;
  mutable std::mutex handlerMutex;
  std::function<Clock::time_point()> clock_;
  std::string lastProtocolError_;
  std::string lastProtocolFile_;
};
