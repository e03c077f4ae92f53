/*
 * Turns payloads into byte-stuffed frames with a CRC, and finds such frames again in a byte
 * stream. On the way out buildFrame writes a raw start byte, then stuffs header, payload and CRC,
 * so 0xAA appears on the wire only where a frame begins. On the way in push appends bytes to the
 * receiver's buffer, and parse alternates between findStartByte and continueFrame. Progress on an
 * unfinished frame is kept in Pending as indexes into that buffer, so appending bytes is fine, but
 * removing some from outside calls for restartScan.
 */
#include "core_network_tourelle/KalvoTransportFrameCodec.hpp"

#include <array>
#include <cstring>
#include <optional>

#include "core_network_tourelle/link_log.hpp"

namespace {

constexpr const char* kCodecLogger = "KalvoTransportFrameCodec";

// CRC-16/XMODEM, one table lookup per byte.
constexpr std::array<uint16_t, 256> makeCrcTable() {
  std::array<uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    // For i = 1 the register starts at 0x0100, reaches 0x8000 after seven shifts, and the eighth
    // folds in the polynomial, so table[1] is 0x1021.
    uint16_t crc = static_cast<uint16_t>(i << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                           : static_cast<uint16_t>(crc << 1);
    }
    table[i] = crc;
  }
  return table;
}
constexpr std::array<uint16_t, 256> kCrcTable = makeCrcTable();

// Slicing by four: kCrcSlices[k][i] is the CRC contribution of byte i followed by k zero bytes,
// so four message bytes are folded into the register with four independent lookups.
constexpr std::array<std::array<uint16_t, 256>, 4> makeCrcSlices() {
  std::array<std::array<uint16_t, 256>, 4> slices{};
  slices[0] = makeCrcTable();
  for (size_t k = 1; k < 4; ++k) {
    for (unsigned i = 0; i < 256; ++i) {
      const uint16_t prev = slices[k - 1][i];
      // Runs one more zero byte through the register, which turns the entry for k - 1 trailing
      // zeros into the entry for k.
      slices[k][i] = static_cast<uint16_t>((prev << 8) ^ slices[0][prev >> 8]);
    }
  }
  return slices;
}
constexpr std::array<std::array<uint16_t, 256>, 4> kCrcSlices = makeCrcSlices();

enum class ParseStatus { Complete = 0, NeedMoreData = 1, Invalid = 2 };

}  // namespace

// Decoding of the frame that begins at `start`, resumed at `raw` when more bytes arrive: the
// bytes already read are never read again, so a frame that comes one byte at a time costs its
// length once, not once per datagram.
struct KalvoFrameReceiver::Pending {
  bool active{false};
  // Index of the frame's start byte in the receiver's buffer; parse brings it to 0 when it drops
  // the bytes before it.
  size_t start{0};
  // Index of the next byte to read, or one past the frame once it is complete.
  size_t raw{0};
  // Unstuffed header, payload and CRC, without the start byte.
  std::vector<uint8_t> decoded;
  size_t headerSize{0};
  // Unstuffed size of the frame without its start byte; 0 until the header has been read.
  size_t totalSize{0};
  // Set when the last byte read was a stuff byte, so a stuffed pair may be split between two
  // calls.
  bool escaped{false};
  KalvoFrameVariant variant{KalvoFrameVariant::Standard};

  void begin(size_t at) {
    active = true;
    start = at;
    raw = at + 1;
    decoded.clear();
    headerSize = totalSize = 0;
    escaped = false;
    variant = KalvoFrameVariant::Standard;
  }
};

