/*
 * Drives a stream server with generated pictures, silent audio and metadata, and observes what its
 * viewers get. A Feeder pushes from its own thread at a fixed pace. On the other end, a Receiver
 * runs a GStreamer pipeline whose appsink callbacks fill per-sink records under a mutex, and tests
 * poll those records from their own thread. Numbered pictures and metadata packets carry an index
 * through encoding and back, so that output can be matched to input. RtspSocketClient speaks RTSP
 * over a plain socket instead: play() must succeed before receiveRtp() has packets to count, and
 * both consume the same receive buffer.
 */
#include "test_support.hpp"

#include <arpa/inet.h>
#include <gst/app/gstappsink.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>

#include "vision/FrameRecords.hpp"

namespace streaming_test {

// Twenty bytes: the Feeder sends them when it has no metadata callback, and indexedKlv() reuses
// the first 16, so a change here alters both.
const std::vector<uint8_t> kKlvPacket{0x06, 0x0e, 0x2b, 0x34, 0x02, 0x0b, 0x01, 0x01, 0x0e, 0x01,
                                      0x03, 0x01, 0x01, 0x00, 0x00, 0x00, 0x03, 0x41, 0x01, 0x13};

// Draws the low 8 bits of the index as eight full-height bars, bit 0 on the left, bright for 1 and
// dark for 0. Index 5 lights bars 0 and 2; index 256 looks like 0. Wide flat bars survive lossy
// encoding, which pictureIndex() counts on. A zero stamp means the current time.
std::shared_ptr<vision::VisionPicture> indexedPicture(uint32_t width, uint32_t height, int index,
                                                      uint64_t stampNs) {
  std::vector<uint8_t> nv12(static_cast<size_t>(width) * height * 3 / 2, 128);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const bool bit = ((index >> (x * 8 / width)) & 1) != 0;
      nv12[static_cast<size_t>(y) * width + x] = bit ? 235 : 16;
    }
  }
  auto picture = vision::VisionPicture::fromNv12Host(nv12.data(), width, height, width);
  if (picture) {
    picture->setTimestamp(stampNs != 0 ? stampNs
                                       : static_cast<uint64_t>(server_streaming::steadyNowNs()));
  }
  return picture;
}

// Reads back the bars of indexedPicture() from the first row alone, at the middle of each bar,
// where scaling and compression blur least: at width 640 it samples x = 40, 120 and so on to 600.
// The result is 0 to 255, or -1 if the data is shorter than one row.
int pictureIndex(const std::vector<uint8_t>& grey, uint32_t width) {
  if (grey.size() < width) return -1;
  int index = 0;
  for (int bit = 0; bit < 8; ++bit) {
    if (grey[static_cast<size_t>(bit) * width / 8 + width / 16] > 128) index |= 1 << bit;
  }
  return index;
}

// Stores the low 16 bits of the index, high byte first, in bytes 22 and 23: index 300 becomes 0x01
// 0x2c. The range is thus wider than that of indexedPicture(), which repeats after 256.
std::vector<uint8_t> indexedKlv(int index) {
  // The 16-byte key of the shared test packet, then a body of its own.
  std::vector<uint8_t> packet(kKlvPacket.begin(), kKlvPacket.begin() + 16);
  const std::vector<uint8_t> body{0x07,
                                  0x41,
                                  0x01,
                                  0x13,
                                  0x03,
                                  0x02,
                                  static_cast<uint8_t>(index >> 8),
                                  static_cast<uint8_t>(index)};
  packet.insert(packet.end(), body.begin(), body.end());
  return packet;
}

// Accepts only the 24-byte layout of indexedKlv(), checked by size and two fixed bytes; the
// 20-byte kKlvPacket therefore gives -1 and not a false index.
int klvIndex(const std::vector<uint8_t>& packet) {
  if (packet.size() != 24 || packet[16] != 0x07 || packet[20] != 0x03) return -1;
  return (packet[22] << 8) | packet[23];
}

