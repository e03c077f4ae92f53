/*
 * Reads the pixel size an image declares from its first bytes, without decoding it.
 * readImageHeader picks a reader by the leading signature, and the reader returns through sized,
 * which refuses zero or oversized dimensions, or through failed, which carries a reason.
 * imageSizeRefusal then turns that result and the caller's limits into a message, where an empty
 * string means the picture may be decoded. The functions share no state, and the readers count on
 * the signature having been matched before they run.
 */
#include "media_backend/ImageHeader.hpp"

#include <cctype>
#include <cstdlib>

namespace media_backend {

namespace {

// The byte readers check no bounds, so a caller must know that the last byte read exists. Going
// through uint8_t keeps a signed char from extending its sign: bytes 01 F4 give 500.
uint32_t be16(std::string_view b, size_t at) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(b[at])) << 8) |
         static_cast<uint8_t>(b[at + 1]);
}
uint32_t be32(std::string_view b, size_t at) {
  return (be16(b, at) << 16) | be16(b, at + 2);
}
uint32_t le16(std::string_view b, size_t at) {
  return static_cast<uint8_t>(b[at]) |
         (static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8);
}
uint32_t le24(std::string_view b, size_t at) {
  return le16(b, at) | (static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 16);
}
uint32_t le32(std::string_view b, size_t at) {
  return le16(b, at) | (le16(b, at + 2) << 16);
}
uint64_t le64(std::string_view b, size_t at) {
  return le32(b, at) | (static_cast<uint64_t>(le32(b, at + 4)) << 32);
}

// substr clamps the length, so input shorter than the prefix compares unequal instead of failing.
bool startsWith(std::string_view bytes, std::string_view prefix) {
  return bytes.substr(0, prefix.size()) == prefix;
}

// Takes 64-bit sizes so that a TIFF LONG8 value above 32 bits is refused here rather than cut down
// to a plausible small number.
ImageHeader sized(const char* kind, uint64_t width, uint64_t height) {
  ImageHeader h;
  h.kind = kind;
  if (width == 0 || height == 0 || width > UINT32_MAX || height > UINT32_MAX) {
    h.error = "the " + h.kind + " header declares no usable size";
    return h;
  }
  h.ok = true;
  h.width = static_cast<uint32_t>(width);
  h.height = static_cast<uint32_t>(height);
  return h;
}

ImageHeader failed(const char* kind, const std::string& why) {
  ImageHeader h;
  h.kind = kind;
  h.error = why;
  return h;
}

ImageHeader readPng(std::string_view b) {
  // Signature, then the IHDR chunk first: length 13, "IHDR", width, height.
  if (b.size() < 24 || b.substr(12, 4) != "IHDR") return failed("PNG", "no PNG header chunk");
  // The IHDR data start at byte 16, after the 8-byte signature, the 4-byte length and the 4-byte
  // type, so the 24 bytes checked above end with the height.
  return sized("PNG", be32(b, 16), be32(b, 20));
}

// Walks the segments from the one after the two-byte start marker, skipping each by its declared
// length until a frame header turns up.
ImageHeader readJpeg(std::string_view b) {
  size_t at = 2;
  while (at + 4 <= b.size()) {
    if (static_cast<uint8_t>(b[at]) != 0xFF) return failed("JPEG", "broken JPEG marker");
    const uint8_t marker = static_cast<uint8_t>(b[at + 1]);
    if (marker == 0xFF) {  // fill byte
      // Moves one byte only, because the second FF may itself begin the real marker.
      ++at;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // no length
      at += 2;
      continue;
    }
    if (marker == 0xD9 || marker == 0xDA) break;  // image end or scan before any frame
    const uint32_t length = be16(b, at + 2);
    // The length counts its own two bytes, so 0 and 1 are impossible.
    if (length < 2) return failed("JPEG", "broken JPEG segment");
    // Start of frame: every SOFn but DHT (C4), JPG (C8) and DAC (CC).
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      if (at + 9 > b.size()) break;
      // After marker and length comes one byte of sample precision, then height at +5 and width at
      // +7: height is stored first.
      return sized("JPEG", be16(b, at + 7), be16(b, at + 5));
    }
    // The 2 is for the marker, which the length leaves out: a segment at 2 with length 16 puts the
    // next marker at 20. A length past the end of the data ends the loop.
    at += 2 + length;
  }
  return failed("JPEG", "no JPEG frame header");
}

