// System commands of class 0x81: the far end of the link manages the status streams with
// ordinary protocol blocs and reads them back from the ActiveStreams status bloc.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "device_linker/device_linker.hpp"
#include "device_linker/stream_service.hpp"

class SystemCommandController {
 public:
  static constexpr uint8_t kSystemClass = 0x81;
  static constexpr uint8_t kSetStreamStatus = 0x00;
  static constexpr uint8_t kRemoveStreamStatus = 0x01;
  static constexpr uint8_t kRemoveStreamStatusAll = 0x02;
  static constexpr uint8_t kActiveStreams = 0x80;

  using WarnFn = std::function<void(const std::string&)>;

  SystemCommandController(DeviceLinker& linker, StreamService& streams, WarnFn warn);

  void initializePresetStreams();
  void handleReceivedChanges(const std::vector<DeviceLinker::DataChange>& changes);
  void refreshActiveStreamsStatus(bool notify);
  static std::optional<uint16_t> parseUint16String(const SwString& text);

 private:
  DeviceLinker& linker;
  StreamService& streams;
  WarnFn logger;
};