// A diagonal brightness ramp that shifts by 4 levels per seed, so successive pictures differ; the
// pattern repeats after 64 seeds, as 64 * 4 = 256.
std::shared_ptr<vision::VisionPicture> makePicture(uint32_t width, uint32_t height, int seed) {
  std::vector<uint8_t> nv12(static_cast<size_t>(width) * height * 3 / 2);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      nv12[static_cast<size_t>(y) * width + x] = static_cast<uint8_t>((x + y + seed * 4) & 0xff);
    }
  }
  // The chroma plane follows the luma and stays at its neutral value, which makes the picture
  // grey.
  std::fill(nv12.begin() + static_cast<long>(width) * height, nv12.end(), 128);
  auto picture = vision::VisionPicture::fromNv12Host(nv12.data(), width, height, width);
  if (picture) picture->setTimestamp(static_cast<uint64_t>(server_streaming::steadyNowNs()));
  return picture;
}

Feeder::Feeder(AbstractStreamServer& server, uint32_t width, uint32_t height, int fps, bool audio,
               std::function<std::vector<uint8_t>()> klv)
    : server_(server),
      width_(width),
      height_(height),
      fps_(fps),
      audio_(audio),
      klv_(std::move(klv)) {
  // The thread starts in the constructor's body, after the members in the list above are set. It
  // captures this, so the Feeder must stay at its address until stop() has joined the thread.
  thread_ = std::thread([this] {
    // Slots are counted from this one start time rather than from the end of each round, so the
    // time spent on a round does not add up to drift.
    auto next = std::chrono::steady_clock::now();
    int index = 0;
    const std::vector<uint8_t> opusSilence{0xf8, 0xff, 0xfe};  // one 20 ms CELT silence frame
    while (!stop_.load()) {
      auto picture = makePicture(width_.load(), height_.load(), index++);
      // Replaces the creation time with the planned slot time, which gives evenly spaced stamps
      // even when the thread wakes late.
      if (picture && scheduleStamps_.load()) {
        picture->setTimestamp(static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(next.time_since_epoch()).count()));
      }
      vision::FrameExportHandle handle;
      bool held = false;
      {
        // The callback runs under the lock, so once setIntake() returns, the previous callback is
        // neither running nor called again. The callback itself must not call setIntake(), which
        // would deadlock.
        std::lock_guard<std::mutex> lock(intakeMutex_);
        if (intake_) held = intake_();
      }
      // A true answer from the intake holds this slot's picture back: neither video nor metadata
      // goes out, while audio and the pace continue.
      if (!held && picture && picture->exportFrame(handle)) {
        const uint64_t pts = picture->getTimestamp();
        if (server_.pushVideoFrame(handle, pts, AbstractStreamServer::kNone, picture)) {
          // Metadata follows only a picture the server took, with that picture's stamp, so the two
          // can be paired at the receiver.
          accepted_.fetch_add(1);
          server_.pushInfoTS(klv_ ? klv_() : kKlvPacket, pts);
        }
      }
      if (audio_) {
        const uint64_t now = static_cast<uint64_t>(server_streaming::steadyNowNs());
        // Two 20 ms packets cover 40 ms, the length of one picture slot at 25 fps.
        for (int i = 0; i < 2; ++i) {
          if (server_.pushAudioOpus(opusSilence, now + i * 20000000ULL, 20000000ULL, 48000, 1)) {
            audioAccepted_.fetch_add(1);
          }
        }
      }
      // The rate is read anew each round, so a change applies from the next slot; it must not be
      // zero. After a late round the sleep returns at once, and slots run back to back until the
      // schedule is caught up.
      next += std::chrono::nanoseconds(1000000000LL / fps_.load());
      std::this_thread::sleep_until(next);
    }
  });
}

Feeder::~Feeder() {
  stop();
}

// Waits for the current round to end, which includes its sleep. The joinable() test lets a test
// stop early and the destructor call this again.
void Feeder::stop() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

void Feeder::setIntake(std::function<bool()> intake) {
  std::lock_guard<std::mutex> lock(intakeMutex_);
  intake_ = std::move(intake);
}

void Feeder::setSize(uint32_t width, uint32_t height) {
  width_.store(width);
  height_.store(height);
}

