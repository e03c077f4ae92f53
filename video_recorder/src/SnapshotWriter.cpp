#include "video_recorder/SnapshotWriter.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "SwCrypto.h"
#include "SwJsonValue.h"

namespace video_recorder::snapshot {

namespace {

constexpr size_t kMaxSegmentPayload = 65533;  // 65535 minus the two length bytes
constexpr size_t kMaxChunkPayload = 60000;
constexpr int kMaxChunkCountRounds = 32;

// The XMP basic namespace followed by one NUL byte, as the XMP specification prescribes for the
// APP1 identifier.
const std::string kXmpIdentifier("http://ns.adobe.com/xap/1.0/\0", 29);
constexpr const char* kXmpBasicNamespace = "http://ns.adobe.com/xap/1.0/";
constexpr const char* kRdfNamespace = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
constexpr const char* kDublinCoreNamespace = "http://purl.org/dc/elements/1.1/";
constexpr const char* kStoredInChunks = "[stored in Ormiscope metadata JSON comment chunks]";

// 16-byte universal key of the MISB ST 0601 UAS Datalink Local Set.
constexpr uint8_t kUasLocalSetKey[16] = {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x0B, 0x01, 0x01,
                                         0x0E, 0x01, 0x03, 0x01, 0x01, 0x00, 0x00, 0x00};

std::string xmlEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "&quot;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&apos;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
        break;
    }
  }
  return out;
}

