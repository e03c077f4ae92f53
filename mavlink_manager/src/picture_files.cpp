#include "mavlink_manager/picture_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>

#include "SwJsonDocument.h"
#include "SwJsonObject.h"
#include "SwJsonValue.h"
#include "mavlink_manager/camera_component.hpp"

namespace mavlink_manager {

namespace {
// The recorder's comment segments: "<header>i/N: " then a piece of the metadata JSON.
constexpr const char* kChunkHeader = "Ormiscope metadata JSON chunk ";
// The metadata sits before the picture data; nothing past this offset is read.
constexpr size_t kMaxHeaderBytes = 8u << 20;

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool readAt(int fd, size_t offset, size_t size, std::string& out) {
  out.resize(size);
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, out.data() + got, size - got, static_cast<off_t>(offset + got));
    if (n <= 0) {
      return false;
    }
    got += static_cast<size_t>(n);
  }
  return true;
}

// Walks the JPEG's segments up to the start of scan, reading only the comment segments, and
// joins the metadata chunks in order. Empty when the file is no JPEG or a chunk is missing.
std::string metadataJson(int fd) {
  std::string bytes;
  if (!readAt(fd, 0, 2, bytes) || static_cast<uint8_t>(bytes[0]) != 0xFF ||
      static_cast<uint8_t>(bytes[1]) != 0xD8) {
    return {};
  }
  std::map<size_t, std::string> chunks;
  size_t total = 0;
  size_t p = 2;
  size_t commentBytes = 0;
  while (p < kMaxHeaderBytes && readAt(fd, p, 4, bytes) && static_cast<uint8_t>(bytes[0]) == 0xFF) {
    const auto marker = static_cast<uint8_t>(bytes[1]);
    if (marker == 0xDA || marker == 0xD9) {
      break;
    }
    const size_t length =
        (size_t{static_cast<uint8_t>(bytes[2])} << 8) | static_cast<uint8_t>(bytes[3]);
    if (length < 2) {
      break;
    }
    if (marker == 0xFE) {
      commentBytes += length;
      std::string payload;
      if (commentBytes > kMaxHeaderBytes || !readAt(fd, p + 4, length - 2, payload)) {
        break;
      }
      const size_t h = std::strlen(kChunkHeader);
      unsigned long index = 0;
      unsigned long count = 0;
      int used = 0;
      if (payload.compare(0, h, kChunkHeader) == 0 &&
          std::sscanf(payload.c_str() + h, "%lu/%lu:%n", &index, &count, &used) == 2 && used > 0 &&
          h + static_cast<size_t>(used) < payload.size() &&
          payload[h + static_cast<size_t>(used)] == ' ' && index >= 1 && index <= count &&
          count <= 4096) {
        // Exactly one space follows the colon: the piece itself may begin with white space.
        total = count;
        chunks[index] = payload.substr(h + static_cast<size_t>(used) + 1);
      }
    }
    p += 2 + length;
  }
  if (total == 0 || chunks.size() != total) {
    return {};
  }
  std::string json;
  for (const auto& [index, piece] : chunks) {
    json += piece;
  }
  return json;
}

// "YYYY-MM-DDTHH:MM:SS[.fff]Z" as microseconds since the epoch.
std::optional<uint64_t> parseUtc(const std::string& text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, used = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &used) !=
          6 ||
      y < 1970 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) {
    return std::nullopt;
  }
  uint64_t micro = 0;
  size_t i = static_cast<size_t>(used);
  if (i < text.size() && text[i] == '.') {
    uint64_t scale = 100000;
    for (++i; i < text.size() && isDigit(text[i]); ++i) {
      micro += static_cast<uint64_t>(text[i] - '0') * scale;
      scale /= 10;
    }
  }
  if (i >= text.size() || text[i] != 'Z') {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  const time_t t = ::timegm(&tm);
  if (t < 0) {
    return std::nullopt;
  }
  return static_cast<uint64_t>(t) * 1000000u + micro;
}

double numberOf(const SwJsonObject& o, const char* key) {
  if (!o.contains(key)) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  const SwJsonValue v = o.value(key);
  return v.isNumber() ? v.toDouble() : std::numeric_limits<double>::quiet_NaN();
}
}  // namespace

bool pictureNameLess(const std::string& a, const std::string& b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (isDigit(a[i]) && isDigit(b[j])) {
      size_t ei = i;
      size_t ej = j;
      while (ei < a.size() && isDigit(a[ei])) {
        ++ei;
      }
      while (ej < b.size() && isDigit(b[ej])) {
        ++ej;
      }
      // Leading zeros do not change the value: compare lengths without them, then digits.
      size_t si = i;
      size_t sj = j;
      while (si + 1 < ei && a[si] == '0') {
        ++si;
      }
      while (sj + 1 < ej && b[sj] == '0') {
        ++sj;
      }
      if (ei - si != ej - sj) {
        return ei - si < ej - sj;
      }
      const int c = a.compare(si, ei - si, b, sj, ej - sj);
      if (c != 0) {
        return c < 0;
      }
      i = ei;
      j = ej;
      continue;
    }
    if (a[i] != b[j]) {
      return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
    }
    ++i;
    ++j;
  }
  if (a.size() - i != b.size() - j) {
    return a.size() - i < b.size() - j;
  }
  return a < b;
}

std::vector<std::string> listCapturedImages(const std::string& basePath) {
  std::vector<std::string> names;
  CameraComponent::visitCapturedImages(basePath, [&names](const char* name) {
    names.emplace_back(name);
    return true;
  });
  std::sort(names.begin(), names.end(), pictureNameLess);
  const std::filesystem::path dir = CameraComponent::pictureDirectory(basePath);
  for (std::string& name : names) {
    name = (dir / name).string();
  }
  return names;
}

std::optional<PictureRecord> readPictureRecord(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  PictureRecord r;
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  r.path = ec ? path : absolute.lexically_normal().string();
  const std::string json = metadataJson(fd);
  ::close(fd);
  if (!json.empty()) {
    SwString error;
    const SwJsonDocument doc = SwJsonDocument::fromJson(SwString(json), &error);
    if (doc.isObject()) {
      const SwJsonObject root = doc.object();
      if (root.contains("createdAt") && root.value("createdAt").isString()) {
        r.timeUtcUs = parseUtc(root.value("createdAt").toString());
      }
      const SwJsonValue klv = root.value("klv");
      const SwJsonValue decoded = klv.isObject() ? klv.toObject().value("ST0601") : SwJsonValue();
      if (decoded.isObject()) {
        const SwJsonObject st0601 = decoded.toObject();
        r.sensorLatDeg = numberOf(st0601, "SENSOR_LATITUDE");
        r.sensorLonDeg = numberOf(st0601, "SENSOR_LONGITUDE");
        r.sensorAltM = numberOf(st0601, "SENSOR_TRUE_ALTITUDE");
        r.panDeg = numberOf(st0601, "SENSOR_RELATIVE_AZIMUTH_ANGLE");
        r.tiltDeg = numberOf(st0601, "SENSOR_RELATIVE_ELEVATION_ANGLE");
      }
    }
  }
  if (!r.timeUtcUs && st.st_mtim.tv_sec >= 0) {
    r.timeUtcUs = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000u +
                  static_cast<uint64_t>(st.st_mtim.tv_nsec / 1000);
  }
  return r;
}

std::string fileUrl(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (const char c : path) {
    const auto b = static_cast<unsigned char>(c);
    if (std::isalnum(b) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

}  // namespace mavlink_manager