// Written by the pipeline's streaming thread and read by tests. The mutex guards everything but
// the count, which is atomic so that polling needs no lock; it goes up after the sample's data is
// stored.
struct Receiver::Sink {
  std::atomic<int> count{0};
  mutable std::mutex mutex;
  std::vector<uint8_t> last;
  std::deque<Received> history;
  GstCaps* caps = nullptr;
  ~Sink() {
    if (caps) gst_caps_unref(caps);
  }
};

// Parses the description and hooks each appsink, found at whatever depth, before going to PLAYING,
// so that no early sample is missed. On a parse error even a partly built pipeline is dropped and
// pipeline_ stays null: count() then gives -1, and error() and ended() say so.
Receiver::Receiver(const std::string& description) {
  AbstractStreamServer::ensureGstInit();
  GError* error = nullptr;
  pipeline_ = gst_parse_launch(description.c_str(), &error);
  if (error) {
    g_error_free(error);
    if (pipeline_) gst_object_unref(pipeline_);
    pipeline_ = nullptr;
    return;
  }
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(pipeline_));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    GstElement* element = GST_ELEMENT(g_value_get_object(&item));
    if (GST_IS_APP_SINK(element)) {
      auto sink = std::make_shared<Sink>();
      // Tests address a sink by its element name in the description, such as name=video.
      sinks_[GST_ELEMENT_NAME(element)] = sink;
      GstAppSinkCallbacks callbacks{};
      callbacks.new_sample = [](GstAppSink* appsink, gpointer data) -> GstFlowReturn {
        auto* s = static_cast<Sink*>(data);
        GstSample* sample = gst_app_sink_pull_sample(appsink);
        // A null sample means end of stream or a stopping sink, so there is nothing to record.
        if (!sample) return GST_FLOW_OK;
        std::lock_guard<std::mutex> lock(s->mutex);
        if (GstBuffer* buffer = gst_sample_get_buffer(sample)) {
          GstMapInfo map;
          if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            s->last.assign(map.data, map.data + map.size);
            Received r;
            r.pts = GST_BUFFER_PTS(buffer);
            r.arrivalNs = server_streaming::steadyNowNs();
            // The history keeps only the first bytes of each buffer, and at most 1000 entries, to
            // bound memory in long runs; the full content is kept for the latest buffer alone.
            r.head.assign(map.data, map.data + std::min(map.size, kHeadBytes));
            s->history.push_back(std::move(r));
            if (s->history.size() > 1000) s->history.pop_front();
            gst_buffer_unmap(buffer, &map);
          }
        }
        if (s->caps) gst_caps_unref(s->caps);
        // The sample owns its caps and is released just below, so the record takes a reference of
        // its own.
        s->caps = gst_sample_get_caps(sample) ? gst_caps_ref(gst_sample_get_caps(sample)) : nullptr;
        s->count.fetch_add(1);
        gst_sample_unref(sample);
        return GST_FLOW_OK;
      };
      // GStreamer gets a bare pointer to the Sink. The shared pointer in sinks_ keeps it alive
      // until the destructor has stopped the pipeline.
      gst_app_sink_set_callbacks(GST_APP_SINK(element), &callbacks, sink.get(), nullptr);
    }
    // Drops the reference to this element that the iterator put in the value, before the next one
    // is stored.
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  branches_.attach(pipeline_);
  gst_element_set_state(pipeline_, GST_STATE_PLAYING);
}

// Going to NULL ends the streaming threads, and with them the callbacks, before the members they
// write to are destroyed.
Receiver::~Receiver() {
  if (pipeline_) {
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
  }
}

// An unknown name gives -1, distinct from a known sink that has had no sample yet; waitFor() with
// n of 0 or more then times out instead of passing.
int Receiver::count(const std::string& sink) const {
  auto it = sinks_.find(sink);
  return it == sinks_.end() ? -1 : it->second->count.load();
}

std::vector<uint8_t> Receiver::last(const std::string& sink) const {
  auto it = sinks_.find(sink);
  if (it == sinks_.end()) return {};
  std::lock_guard<std::mutex> lock(it->second->mutex);
  return it->second->last;
}

std::vector<Receiver::Received> Receiver::history(const std::string& sink) const {
  auto it = sinks_.find(sink);
  if (it == sinks_.end()) return {};
  std::lock_guard<std::mutex> lock(it->second->mutex);
  return {it->second->history.begin(), it->second->history.end()};
}

