#include "platform/hardware.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace platform {
namespace {

bool moduleLoaded(const std::string& modulesFile, const std::string& name) {
  std::ifstream in(modulesFile);
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, name.size() + 1, name + " ") == 0) return true;
  }
  return false;
}

}  // namespace

std::string SdiMipiHardwareOptions::defaultDriverPath() {
  return "/opt/payload/drivers/sdi_mipi_bridge.ko";
}

std::string UartDriverHardwareOptions::defaultDriverPath() {
  return "/opt/payload/drivers/xr_usb_serial_common.ko";
}

OperationResult SdiMipiHardware::prepare() const {
  namespace fs = std::filesystem;
  std::string missing;
  for (const auto& line : options_.lines) {
    for (const std::string& path : {line.spiDevice, options_.deviceRoot + "/" + line.gpioChip}) {
      if (!fs::exists(path) && missing.find(path) == std::string::npos) {
        missing += (missing.empty() ? "" : ", ") + path;
      }
    }
  }
  if (!missing.empty()) {
    return {false, "SDI/MIPI bridge not present (missing " + missing + ")"};
  }
  if (!fs::is_regular_file(options_.driverPath)) {
    return {false, "SDI/MIPI bridge driver not found at " + options_.driverPath};
  }
  const OperationResult load = effectiveRunner(runner_)(
      {"insmod", options_.driverPath, "spi_speed_hz=" + std::to_string(options_.spiSpeedHz),
       "bridge_setting=" + std::to_string(options_.bridgeSetting)});
  if (!load.success) {
    return {false, "loading " + options_.driverPath + " failed: " + load.message};
  }
  return {true, "SDI/MIPI bridge driver loaded from " + options_.driverPath};
}

OperationResult UartDriverHardware::prepare() const {
  namespace fs = std::filesystem;
  const auto portsPresent = [&] {
    for (int i = 0; i < options_.expectedPorts; ++i) {
      if (!fs::exists(options_.devicePrefix + std::to_string(i))) return false;
    }
    return true;
  };
  if (!moduleLoaded(options_.modulesFile, options_.moduleName)) {
    if (!fs::is_regular_file(options_.driverPath)) {
      return {false, "UART driver " + options_.moduleName + " not loaded and not found at " +
                         options_.driverPath};
    }
    const OperationResult load = effectiveRunner(runner_)({"insmod", options_.driverPath});
    if (!load.success) {
      return {false, "loading " + options_.driverPath + " failed: " + load.message};
    }
  }
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(options_.settleSeconds);
  while (!portsPresent() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!portsPresent()) {
    return {false, "UART driver loaded but " + std::to_string(options_.expectedPorts) + " ports " +
                       options_.devicePrefix + "N did not appear"};
  }
  return {true, "UART driver ready with " + std::to_string(options_.expectedPorts) + " ports"};
}

}  // namespace platform