namespace {

// Reads on from p.raw until the frame is complete, breaks a rule or the bytes run out. Only
// Complete fills out. After Invalid, parse begins a new frame, which resets p, so p is left as it
// stands.
ParseStatus continueFrame(const std::vector<uint8_t>& buffer, KalvoFrameReceiver::Pending& p,
                          bool verbose, std::optional<KalvoDecodedFrame>& out, uint64_t& scanned) {
  std::vector<uint8_t>& decoded = p.decoded;
  const size_t from = p.raw;
  for (; p.raw < buffer.size(); ++p.raw) {
    const size_t raw = p.raw;
    const uint8_t byte = buffer[raw];
    uint8_t value;
    if (!p.escaped) {
      if (byte == KalvoTransportFrameCodec::kStuffByte) {
        p.escaped = true;
        continue;
      }
      // Stuffing keeps 0xAA out of a frame's body, so the current frame was cut short. The next
      // search stops at this very byte and takes it as a new start.
      if (byte == KalvoTransportFrameCodec::kStartByteStandard) {
        if (verbose) {
          turret_link::linkLog(kCodecLogger, turret_link::LogLevel::Info,
                               "[RX] unexpected nested standard start byte at raw index %zu", raw);
        }
        scanned += raw - from;
        return ParseStatus::Invalid;
      }
      value = byte;
    } else {
      // Reverses stuffByte: after a stuff byte, 0x00 stands for 0xAA and 0x5A for itself.
      if (byte == 0x00) {
        value = 0xAA;
      } else if (byte == 0x5A) {
        value = 0x5A;
      } else {
        if (verbose) {
          turret_link::linkLog(kCodecLogger, turret_link::LogLevel::Info,
                               "[RX] invalid stuffing byte 0x%02X at raw index %zu",
                               static_cast<unsigned>(byte), raw);
        }
        scanned += raw - from;
        return ParseStatus::Invalid;
      }
    }
    p.escaped = false;
    decoded.push_back(value);

    // A standard length counts the flag byte and is therefore at least 1, which leaves 0 free to
    // mark the extended header.
    if (decoded.size() == 1) {
      if (value != 0) {
        p.headerSize = 2;
        p.variant = KalvoFrameVariant::Standard;
      } else {
        p.headerSize = 4;
        p.variant = KalvoFrameVariant::Extended;
      }
    }
    if (p.totalSize == 0 && p.headerSize != 0 && decoded.size() == p.headerSize) {
      size_t length;
      if (p.variant == KalvoFrameVariant::Standard) {
        length = decoded[0];
      } else {
        length = static_cast<size_t>(decoded[1]) | (static_cast<size_t>(decoded[2]) << 8);
        if (length == 0) {
          scanned += raw - from;
          return ParseStatus::Invalid;
        }
      }
      // length covers flag and payload, and the flag is already in headerSize, so the sum is the
      // header, length - 1 payload bytes and 2 CRC bytes. A standard payload of 3 bytes has length
      // 4 and a total of 2 + 4 + 1 = 7.
      p.totalSize = p.headerSize + length + 1;
      decoded.reserve(p.totalSize);
    }
    if (p.totalSize != 0 && decoded.size() == p.totalSize) {
      scanned += raw + 1 - from;
      const size_t totalSize = p.totalSize;
      // The CRC travels low byte first and covers the unstuffed header and payload, the same bytes
      // that buildFrame feeds in.
      const uint16_t received = static_cast<uint16_t>(decoded[totalSize - 2]) |
                                static_cast<uint16_t>(decoded[totalSize - 1] << 8);
      const uint16_t expected =
          KalvoTransportFrameCodec::computeCRC16(decoded.data(), totalSize - 2);
      if (received != expected) {
        if (verbose) {
          turret_link::linkLog(kCodecLogger, turret_link::LogLevel::Info,
                               "[RX] CRC mismatch: got=0x%04X expected=0x%04X",
                               static_cast<unsigned>(received), static_cast<unsigned>(expected));
        }
        return ParseStatus::Invalid;
      }
      KalvoDecodedFrame frame;
      frame.variant = p.variant;
      frame.flag = decoded[p.headerSize - 1];
      // The payload takes over the decoded bytes (no second buffer for a 64 KiB frame).
      decoded.resize(totalSize - 2);
      decoded.erase(decoded.begin(), decoded.begin() + static_cast<std::ptrdiff_t>(p.headerSize));
      frame.payload = std::move(decoded);
      decoded = std::vector<uint8_t>();
      out = std::move(frame);
      // The return skips the loop's own increment, and parse starts its next search at p.raw.
      ++p.raw;
      return ParseStatus::Complete;
    }
  }
  scanned += p.raw - from;
  return ParseStatus::NeedMoreData;
}

// First start byte at or after `from`, or kNotFound. Scans a word at a time: the buffer is mostly
// payload bytes, and the start byte is rare inside frames by construction.
constexpr size_t kNotFound = static_cast<size_t>(-1);

size_t findStartByte(const std::vector<uint8_t>& buffer, size_t from) {
  const uint8_t* data = buffer.data();
  const size_t size = buffer.size();
  size_t i = from;
  for (; i + 4 <= size; i += 4) {
    uint32_t word;
    std::memcpy(&word, data + i, sizeof(word));
    // A byte equal to 0xAA becomes zero here. The test below only tells that the word holds a
    // match; the byte loop then finds which one, so the byte order of the machine does not matter.
    const uint32_t x = word ^ 0xAAAAAAAAu;
    // Non-zero when one of the four bytes is zero in x, i.e. equals 0xAA in the word.
    if (((x - 0x01010101u) & ~x & 0x80808080u) != 0) {
      break;
    }
  }
  for (; i < size; ++i) {
    if (data[i] == KalvoTransportFrameCodec::kStartByteStandard) {
      return i;
    }
  }
  return kNotFound;
}

// Carries on from a given register value, so a message may be fed in pieces: buildFrame passes
// header and payload in two calls.
uint16_t crcUpdate(uint16_t crc, const uint8_t* data, size_t count) {
  size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    // The 16-bit register overlaps only the first two of the four bytes, so the last two are
    // looked up as they are. The first byte has three more after it, hence slice 3.
    crc = static_cast<uint16_t>(kCrcSlices[3][((crc >> 8) ^ data[i]) & 0xFF] ^
                                kCrcSlices[2][(crc ^ data[i + 1]) & 0xFF] ^
                                kCrcSlices[1][data[i + 2]] ^ kCrcSlices[0][data[i + 3]]);
  }
  for (; i < count; ++i) {
    crc = static_cast<uint16_t>((crc << 8) ^ kCrcTable[((crc >> 8) ^ data[i]) & 0xFF]);
  }
  return crc;
}

}  // namespace