// The caller gets its own reference and must unref it. Null means an unknown sink or no caps so
// far.
GstCaps* Receiver::lastCaps(const std::string& sink) const {
  auto it = sinks_.find(sink);
  if (it == sinks_.end()) return nullptr;
  std::lock_guard<std::mutex> lock(it->second->mutex);
  return it->second->caps ? gst_caps_ref(it->second->caps) : nullptr;
}

// Holds when every named sink has at least n samples, counted from the start of the pipeline and
// not from this call.
bool Receiver::waitFor(const std::vector<std::string>& sinks, int n,
                       std::chrono::milliseconds timeout) {
  return waitUntil(
      [&] {
        for (const auto& s : sinks) {
          if (count(s) < n) return false;
        }
        return true;
      },
      timeout);
}

// Empties the bus: a second call reports only newer errors. Popping with a filter also discards
// the messages that do not match, so an end of stream passed over here is no longer there for
// ended().
std::string Receiver::error() const {
  if (!pipeline_) return "no pipeline";
  GstBus* bus = gst_element_get_bus(pipeline_);
  std::string out;
  while (GstMessage* m = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
    GError* e = nullptr;
    gst_message_parse_error(m, &e, nullptr);
    if (e) {
      out += e->message;
      out += "; ";
      g_error_free(e);
    }
    gst_message_unref(m);
  }
  gst_object_unref(bus);
  return out;
}

// Keeps the first error or end of stream it finds and returns it from then on, since popping
// removes it from the bus. Empty means the stream has not ended as far as the bus shows, which
// makes it fit for polling.
std::string Receiver::ended() {
  if (!pipeline_) return "no pipeline";
  if (!ended_.empty()) return ended_;
  GstBus* bus = gst_element_get_bus(pipeline_);
  const auto types = static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_EOS);
  if (GstMessage* m = gst_bus_pop_filtered(bus, types)) {
    if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS) {
      ended_ = "end of stream";
    } else {
      GError* e = nullptr;
      gst_message_parse_error(m, &e, nullptr);
      ended_ = std::string("error: ") + (e ? e->message : "?");
      if (e) g_error_free(e);
    }
    gst_message_unref(m);
  }
  gst_object_unref(bus);
  return ended_;
}

// Sorts a viewer's fate into four texts: pictures, silence for 5 s, turned away too slowly, or
// turned away at first and still without a picture after further tries. Only a refusal within 2 s
// earns those tries.
std::string viewerOutcome(const std::string& description) {
  using namespace std::chrono_literals;
  const auto start = std::chrono::steady_clock::now();
  std::string ended;
  {
    Receiver viewer(description);
    const bool decoded = waitUntil(
        [&] {
          if (viewer.count("video") > 0) return true;
          ended = viewer.ended();
          return !ended.empty();
        },
        5s);
    // The wait also succeeds on an ended stream, so the count is read again; a picture that came
    // before the end still counts as success.
    if (decoded && viewer.count("video") > 0) return "pictures";
    if (ended.empty()) return "no picture and no answer for 5 s";
  }
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
  if (waited > 2000) return "turned away after " + std::to_string(waited) + " ms (" + ended + ")";
  // Turned away, a player tries again; a refused connection (the server is between its stop
  // and its start) counts as a try. How long the rebuild keeps the port closed is the machine's
  // load (a few hundred ms at a load of 200 on 15 cores): the player keeps trying for 10 s, but a
  // try that connects and then gets nothing for 5 s is a viewer left waiting.
  std::string retries;
  const auto giveUp = std::chrono::steady_clock::now() + 10s;
  // The deadline is tested only between tries, so a try begun just before it can still use its own
  // 5 s.
  for (int attempt = 0; attempt < 100 && std::chrono::steady_clock::now() < giveUp; ++attempt) {
    Receiver again(description);
    std::string end;
    waitUntil(
        [&] {
          if (again.count("video") > 0) return true;
          end = again.ended();
          return !end.empty();
        },
        5s);
    if (again.count("video") > 0) return "pictures";
    if (end.empty()) {
      retries += "no answer; ";
      break;
    }
    if (retries.size() < 400) retries += end + "; ";
    std::this_thread::sleep_for(100ms);  // a player's pause between tries, not a wait for an event
  }
  return "turned away (" + ended + "), then no picture on another try: " + retries;
}

