#pragma once
// Preparation of the SDI/MIPI bridge and of the USB UART driver. On a machine without that
// hardware each preparation reports failure plainly; callers go on.

#include <string>
#include <vector>

#include "platform/operation.hpp"

namespace platform {

struct SpiGpioLine {
  std::string spiDevice;
  std::string gpioChip;
  int gpioLine{0};
};

struct SdiMipiHardwareOptions {
  std::string driverPath{defaultDriverPath()};
  std::vector<SpiGpioLine> lines{{"/dev/spidev0.0", "gpiochip1", 13},
                                 {"/dev/spidev0.1", "gpiochip1", 14},
                                 {"/dev/spidev0.0", "gpiochip0", 125}};
  int spiSpeedHz{1000000};
  int bridgeSetting{346};
  // Folder of the device nodes (test seam).
  std::string deviceRoot{"/dev"};

  static std::string defaultDriverPath();
};

class SdiMipiHardware {
 public:
  SdiMipiHardware(SdiMipiHardwareOptions options, CommandRunner runner)
      : options_(std::move(options)), runner_(std::move(runner)) {}
  OperationResult prepare() const;

 private:
  SdiMipiHardwareOptions options_;
  CommandRunner runner_;
};

struct UartDriverHardwareOptions {
  std::string moduleName{"xr_usb_serial_common"};
  std::string driverPath{defaultDriverPath()};
  std::string devicePrefix{"/dev/ttyXRUSB"};
  int expectedPorts{4};
  int settleSeconds{1};
  // Loaded-module list (test seam).
  std::string modulesFile{"/proc/modules"};

  static std::string defaultDriverPath();
};

class UartDriverHardware {
 public:
  UartDriverHardware(UartDriverHardwareOptions options, CommandRunner runner)
      : options_(std::move(options)), runner_(std::move(runner)) {}
  OperationResult prepare() const;

 private:
  UartDriverHardwareOptions options_;
  CommandRunner runner_;
};

}  // namespace platform