ImageHeader readBmp(std::string_view b) {
  if (b.size() < 26) return failed("BMP", "short BMP header");
  // The info header follows the 14-byte file header and begins with its own size, which tells the
  // two layouts apart.
  const uint32_t infoSize = le32(b, 14);
  if (infoSize == 12) return sized("BMP", le16(b, 18), le16(b, 20));  // OS/2 core header
  // Height is negative for top-down pictures.
  const int64_t width = static_cast<int32_t>(le32(b, 18));
  // Widened to 64 bits before llabs, so that even the lowest 32-bit value has a positive
  // counterpart.
  const int64_t height = static_cast<int32_t>(le32(b, 22));
  if (width <= 0) return failed("BMP", "the BMP header declares no usable size");
  return sized("BMP", static_cast<uint64_t>(width), static_cast<uint64_t>(std::llabs(height)));
}

ImageHeader readWebp(std::string_view b) {
  if (b.size() < 30) return failed("WebP", "short WebP header");
  const std::string_view chunk = b.substr(12, 4);
  if (chunk == "VP8 ") {
    // Key frame header: 3 bytes of frame tag, start code 9D 01 2A, then 14-bit sizes.
    if (b.substr(23, 3) != "\x9D\x01\x2A") return failed("WebP", "broken VP8 frame header");
    // Only the low 14 bits are the size; the top two hold a scaling hint.
    return sized("WebP", le16(b, 26) & 0x3FFF, le16(b, 28) & 0x3FFF);
  }
  if (chunk == "VP8L") {
    if (static_cast<uint8_t>(b[20]) != 0x2F) return failed("WebP", "broken VP8L header");
    const uint32_t bits = le32(b, 21);
    // Both sizes are stored minus one, in 14 bits each: 640 x 480 is packed as 639 | (479 << 14).
    return sized("WebP", (bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1);
  }
  // The canvas sizes are 24-bit values minus one; the height's last byte is byte 29, hence the
  // 30-byte minimum above.
  if (chunk == "VP8X") return sized("WebP", le24(b, 24) + 1, le24(b, 27) + 1);
  return failed("WebP", "unknown WebP chunk");
}

// The first image of a TIFF file (the one decoders read): its ImageWidth and ImageLength tags.
ImageHeader readTiff(std::string_view b) {
  const bool little = b[0] == 'I';
  auto u16 = [&](size_t at) { return little ? le16(b, at) : be16(b, at); };
  auto u32 = [&](size_t at) { return little ? le32(b, at) : be32(b, at); };
  auto u64 = [&](size_t at) {
    return little ? le64(b, at) : (static_cast<uint64_t>(be32(b, at)) << 32) | be32(b, at + 4);
  };
  // 43 marks BigTIFF, with 64-bit offsets and larger directory entries; the classic layout has 42
  // here.
  const bool big = u16(2) == 43;
  uint64_t ifd = 0;
  if (big) {
    if (b.size() < 16) return failed("TIFF", "short TIFF header");
    ifd = u64(8);
  } else {
    if (b.size() < 8) return failed("TIFF", "short TIFF header");
    ifd = u32(4);
  }
  const size_t countSize = big ? 8 : 2, entrySize = big ? 20 : 12;
  if (ifd + countSize > b.size()) return failed("TIFF", "TIFF directory outside the file");
  const uint64_t count = big ? u64(ifd) : u16(ifd);
  // Dividing the space left avoids multiplying a file-supplied 64-bit count, which could wrap.
  // With 50 bytes left, a classic directory may have at most 4 entries of 12 bytes.
  if (count > (b.size() - ifd - countSize) / entrySize) {
    return failed("TIFF", "TIFF directory outside the file");
  }
  uint64_t width = 0, height = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const size_t entry = ifd + countSize + i * entrySize;
    const uint32_t tag = u16(entry), type = u16(entry + 2);
    const size_t value = entry + (big ? 12 : 8);
    uint64_t v = 0;
    if (type == 3) {
      // A short value sits at the start of its field in either byte order; read as 32 bits in a
      // big-endian file, 640 would become 640 * 65536.
      v = u16(value);  // SHORT
    } else if (type == 4) {
      v = u32(value);  // LONG
    } else if (type == 16 && big) {
      v = u64(value);  // LONG8
    } else {
      // A size tag of another type is passed over, so its dimension stays 0 and sized refuses the
      // file.
      continue;
    }
    if (tag == 256) width = v;
    if (tag == 257) height = v;
  }
  return sized("TIFF", width, height);
}