// Returns a connected descriptor that the caller must close, or -1 with nothing left open.
int connectLoopback(int port, std::chrono::milliseconds timeout, const char* source,
                    int receiveBuffer) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Set before connect(), because TCP settles its window scaling during the handshake.
  if (receiveBuffer > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
  }
  if (source) {
    // The port stays 0, so the system picks a free one and only the client's address is fixed.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source, &local.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
      ::close(fd);
      return -1;
    }
  }
  // Splits milliseconds into the two fields: 1500 ms becomes 1 s and 500000 us. A zero time-out
  // would mean waiting without a bound.
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  // On Linux the send time-out bounds connect() too.
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Ends at the marker, the limit, a closed connection, an error or a time-out, and returns what it
// has in each case, so callers must check the text for the marker. Whole chunks are appended: the
// result can run past the marker, and past the limit by up to 4095 bytes. An empty marker reads on
// to the limit or the end.
std::string readUntil(int fd, const std::string& until, size_t limit) {
  std::string out;
  char buffer[4096];
  while (out.size() < limit && (until.empty() || out.find(until) == std::string::npos)) {
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

// Matches the name with its exact case and cuts at the first parameter: "Session: 1234;timeout=60"
// gives "1234". Without a terminator the rest of the text is returned; a missing header gives an
// empty string.
std::string headerValue(const std::string& response, const std::string& name) {
  const auto at = response.find(name + ": ");
  if (at == std::string::npos) return {};
  const auto start = at + name.size() + 2;
  return response.substr(start, response.find_first_of(";\r", start) - start);
}

namespace {
// Payload length of the interleaved packet ('$', channel, 16-bit length) at the buffer's start.
size_t interleavedLength(const std::string& buffer) {
  // The caller must have at least 4 bytes buffered. The casts keep a signed char from turning
  // bytes above 127 negative; 0x05 0x78 gives 1400.
  return (static_cast<size_t>(static_cast<uint8_t>(buffer[2])) << 8) |
         static_cast<uint8_t>(buffer[3]);
}
}  // namespace

RtspSocketClient::RtspSocketClient(int port, const char* source, int receiveBuffer)
    // A generous bound on each answer, met as soon as it comes: a loaded machine took over 3 s
    // to answer a SETUP.
    : fd_(connectLoopback(port, payload_test::kDefaultWait, source, receiveBuffer)), port_(port) {}

RtspSocketClient::~RtspSocketClient() {
  close();
}

// Resetting the descriptor makes a second call harmless and lets request() and receiveRtp() see
// that the connection is gone.
void RtspSocketClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string RtspSocketClient::url(const std::string& path) const {
  return "rtsp://127.0.0.1:" + std::to_string(port_) + path;
}

// Sends one request and waits for its answer, carrying the session from SETUP into later requests.
// Each line in headers must bring its own CRLF. An empty result covers a closed socket, an
// incomplete send and a missing answer alike.
std::string RtspSocketClient::request(const std::string& method, const std::string& target,
                                      const std::string& headers) {
  if (fd_ < 0) return {};
  std::string text =
      method + " " + target + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq_) + "\r\n" + headers;
  if (!session_.empty()) text += "Session: " + session_ + "\r\n";
  text += "\r\n";
  // MSG_NOSIGNAL turns a connection closed by the server into a failed send; otherwise SIGPIPE
  // could end the whole test process.
  if (::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) {
    return {};
  }
  const std::string answer = readAnswer();
  const std::string session = headerValue(answer, "Session");
  if (!session.empty()) session_ = session;
  // An ended session is named no more: the next SETUP makes a new one.
  if (method == "TEARDOWN" && answer.rfind("RTSP/1.0 200", 0) == 0) session_.clear();
  return answer;
}

// Skips interleaved packets that may come before the answer, then reads its head and body.
std::string RtspSocketClient::readAnswer() {
  char chunk[4096];
  // Adds whatever arrives to the shared buffer. False means closed, failed or timed out; bytes
  // already buffered stay there for the next call.
  auto fill = [&] {
    const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
    if (n <= 0) return false;
    buffered_.append(chunk, static_cast<size_t>(n));
    return true;
  };
  for (int guard = 0; guard < 100000; ++guard) {
    if (!buffered_.empty() && buffered_[0] == '$') {
      if (buffered_.size() < 4) {
        if (!fill()) return {};
        continue;
      }
      const size_t length = interleavedLength(buffered_);
      if (buffered_.size() < 4 + length) {
        if (!fill()) return {};
        continue;
      }
      // Media skipped here is gone: receiveRtp() neither counts it nor records its sequence
      // number.
      buffered_.erase(0, 4 + length);
      continue;
    }
    const auto end = buffered_.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (!fill()) return {};
      continue;
    }
    size_t length = 0;
    // The search covers the head alone, so text in the body cannot pass for a header. The extra 2
    // characters keep the last header's CRLF, which ends its value.
    const std::string value = headerValue(buffered_.substr(0, end + 2), "Content-Length");
    if (!value.empty()) length = std::stoul(value);
    while (buffered_.size() < end + 4 + length) {
      if (!fill()) return {};
    }
    std::string answer = buffered_.substr(0, end + 4 + length);
    // Bytes after the answer stay buffered, such as the first media packets that arrive together
    // with the reply to PLAY.
    buffered_.erase(0, end + 4 + length);
    return answer;
  }
  return {};
}

