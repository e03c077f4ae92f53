#pragma once
// Helpers of the streaming tests: pictures pushed the way the node pushes them, and receiving
// pipelines that count what arrives on named appsinks.

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "payload_test/rtsp_branches.hpp"

#include "server_streaming/AbstractStreamServer.hpp"
#include "payload_test/wait.hpp"
#include "vision/VisionPicture.hpp"

namespace streaming_test {

// Sanitizer builds run several times slower and replace the allocator: timing and memory
// figures are not checked there, only behaviour.
constexpr bool kSanitizedBuild =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    true;
#else
    false;
#endif
#else
    false;
#endif

// A small well-formed KLV packet (local set with one item).
extern const std::vector<uint8_t> kKlvPacket;

// NV12 picture with a moving gradient, stamped with the steady clock.
std::shared_ptr<vision::VisionPicture> makePicture(uint32_t width, uint32_t height, int seed);

// A picture that carries its index (0..255): eight vertical stripes, light for a set bit
// (lowest bit on the left), stamped with `stampNs`, or with the steady clock as captured
// pictures are when it is 0.
std::shared_ptr<vision::VisionPicture> indexedPicture(uint32_t width, uint32_t height, int index,
                                                      uint64_t stampNs = 0);
// Reads the index back from the first row of a decoded grey picture.
int pictureIndex(const std::vector<uint8_t>& grey, uint32_t width);
// A KLV packet that names an index (mission id of two bytes), and the index it names (-1 when
// it is not such a packet: the node's filler, for one).
std::vector<uint8_t> indexedKlv(int index);
int klvIndex(const std::vector<uint8_t>& packet);

// Pushes pictures (and KLV, and Opus when asked) into a back-end at a fixed rate from a thread.
// Each accepted picture is followed by `klv()` when given, else by kKlvPacket.
class Feeder {
 public:
  Feeder(AbstractStreamServer& server, uint32_t width, uint32_t height, int fps, bool audio,
         std::function<std::vector<uint8_t>()> klv = {});
  ~Feeder();
  void stop();
  int accepted() const { return accepted_.load(); }
  int audioAccepted() const { return audioAccepted_.load(); }
  void setSize(uint32_t width, uint32_t height);
  void setFps(int fps) { fps_.store(fps > 0 ? fps : 1); }
  // Stamps each picture with the time it is due on the feed's schedule, as a camera stamps its
  // captures, instead of the time it is made: a feeder held up on a loaded machine then catches
  // up without its stamps showing another rate.
  void stampOnSchedule() { scheduleStamps_.store(true); }
  // Called on the feeding thread before each picture; a picture it returns true for is not
  // pushed (the node's intake holding pictures of a new format while it debounces).
  void setIntake(std::function<bool()> intake);

 private:
  AbstractStreamServer& server_;
  std::atomic<uint32_t> width_, height_;
  std::atomic<int> fps_;
  bool audio_;
  std::function<std::vector<uint8_t>()> klv_;
  std::mutex intakeMutex_;
  std::function<bool()> intake_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> scheduleStamps_{false};
  std::atomic<int> accepted_{0}, audioAccepted_{0};
  std::thread thread_;
};

// A parsed pipeline whose appsinks count samples and keep the last one's bytes. Pads that an
// element named "src" adds later (rtspsrc) are linked by the receiver itself to the first
// unlinked element named "branch_*" whose input accepts them (payload_test::RtspBranches).
class Receiver {
 public:
  explicit Receiver(const std::string& description);
  ~Receiver();
  bool ok() const { return pipeline_ != nullptr; }
  int count(const std::string& sink) const;
  std::vector<uint8_t> last(const std::string& sink) const;
  GstCaps* lastCaps(const std::string& sink) const;  // new reference or null
  // The samples a sink received, oldest first (at most the last 1000): presentation time, the
  // steady-clock time it reached the sink and the first kHeadBytes bytes.
  static constexpr size_t kHeadBytes = 1024;
  struct Received {
    uint64_t pts = 0;
    int64_t arrivalNs = 0;
    std::vector<uint8_t> head;
  };
  std::vector<Received> history(const std::string& sink) const;
  // Waits until every named sink counted at least `n`, or the time-out.
  bool waitFor(const std::vector<std::string>& sinks, int n,
               std::chrono::milliseconds timeout = payload_test::kDefaultWait);
  std::string error() const;
  // The first error or end of stream the pipeline posted (both kept), empty while it runs.
  std::string ended();

 private:
  struct Sink;
  payload_test::RtspBranches branches_;  // outlives the streaming: the destructor stops it first
  GstElement* pipeline_ = nullptr;
  std::map<std::string, std::shared_ptr<Sink>> sinks_;
  std::string ended_;
};

using payload_test::waitUntil;

// What a viewer (an RTSP client pipeline as Receiver takes it, with an appsink "video")
// connecting now gets: "pictures" when it decodes one within 5 s; when the server turns it away
// instead, that must come within 2 s, and a player trying again (refused while the server is
// rebuilt) must get pictures within 10 s, no try left without an answer for 5 s; otherwise what
// went wrong.
std::string viewerOutcome(const std::string& description);

// A TCP connection to 127.0.0.1:port whose connect, sends and receives give up after
// `timeout`; -1 when it could not connect in time. `source` is the local address to connect
// from (another address of 127.0.0.0/8 plays another viewer); `receiveBuffer`, when not 0,
// the socket's receive buffer in bytes.
int connectLoopback(int port, std::chrono::milliseconds timeout = std::chrono::seconds(3),
                    const char* source = nullptr, int receiveBuffer = 0);

// Reads until `until` appears, the peer closes, `limit` bytes or the socket's time-out.
std::string readUntil(int fd, const std::string& until, size_t limit = 65536);

// The value of a header of an RTSP or HTTP answer, up to ';' or the line's end.
std::string headerValue(const std::string& response, const std::string& name);

// An RTSP client written by hand on a plain socket, as simple players and probes speak it:
// each request is answered before the next one goes out, media arrives interleaved on TCP.
class RtspSocketClient {
 public:
  explicit RtspSocketClient(int port, const char* source = nullptr, int receiveBuffer = 0);
  ~RtspSocketClient();
  RtspSocketClient(const RtspSocketClient&) = delete;
  RtspSocketClient& operator=(const RtspSocketClient&) = delete;
  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  std::string url(const std::string& path = "/video") const;
  // The session the server named last (empty before a SETUP).
  const std::string& session() const { return session_; }
  // Sends one request (the session header added once there is one) and returns its answer,
  // head and body; empty when none came.
  std::string request(const std::string& method, const std::string& url,
                      const std::string& headers = "");
  // DESCRIBE, SETUP of the video stream over TCP and PLAY; true when each was answered 200.
  bool play(const std::string& path = "/video");
  // Reads interleaved packets until `count` arrived on channel 0 or the time-out; the count.
  int receiveRtp(int count, std::chrono::milliseconds timeout = payload_test::kDefaultWait);
  // The RTP sequence numbers of the channel 0 packets receiveRtp took, in their order.
  const std::vector<uint16_t>& rtpSequence() const { return sequence_; }
  void close();

 private:
  std::string readAnswer();
  int fd_ = -1;
  int port_ = 0;
  int cseq_ = 0;
  std::string session_;
  std::string buffered_;
  std::vector<uint16_t> sequence_;
};

}  // namespace streaming_test