bool isJsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string trimmed(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && isJsonSpace(text[begin])) ++begin;
  while (end > begin && isJsonSpace(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// Integrity facts of the raw packet, computed by the MISB ST 0601 running sum.
std::string losslessJson(const std::vector<uint8_t>& packet) {
  const bool present = packet.size() >= 2;
  uint32_t calculated = 0;
  uint32_t stored = 0;
  if (present) {
    for (size_t i = 0; i + 2 < packet.size(); ++i) {
      calculated += (i % 2 == 0) ? uint32_t{packet[i]} << 8 : uint32_t{packet[i]};
    }
    calculated &= 0xFFFF;
    stored = (uint32_t{packet[packet.size() - 2]} << 8) | packet[packet.size() - 1];
  }
  const bool checksumOk = present && calculated == stored;
  const bool outerKey =
      packet.size() >= 16 &&
      std::equal(std::begin(kUasLocalSetKey), std::end(kUasLocalSetKey), packet.begin());
  std::string out = "{\"checksumCalculated\":" + std::to_string(calculated);
  out += ",\"checksumOk\":";
  out += checksumOk ? "true" : "false";
  out += ",\"checksumPresent\":";
  out += present ? "true" : "false";
  out += ",\"checksumStored\":" + std::to_string(stored);
  out += ",\"hasOuterUasUl\":";
  out += outerKey ? "true" : "false";
  out += ",\"ok\":";
  out += checksumOk ? "true" : "false";
  out += '}';
  return out;
}

std::string klvObject(const std::string& stanagJson, const std::vector<uint8_t>& packet) {
  const std::string lossless = losslessJson(packet);
  const std::string text = trimmed(stanagJson.empty() ? std::string("{}") : stanagJson);
  if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    std::string out = text.substr(0, text.size() - 1);
    // An object with nothing but white space inside is an empty object: no comma before the
    // added member, which would make the text unreadable.
    if (!trimmed(out.substr(1)).empty()) out += ',';
    out += "\"_lossless\":" + lossless + "}";
    return out;
  }
  return "{\"decodeError\":\"stanag payload is not a JSON object\",\"rawPayload\":\"" +
         SwJsonValue::escapeString(text) + "\",\"_lossless\":" + lossless + "}";
}

std::string makeMetadataJson(const SnapshotMetadata& md) {
  std::string out;
  out.reserve(512 + md.stanagJson.size() + md.klvPacket.size() * 4 / 3);
  out += "{\"cameraId\":\"" + SwJsonValue::escapeString(md.cameraId) + "\"";
  out += ",\"cameraName\":\"" + SwJsonValue::escapeString(md.cameraName) + "\"";
  out += ",\"createdAt\":\"" + SwJsonValue::escapeString(md.createdAt) + "\"";
  out += ",\"framePtsMs\":\"" + std::to_string(md.framePtsMs) + "\"";
  out += ",\"imageFormat\":\"jpeg\"";
  out += ",\"imagePath\":\"" + SwJsonValue::escapeString(md.imagePath) + "\"";
  out += ",\"klv\":{\"ST0601\":" + klvObject(md.stanagJson, md.klvPacket) + "}";
  out += ",\"klvPtsMs\":\"" + std::to_string(md.klvPtsMs) + "\"";
  out += ",\"packetBytes\":" + std::to_string(md.klvPacket.size());
  out += ",\"ptsDeltaMs\":\"" + std::to_string(md.ptsDeltaMs) + "\"";
  out += ",\"rawKlvBase64\":\"" + SwCrypto::base64Encode(md.klvPacket) + "\"";
  out += ",\"type\":\"snapshot_metadata\"}";
  return out;
}

std::string makeXmpPacket(const SnapshotMetadata& md) {
  const std::string created = xmlEscape(md.createdAt);
  const std::string description =
      "Ormiscope snapshot metadata; camera=" + md.cameraName + "; cameraId=" + md.cameraId +
      "; klvBytes=" + std::to_string(md.klvPacket.size()) +
      "; framePtsMs=" + std::to_string(md.framePtsMs) +
      "; klvPtsMs=" + std::to_string(md.klvPtsMs) + "; ptsDeltaMs=" + std::to_string(md.ptsDeltaMs);
  const std::string six(6, ' ');
  std::string x;
  x += "<?xpacket begin=\"\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n";
  x += "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n";
  x += std::string("  <rdf:RDF xmlns:rdf=\"") + kRdfNamespace + "\">\n";
  x += std::string("    <rdf:Description rdf:about=\"\" xmlns:XMP-gimbal=\"") +
       kGimbalXmpNamespace + "\" xmlns:dc=\"" + kDublinCoreNamespace + "\" xmlns:xmp=\"" +
       kXmpBasicNamespace + "\">\n";
  x += six + "<xmp:CreatorTool>Ormiscope</xmp:CreatorTool>\n";
  x += six + "<xmp:CreateDate>" + created + "</xmp:CreateDate>\n";
  x += six + "<xmp:MetadataDate>" + created + "</xmp:MetadataDate>\n";
  x += six + "<dc:description>\n";
  x += "        <rdf:Alt>\n";
  x += "          <rdf:li xml:lang=\"x-default\">" + xmlEscape(description) + "</rdf:li>\n";
  x += "        </rdf:Alt>\n";
  x += six + "</dc:description>\n";
  x += six + "<XMP-gimbal:cameraId>" + xmlEscape(md.cameraId) + "</XMP-gimbal:cameraId>\n";
  x += six + "<XMP-gimbal:cameraName>" + xmlEscape(md.cameraName) + "</XMP-gimbal:cameraName>\n";
  x += six + "<XMP-gimbal:createdAt>" + created + "</XMP-gimbal:createdAt>\n";
  x += six + "<XMP-gimbal:framePtsMs>" + std::to_string(md.framePtsMs) +
       "</XMP-gimbal:framePtsMs>\n";
  x += six + "<XMP-gimbal:imageFormat>jpeg</XMP-gimbal:imageFormat>\n";
  x += six + "<XMP-gimbal:imagePath>" + xmlEscape(md.imagePath) + "</XMP-gimbal:imagePath>\n";
  x += six + "<XMP-gimbal:klv>" + kStoredInChunks + "</XMP-gimbal:klv>\n";
  x += six + "<XMP-gimbal:klvPtsMs>" + std::to_string(md.klvPtsMs) + "</XMP-gimbal:klvPtsMs>\n";
  x += six + "<XMP-gimbal:packetBytes>" + std::to_string(md.klvPacket.size()) +
       "</XMP-gimbal:packetBytes>\n";
  x += six + "<XMP-gimbal:ptsDeltaMs>" + std::to_string(md.ptsDeltaMs) +
       "</XMP-gimbal:ptsDeltaMs>\n";
  x += six + "<XMP-gimbal:rawKlvBase64>" + kStoredInChunks + "</XMP-gimbal:rawKlvBase64>\n";
  x += six + "<XMP-gimbal:type>snapshot_metadata</XMP-gimbal:type>\n";
  x += "    </rdf:Description>\n";
  x += "  </rdf:RDF>\n";
  x += "</x:xmpmeta>\n";
  x += "<?xpacket end=\"w\"?>\n";
  return x;
}

std::string chunkHeader(size_t index, size_t count) {
  return std::string(kChunkHeader) + std::to_string(index) + "/" + std::to_string(count) + ": ";
}

// The JSON text cut into comment payloads of at most 60000 bytes, headers included.
std::vector<std::string> chunkPayloads(const std::string& json) {
  size_t count = 1;
  for (int round = 0; round < kMaxChunkCountRounds; ++round) {
    const size_t header = chunkHeader(count, count).size();
    const size_t capacity = header >= kMaxChunkPayload ? 1 : kMaxChunkPayload - header;
    const size_t needed = std::max<size_t>(1, (json.size() + capacity - 1) / capacity);
    if (needed == count) break;
    count = needed;
  }
  std::vector<std::string> chunks;
  chunks.reserve(count);
  size_t offset = 0;
  for (size_t i = 1; i <= count; ++i) {
    std::string payload = chunkHeader(i, count);
    const size_t room = payload.size() >= kMaxChunkPayload ? 0 : kMaxChunkPayload - payload.size();
    const size_t take = std::min(json.size() - offset, room);
    payload.append(json, offset, take);
    offset += take;
    chunks.push_back(std::move(payload));
  }
  return chunks;
}

void appendSegment(std::vector<uint8_t>& out, uint8_t marker, const std::string& payload) {
  if (payload.size() > kMaxSegmentPayload) return;
  const size_t length = payload.size() + 2;
  out.push_back(0xFF);
  out.push_back(marker);
  out.push_back(static_cast<uint8_t>(length >> 8));
  out.push_back(static_cast<uint8_t>(length & 0xFF));
  out.insert(out.end(), payload.begin(), payload.end());
}

bool isStandaloneMarker(uint8_t m) {
  return m == 0xD9 || m == 0xDA || (m >= 0xD0 && m <= 0xD7) || m == 0x01;
}

uint32_t be16(const std::vector<uint8_t>& b, size_t at) {
  return (uint32_t{b[at]} << 8) | b[at + 1];
}

// Sets the JFIF header's density to 96 dots per inch.
void patchJfifDensity(std::vector<uint8_t>& b) {
  if (b.size() < 20 || b[0] != 0xFF || b[1] != 0xD8) return;
  size_t p = 2;
  while (p < b.size() && b[p] == 0xFF) {
    size_t q = p;
    while (q < b.size() && b[q] == 0xFF) ++q;
    if (q >= b.size()) return;
    const uint8_t m = b[q];
    const size_t f = q - 1;
    if (isStandaloneMarker(m) || b.size() - f < 4) return;
    const uint32_t length = be16(b, f + 2);
    if (length <= 15) return;
    const size_t end = f + 2 + length;
    if (end > b.size()) return;
    static const uint8_t kJfif[5] = {0x4A, 0x46, 0x49, 0x46, 0x00};
    if (m == 0xE0 && b.size() > f + 15 && std::equal(kJfif, kJfif + 5, b.begin() + f + 4)) {
      b[f + 11] = 1;  // dots per inch
      b[f + 12] = 0;
      b[f + 13] = 96;
      b[f + 14] = 0;
      b[f + 15] = 96;
      return;
    }
    if (b.size() - end < 18) return;
    p = end;
  }
}

// Where the new segments go: after SOI and the APP0 segments that follow it. False when the
// data does not begin like a JPEG.
bool insertionOffset(const std::vector<uint8_t>& b, size_t& offset) {
  if (b.size() < 4 || b[0] != 0xFF || b[1] != 0xD8) return false;
  size_t p = 2;
  for (;;) {
    if (b.size() - p < 4 || b[p] != 0xFF) {
      offset = p;
      return true;
    }
    size_t q = p;
    while (q < b.size() && b[q] == 0xFF) ++q;
    if (q >= b.size()) {
      offset = b.size();
      return true;
    }
    const uint8_t m = b[q];
    const size_t f = q - 1;
    if (isStandaloneMarker(m)) {
      offset = f;
      return true;
    }
    if (b.size() - f < 4) {
      offset = f + 2;
      return true;
    }
    const uint32_t length = be16(b, f + 2);
    if (length < 2 || f + 2 + length > b.size()) {
      offset = f + 2;
      return true;
    }
    if (m != 0xE0) {
      offset = p;
      return true;
    }
    p = f + 2 + length;
  }
}

SnapshotWriteResult failure(std::string text) {
  return {false, std::move(text)};
}

// Steps that do not depend on the file name: encoding and the density patch.
SnapshotWriteResult encodeJpeg(const cv::Mat& image, int32_t quality, std::vector<uint8_t>& jpeg) {
  if (image.empty()) return failure("Image snapshot vide");
  const int q = std::clamp(quality, 1, 100);
  bool encoded = false;
  try {
    encoded = cv::imencode(".jpg", image, jpeg, {cv::IMWRITE_JPEG_QUALITY, q});
  } catch (const cv::Exception&) {
    encoded = false;
  }
  if (!encoded || jpeg.empty()) return failure("Encodage JPEG impossible");
  patchJfifDensity(jpeg);
  return {true, {}};
}

SnapshotWriteResult assemble(const std::vector<uint8_t>& jpeg, const SnapshotMetadata& metadata,
                             std::vector<uint8_t>& file) {
  const std::string xmp = kXmpIdentifier + makeXmpPacket(metadata);
  if (xmp.size() + 2 > 65535) return failure("Bloc XMP trop grand pour JPEG APP1");
  const std::string json = makeMetadataJson(metadata);
  const std::vector<std::string> chunks = chunkPayloads(json);
  size_t at = 0;
  if (!insertionOffset(jpeg, at)) return failure("JPEG encode invalide");
  file.clear();
  file.reserve(xmp.size() + json.size() + jpeg.size() + 128 + chunks.size() * 64);
  file.insert(file.end(), jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(at));
  appendSegment(file, 0xE1, xmp);
  for (const std::string& chunk : chunks) appendSegment(file, 0xFE, chunk);
  file.insert(file.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(at), jpeg.end());
  return {true, {}};
}

bool nameTaken(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Moves the finished temporary file to `path` unless something already has that name.
int moveIntoPlace(const std::string& temporary, const std::string& path) {
  if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
    return 0;
  }
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // File systems without the exclusive rename: a hard link is exclusive too.
  if (::link(temporary.c_str(), path.c_str()) != 0) return errno;
  ::unlink(temporary.c_str());
  return 0;
}

// Writes `bytes` to `path` through a synced temporary file in the same folder. `taken` is set
// when the name exists already.
SnapshotWriteResult commitFile(const std::string& path, const std::vector<uint8_t>& bytes,
                               bool& taken) {
  taken = nameTaken(path);
  if (taken) return failure("Impossible d'ouvrir " + path);
  const std::filesystem::path target(path);
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  std::string temporary = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return failure("Impossible d'ouvrir " + path);
  ::fchmod(fd, 0644);
  bool written = true;
  size_t done = 0;
  while (written && done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      written = false;
    } else {
      done += static_cast<size_t>(n);
    }
  }
  written = written && ::fsync(fd) == 0;
  written = ::close(fd) == 0 && written;
  if (!written) {
    ::unlink(temporary.c_str());
    return failure("Impossible d'ecrire " + path);
  }
  const int error = moveIntoPlace(temporary, path);
  if (error != 0) {
    ::unlink(temporary.c_str());
    taken = error == EEXIST;
    return failure("Impossible d'ouvrir " + path);
  }
  return {true, {}};
}

}  // namespace