// Each step needs the one before: DESCRIBE gives the base address, SETUP opens the session that
// request() then names, and PLAY starts the flow. The first answer other than 200 ends the
// attempt.
bool RtspSocketClient::play(const std::string& path) {
  const std::string describe = request("DESCRIBE", url(path), "Accept: application/sdp\r\n");
  if (describe.rfind("RTSP/1.0 200", 0) != 0) return false;
  std::string base = headerValue(describe, "Content-Base");
  // The added slash makes "stream=0" a path part of its own when the server names no base.
  if (base.empty()) base = url(path) + "/";
  const std::string setup =
      request("SETUP", base + "stream=0", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
  if (setup.rfind("RTSP/1.0 200", 0) != 0) return false;
  return request("PLAY", base).rfind("RTSP/1.0 200", 0) == 0;
}

// Counts packets until the number or the deadline is reached and returns how many came, which may
// be fewer than asked. Packets left in the buffer by earlier calls count first.
int RtspSocketClient::receiveRtp(int count, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int received = 0;
  char chunk[16384];
  while (fd_ >= 0 && received < count && std::chrono::steady_clock::now() < deadline) {
    while (received < count && buffered_.size() >= 4 && buffered_[0] == '$') {
      const size_t length = interleavedLength(buffered_);
      if (buffered_.size() < 4 + length) break;
      // Channel 0 carries RTP, as play() asked for with interleaved=0-1; packets on other channels
      // are removed without being counted.
      if (buffered_[1] == 0) {
        ++received;
        if (length >= 4) {
          // The sequence number is bytes 2 and 3 of the RTP header, which the 4-byte prefix moves
          // to 6 and 7; 0x01 0x02 gives 258. The length test ensures these bytes belong to this
          // packet and not to the next.
          sequence_.push_back(static_cast<uint16_t>((static_cast<uint8_t>(buffered_[6]) << 8) |
                                                    static_cast<uint8_t>(buffered_[7])));
        }
      }
      buffered_.erase(0, 4 + length);
    }
    // Leaves before the poll below, which could otherwise wait for data nobody needs.
    if (received >= count) break;
    if (!buffered_.empty() && buffered_[0] != '$') {
      // An RTSP message from the server (rare): drop it up to its blank line.
      const auto end = buffered_.find("\r\n\r\n");
      if (end != std::string::npos) {
        buffered_.erase(0, end + 4);
        continue;
      }
    }
    // Waits up to the caller's deadline, not the socket's shorter receive time-out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready{fd_, POLLIN, 0};
    // The deadline may pass between the loop's test and this line. The clamp to 0 matters because
    // poll() takes a negative time as no limit.
    if (::poll(&ready, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) break;
    const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
    if (n <= 0) break;
    buffered_.append(chunk, static_cast<size_t>(n));
  }
  return received;
}

}  // namespace streaming_test