uint16_t KalvoTransportFrameCodec::computeCRC16(const uint8_t* data, size_t count) {
  return crcUpdate(0, data, count);
}

void KalvoTransportFrameCodec::stuffByte(uint8_t byte, std::vector<uint8_t>& out) {
  if (byte == kStartByteStandard) {
    out.push_back(kStuffByte);
    out.push_back(0x00);
  } else if (byte == kStuffByte) {
    out.push_back(kStuffByte);
    out.push_back(kStuffByte);
  } else {
    out.push_back(byte);
  }
}

// Returns an empty vector when the payload is empty or over the limit of its variant. Payload 10
// 20 sent as Standard with advertiseExtended gives AA 03 01 10 20 and two CRC bytes, before
// stuffing.
std::vector<uint8_t> KalvoTransportFrameCodec::buildFrame(KalvoFrameVariant variant,
                                                          const std::vector<uint8_t>& payload,
                                                          bool advertiseExtended) {
  const bool standard = variant == KalvoFrameVariant::Standard;
  if (payload.empty() || payload.size() > (standard ? kMaxStandardPayload : kMaxExtendedPayload)) {
    return {};
  }
  // An extended frame carries flag 0 whatever advertiseExtended says.
  const uint8_t flag = (standard && advertiseExtended) ? 0x01 : 0x00;
  const size_t length = payload.size() + 1;
  uint8_t header[4];
  size_t headerSize;
  if (standard) {
    header[0] = static_cast<uint8_t>(length);
    header[1] = flag;
    headerSize = 2;
  } else {
    // A 300-byte payload has length 301 (0x012D) and the header 00 2D 01 00.
    header[0] = 0x00;
    header[1] = static_cast<uint8_t>(length & 0xFF);
    header[2] = static_cast<uint8_t>(length >> 8);
    header[3] = flag;
    headerSize = 4;
  }
  uint16_t crc = crcUpdate(0, header, headerSize);
  crc = crcUpdate(crc, payload.data(), payload.size());

  std::vector<uint8_t> out;
  // Worst case every byte is stuffed.
  out.reserve(1 + 2 * (headerSize + payload.size() + 2));
  out.push_back(kStartByteStandard);
  for (size_t i = 0; i < headerSize; ++i) {
    stuffByte(header[i], out);
  }
  for (uint8_t b : payload) {
    stuffByte(b, out);
  }
  stuffByte(static_cast<uint8_t>(crc & 0xFF), out);
  stuffByte(static_cast<uint8_t>(crc >> 8), out);
  return out;
}