SnapshotWriteResult writeJpegWithMetadata(const std::string& path, const cv::Mat& image,
                                          const SnapshotMetadata& metadata, int32_t quality) {
  std::vector<uint8_t> jpeg;
  SnapshotWriteResult result = encodeJpeg(image, quality, jpeg);
  if (!result.ok) return result;
  std::vector<uint8_t> file;
  result = assemble(jpeg, metadata, file);
  if (!result.ok) return result;
  bool taken = false;
  return commitFile(path, file, taken);
}

SnapshotWriteResult writeSnapshot(const std::string& base, time::TimePoint time,
                                  const cv::Mat& image, SnapshotMetadata metadata, int32_t quality,
                                  std::string* path) {
  std::vector<uint8_t> jpeg;
  SnapshotWriteResult result = encodeJpeg(image, quality, jpeg);
  if (!result.ok) return result;
  std::vector<uint8_t> file;
  for (int attempt = 0; attempt < time::kMaxSnapshotNameAttempts; ++attempt) {
    const std::string candidate = time::makeSnapshotPath(base, time, attempt);
    if (nameTaken(candidate)) {
      result = failure("Impossible d'ouvrir " + candidate);
      continue;
    }
    metadata.imagePath = candidate;
    result = assemble(jpeg, metadata, file);
    if (!result.ok) return result;
    bool taken = false;
    result = commitFile(candidate, file, taken);
    if (result.ok && path != nullptr) *path = candidate;
    if (!taken) return result;
  }
  return result;
}

}  // namespace video_recorder::snapshot
