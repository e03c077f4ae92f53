#pragma once
// Turret frame format: start byte, length header, flag byte, payload and CRC-16/XMODEM, with
// byte stuffing so that the start byte never appears inside a frame.

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

enum class KalvoFrameVariant : int32_t { Standard = 0, Extended = 1 };

struct KalvoDecodedFrame {
  KalvoFrameVariant variant{KalvoFrameVariant::Standard};
  uint8_t flag{0};
  std::vector<uint8_t> payload;
};

// What the transport hands to its frame callback.
struct KalvoTransportRxFrame {
  sockaddr_in peer{};
  bool has_peer{false};
  KalvoFrameVariant variant{KalvoFrameVariant::Standard};
  uint8_t flag{0};
  std::vector<uint8_t> payload;
};

class KalvoTransportFrameCodec {
 public:
  static constexpr uint8_t kStartByteStandard = 0xAA;
  static constexpr uint8_t kStuffByte = 0x5A;
  static constexpr size_t kMaxStandardPayload = 254;
  static constexpr size_t kMaxExtendedPayload = 65534;

  static bool isStartByte(uint8_t byte) { return byte == kStartByteStandard; }
  static uint16_t computeCRC16(const uint8_t* data, size_t count);
  static void stuffByte(uint8_t byte, std::vector<uint8_t>& out);
  static std::vector<uint8_t> buildFrame(KalvoFrameVariant variant,
                                         const std::vector<uint8_t>& payload,
                                         bool advertiseExtended);
  // Takes every complete frame from the front of the buffer; leaves only the start of an
  // incomplete frame (or nothing).
  static std::vector<KalvoDecodedFrame> parseFramesFromBuffer(std::vector<uint8_t>& buffer,
                                                              bool verbose);
};

// Receive side of one byte stream (a serial line, a UDP peer): holds the bytes of an incomplete
// frame and how far they were decoded, so that each byte is decoded once however the frame is
// cut into reads.
class KalvoFrameReceiver {
 public:
  struct Pending;

  KalvoFrameReceiver();
  ~KalvoFrameReceiver();
  KalvoFrameReceiver(KalvoFrameReceiver&&) noexcept;
  KalvoFrameReceiver& operator=(KalvoFrameReceiver&&) noexcept;

  // Appends the bytes and takes every complete frame.
  std::vector<KalvoDecodedFrame> push(const uint8_t* data, size_t size, bool verbose);
  // Takes every complete frame of the bytes held.
  std::vector<KalvoDecodedFrame> parse(bool verbose);
  void clear();
  // The bytes held were changed from outside: the next parse decodes them from their start.
  void restartScan();
  std::vector<uint8_t>& buffer() { return buffer_; }
  size_t pendingBytes() const { return buffer_.size(); }
  // Raw bytes read by the frame decoder since construction (the cost of receiving).
  uint64_t scannedBytes() const { return scanned_; }

 private:
  std::vector<uint8_t> buffer_;
  std::unique_ptr<Pending> pending_;
  uint64_t scanned_{0};
};