// One-shot form: an unfinished frame stays in buffer from its start byte on, but the decoding
// state goes with the local receiver, so the next call decodes that frame again from its
// beginning.
std::vector<KalvoDecodedFrame> KalvoTransportFrameCodec::parseFramesFromBuffer(
    std::vector<uint8_t>& buffer, bool verbose) {
  KalvoFrameReceiver receiver;
  receiver.buffer().swap(buffer);
  std::vector<KalvoDecodedFrame> frames = receiver.parse(verbose);
  receiver.buffer().swap(buffer);
  return frames;
}

KalvoFrameReceiver::KalvoFrameReceiver() : pending_(std::make_unique<Pending>()) {}
KalvoFrameReceiver::~KalvoFrameReceiver() = default;
// A moved-from receiver no longer owns a Pending; assign another receiver to it before calling
// clear, restartScan or parse.
KalvoFrameReceiver::KalvoFrameReceiver(KalvoFrameReceiver&&) noexcept = default;
KalvoFrameReceiver& KalvoFrameReceiver::operator=(KalvoFrameReceiver&&) noexcept = default;

std::vector<KalvoDecodedFrame> KalvoFrameReceiver::push(const uint8_t* data, size_t size,
                                                        bool verbose) {
  buffer_.insert(buffer_.end(), data, data + size);
  return parse(verbose);
}

void KalvoFrameReceiver::clear() {
  buffer_.clear();
  pending_->active = false;
  pending_->decoded = std::vector<uint8_t>();
}

// Needed after bytes are removed from the front of buffer(), since start and raw would then point
// at the wrong bytes. The next parse searches what is left from index 0.
void KalvoFrameReceiver::restartScan() {
  pending_->active = false;
}

// On return the buffer is either empty or begins with the start byte of an unfinished frame whose
// bytes so far have been read. A later call resumes that frame without searching.
std::vector<KalvoDecodedFrame> KalvoFrameReceiver::parse(bool verbose) {
  std::vector<KalvoDecodedFrame> frames;
  Pending& p = *pending_;
  // Consumed bytes are removed once at the end rather than after every frame, so a buffer
  // holding many frames is parsed in linear time.
  size_t search = 0;
  while (true) {
    if (!p.active) {
      const size_t start = findStartByte(buffer_, search);
      if (start == kNotFound) {
        buffer_.clear();
        break;
      }
      p.begin(start);
    }
    std::optional<KalvoDecodedFrame> frame;
    const ParseStatus status = continueFrame(buffer_, p, verbose, frame, scanned_);
    if (status == ParseStatus::NeedMoreData) {
      // Drops what lies before the unfinished frame and shifts its indexes by the same amount:
      // start 5 and raw 12 become 0 and 7.
      buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(p.start));
      p.raw -= p.start;
      p.start = 0;
      break;
    }
    p.active = false;
    if (status == ParseStatus::Invalid) {
      // Skips the start byte alone, because a real frame may begin among the bytes just read.
      search = p.start + 1;
      continue;
    }
    frames.push_back(std::move(*frame));
    search = p.raw;
  }
  return frames;
}