// Netpbm (P1..P6): the magic, then width and height in decimal, blanks and comments between.
ImageHeader readPnm(std::string_view b) {
  size_t at = 2;
  uint64_t size[2] = {0, 0};
  for (uint64_t& v : size) {
    for (;;) {
      while (at < b.size() && std::isspace(static_cast<unsigned char>(b[at]))) ++at;
      if (at < b.size() && b[at] == '#') {
        while (at < b.size() && b[at] != '\n') ++at;
        continue;
      }
      break;
    }
    const size_t start = at;
    // Ten digits cannot overflow v. An eleventh stops the loop and then fails the blank test
    // below, while a ten-digit value above UINT32_MAX is left for sized to refuse.
    while (at < b.size() && std::isdigit(static_cast<unsigned char>(b[at])) && at - start < 10) {
      v = v * 10 + static_cast<uint64_t>(b[at] - '0');
      ++at;
    }
    // A blank must follow each number, so data that end right after the height are refused as
    // well.
    if (at == start || at >= b.size() || !std::isspace(static_cast<unsigned char>(b[at]))) {
      return failed("PNM", "broken PNM header");
    }
  }
  return sized("PNM", size[0], size[1]);
}

}  // namespace

ImageHeader readImageHeader(std::string_view bytes) {
  using namespace std::string_view_literals;
  if (startsWith(bytes, "\x89PNG\r\n\x1A\n")) return readPng(bytes);
  if (startsWith(bytes, "\xFF\xD8\xFF")) return readJpeg(bytes);
  if (startsWith(bytes, "BM")) return readBmp(bytes);
  // RIFF is a container for other formats too, such as WAV, so the form type at byte 8 decides.
  if (startsWith(bytes, "RIFF") && bytes.size() >= 12 && bytes.substr(8, 4) == "WEBP") {
    return readWebp(bytes);
  }
  // The sv suffix keeps the NUL inside the prefix; as a plain C string "MM\0*" would shrink to
  // "MM" and match far too much.
  if (startsWith(bytes, "II*\0"sv) || startsWith(bytes, "MM\0*"sv) ||
      startsWith(bytes, "II+\0"sv) || startsWith(bytes, "MM\0+"sv)) {
    return readTiff(bytes);
  }
  if (bytes.size() >= 3 && bytes[0] == 'P' && bytes[1] >= '1' && bytes[1] <= '6' &&
      std::isspace(static_cast<unsigned char>(bytes[2]))) {
    return readPnm(bytes);
  }
  return failed("", "not a PNG, JPEG, BMP, WebP, TIFF or PNM image");
}

std::string imageSizeRefusal(const ImageHeader& header, uint64_t maxPixels, uint32_t maxSide) {
  if (!header.ok) return header.error;
  // Widened before multiplying: 70000 x 70000 is 4,900,000,000, which does not fit in 32 bits.
  const uint64_t pixels = static_cast<uint64_t>(header.width) * header.height;
  // The limits are inclusive: a side equal to maxSide passes.
  if (header.width > maxSide || header.height > maxSide || pixels > maxPixels) {
    return "the " + header.kind + " image declares " + std::to_string(header.width) + " x " +
           std::to_string(header.height) + " pixels, more than the limit of " +
           std::to_string(maxPixels) + " pixels and " + std::to_string(maxSide) + " on a side";
  }
  return {};
}

}  // namespace media_backend
