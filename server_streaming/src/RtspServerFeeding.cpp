// Feeding the RTSP back-end's media: the video appsrc's need and enough data, each picture's
// push (caps, time stamps, rate checks, the restarts a stalled media asks for), KLV, key frame
// requests, and the KLV keep-alive that serves viewers while no picture flows. Pushes come from
// the owner's thread; the appsrc's signals and the keep-alive run on GStreamer's and the loop's.
#include "server_streaming/RtspServer.hpp"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "RtspServerSupport.hpp"
#include "media_backend/GstVideoBackend.hpp"
#include "server_streaming/KlvFiller.hpp"
#include "vision/FrameRecords.hpp"

using media_backend::GstVideoBackend;
using server_streaming::steadyNowNs;
using server_streaming::rtsp_support::dumpAppsrcCaps;
using server_streaming::rtsp_support::padOrPeerHasCaps;
using server_streaming::rtsp_support::queueLevelBuffers;

namespace {

constexpr uint64_t kNsPerSecond = 1000000000ULL;

// Windows of a second in a row whose confirmed rate differs from the caps' before the server
// asks for a rebuild: the node changes the caps in place about 4.5 s after a real change (its
// three windows and debounce), so this acts only when that did not happen.
constexpr int32_t kRateMismatchWindows = 4;

}  // namespace

// ---- feeding ---------------------------------------------------------------------------

void RtspServer::onNeedDataStatic(GstAppSrc* source, unsigned, void* self) {
  if (self) static_cast<RtspServer*>(self)->onNeedData(source);
}
void RtspServer::onEnoughDataStatic(GstAppSrc* source, void* self) {
  if (self) static_cast<RtspServer*>(self)->onEnoughData(source);
}

void RtspServer::onNeedData(const GstAppSrc* source) {
  if (shuttingDown_.load() || source != liveVideoSrc_.load()) return;
  const bool was = needData_.exchange(true);
  needDataFalseSince_.store(0);
  if (!was && timestampDebug()) {
    std::string tag;
    {
      std::lock_guard<std::mutex> lock(stateMutex_);
      tag = logTagLocked();
    }
    std::cout << tag << " need-data active_clients=" << activeClients_.load()
              << " ok=" << okCount_.load() << " err=" << errCount_.load() << std::endl;
  }
  trySendPendingKeyFrame();
}

void RtspServer::onEnoughData(const GstAppSrc* source) {
  if (shuttingDown_.load() || source != liveVideoSrc_.load()) return;
  const bool was = needData_.exchange(false);
  int64_t zero = 0;
  needDataFalseSince_.compare_exchange_strong(zero, steadyNowNs());
  if (was && timestampDebug()) {
    std::string tag;
    int level = -1;
    {
      std::lock_guard<std::mutex> lock(stateMutex_);
      tag = logTagLocked();
      level = queueLevelBuffers(videoInQueue_);
    }
    std::cout << tag << " enough-data active_clients=" << activeClients_.load()
              << " drop_need_data=" << dropNeedData_.load() << " q_video_in=" << level << std::endl;
  }
}

bool RtspServer::shouldDropFrame(int width, int height) const {
  return !isVideoCapsConfigured() || !isVideoCapsMatch(width, height);
}

bool RtspServer::shouldRecoverFromGuardDrop(int width, int height) const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return !shuttingDown_.load() && running_.load() && server_ && clients_.playingConnections() > 0 &&
         !(videoCapsConfigured_.load() && capsWidth_ == width && capsHeight_ == height);
}

bool RtspServer::pushVideoFrame(const vision::FrameExportHandle& frame, uint64_t ptsNs,
                                uint64_t durationNs, std::shared_ptr<void> keepAlive) {
  if (!frame.valid()) return false;
  const int width = static_cast<int>(frame.width);
  const int height = static_cast<int>(frame.height);
  const auto [normalized, interval] = normalizeVideoPts(ptsNs, width, height);
  const int64_t now = steadyNowNs();
  lastPushAttempt_.store(now);
  uint64_t d = (durationNs != 0 && durationNs != kNone) ? durationNs : interval;
  // The rate is read over windows of a second, as the node reads it: single intervals follow
  // every late picture, and a run of them (a loaded camera's slow second) read as another rate.
  bool windowClosed = false;
  int32_t settledRate = 0, rateEstimate = 0;
  {
    std::lock_guard<std::mutex> lock(rateMutex_);
    windowClosed = frameRate_.addTimestamp(ptsNs);
    settledRate = frameRate_.settled();
    rateEstimate = frameRate_.estimate();
  }
  if (!needData_.load()) {
    const uint64_t n = dropNeedData_.fetch_add(1) + 1;
    int64_t since = needDataFalseSince_.load();
    if (since == 0) {
      needDataFalseSince_.store(now);
      return false;
    }
    if ((now - since) > 4999999999LL && n > 119 && videoFlowing_.load()) {
      bool running = false;
      {
        std::lock_guard<std::mutex> lock(stateMutex_);
        running = running_.load();
      }
      if (running) {
        if (timestampDebug()) {
          std::cout << "[RTSP] sustained need_data=false; scheduling recovery restart" << std::endl;
        }
        maybeScheduleRestart("need_data_false", now, true);
      }
    }
    return false;
  }
  GstAppSrc* source = nullptr;
  int capsRate = 0;
  bool capsMismatch = false;
  std::string tag;
  {
    std::unique_lock<std::mutex> lock(stateMutex_);
    if (shuttingDown_.load() || !running_.load() || !videoSrc_) {
      lock.unlock();
      maybeScheduleRestart("not_running_or_appsrc", now, false);
      return false;
    }
    source = GST_APP_SRC(gst_object_ref(videoSrc_));
    capsRate = effectiveFpsLocked();
    capsMismatch = !(videoCapsConfigured_.load() && capsWidth_ == width && capsHeight_ == height &&
                     (capsRate < 1 || capsRate == sdpFps_));
    tag = logTagLocked();
  }
  const bool debug = timestampDebug();
  if (windowClosed) {
    // A confirmed rate off the caps' is the node's to apply (in place, after its debounce);
    // only one that stays off a while longer asks for a rebuild.
    int32_t windows = 0;
    {
      std::lock_guard<std::mutex> lock(rateMutex_);
      const bool off = settledRate != 0 && capsRate > 0 && settledRate != capsRate;
      rateMismatchWindows_ = off ? rateMismatchWindows_ + 1 : 0;
      windows = rateMismatchWindows_;
    }
    if (windows > 0 && debug) {
      std::cout << "[RTSP] fps mismatch: rate=" << settledRate << " caps_fps=" << capsRate
                << " windows=" << windows << std::endl;
    }
    if (windows >= kRateMismatchWindows) {
      if (debug) {
        std::cerr << "[RTSP] fps mismatch -> restart rate=" << settledRate
                  << " caps_fps=" << capsRate << std::endl;
      }
      frameRateRestartRequests_.fetch_add(1);
      maybeScheduleRestart("fps_mismatch", now, true);
    }
  }
  if (d == kNone || (capsRate > 0 && d > 2 * (kNsPerSecond / static_cast<uint64_t>(capsRate))))
    d = kNone;
  if (capsMismatch) {
    if (!setStreamingInputCaps(source, width, height, capsRate, false)) {
      gst_object_unref(source);
      return false;
    }
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (videoSrc_ == source) {
      rememberVideoCapsConfiguredLocked(width, height, capsRate);
      sdpFps_ = capsRate;
    }
  }
  GstBuffer* buffer = GstVideoBackend::instance().wrapFrame(frame, std::move(keepAlive));
  if (!buffer) {
    if (debug)
      std::cerr << "[RTSP] GstVideoBackend::wrapFrame failed (fd=" << frame.fd << ")" << std::endl;
    gst_object_unref(source);
    return false;
  }
  const uint64_t pts = videoRunningTime(ptsNs, normalized);
  GST_BUFFER_PTS(buffer) = pts;
  GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
  if (d != kNone && d != 0) {
    GST_BUFFER_DURATION(buffer) = d;
  } else if (capsRate >= 1) {
    GST_BUFFER_DURATION(buffer) = kNsPerSecond / static_cast<uint64_t>(capsRate);
  } else {
    GST_BUFFER_DURATION(buffer) = GST_CLOCK_TIME_NONE;
  }
  GstFlowReturn flow = GST_FLOW_OK;
  g_signal_emit_by_name(source, "push-buffer", buffer, &flow);
  gst_buffer_unref(buffer);
  // Flushing ends the wait for data only on the current media's appsrc: a previous media's,
  // flushing because it went away, would otherwise silence the next viewer's for good (its
  // appsrc asks for data once and then waits, and nothing is pushed while none is asked for).
  if (flow == GST_FLOW_FLUSHING && liveVideoSrc_.load() == source) needData_.store(false);
  if (flow != GST_FLOW_OK) {
    errCount_.fetch_add(1);
    if (debug) std::cout << tag << " pushVideoFrame flow=" << gst_flow_get_name(flow) << std::endl;
    // Flushing is a media going away (a viewer left, the server stops): its pads are
    // deactivated, so they have no caps. Any other refusal is worth the caps it saw.
    if (flow != GST_FLOW_FLUSHING) {
      dumpAppsrcCaps(source, tag + "[flow=" + gst_flow_get_name(flow) + "]");
    }
    if (flow != GST_FLOW_NOT_LINKED && flow != GST_FLOW_FLUSHING && flow != GST_FLOW_EOS &&
        flow != GST_FLOW_NOT_NEGOTIATED && padOrPeerHasCaps(source)) {
      maybeScheduleRestart(gst_flow_get_name(flow), now, false);
    }
    (flow == GST_FLOW_FLUSHING ? flowFlushing_ : flowOther_).fetch_add(1);
    gst_object_unref(source);
    return false;
  }
  okCount_.fetch_add(1);
  needDataFalseSince_.store(0);
  lastPushOk_.store(now);
  if (!videoFlowing_.exchange(true)) stopKeepalive();
  if (!firstVideoPushed_.exchange(true)) onFirstVideoPushed();
  if (debug) {
    int64_t last = lastDiag_.load();
    if (now - last > 1999999999LL && lastDiag_.compare_exchange_strong(last, now)) {
      std::string list;
      int qIn, qPay, qKlv, qAudio;
      {
        std::lock_guard<std::mutex> lock(stateMutex_);
        list = clients_.describe(std::chrono::steady_clock::now());
        qIn = queueLevelBuffers(videoInQueue_);
        qPay = queueLevelBuffers(videoPayloadQueue_);
        qKlv = queueLevelBuffers(klvQueue_);
        qAudio = queueLevelBuffers(audioQueue_);
      }
      std::cout << tag << " diag clients=" << activeClients_.load() << " tracked_clients=" << list
                << " need_data=" << (needData_.load() ? "true" : "false")
                << " ok=" << okCount_.load() << " err=" << errCount_.load()
                << " drop_need_data=" << dropNeedData_.load()
                << " flow_flushing=" << flowFlushing_.load() << " flow_other=" << flowOther_.load()
                << " q_video_in=" << qIn << " q_video_payload=" << qPay << " q_klv=" << qKlv
                << " q_audio=" << qAudio << " raw_pts_ns=" << ptsNs << " norm_pts_ns=" << normalized
                << " rt_ns=" << pts << " duration_ns=" << d << " rate_estimate=" << rateEstimate
                << " caps_fps=" << capsRate << std::endl;
    }
  }
  gst_object_unref(source);
  trySendPendingKeyFrame();
  return true;
}

bool RtspServer::pushInfoTS(const std::vector<uint8_t>& klv, uint64_t ptsNs) {
  if (!klvChannel_.load()) {
    if (!av1KlvNoticeShown_.exchange(true) && timestampDebug()) {
      std::cout << "[RTSP] pushInfoTS ignored (no KLV channel for AV1)" << std::endl;
    }
    return true;
  }
  return AbstractStreamServer::pushInfoTS(klv, ptsNs);
}

void RtspServer::requestKeyFrame() {
  keyFramePending_.store(true);
  trySendPendingKeyFrame();
}

void RtspServer::trySendPendingKeyFrame() {
  if (!keyFramePending_.load()) return;
  bool expected = false;
  if (!keyFrameInProgress_.compare_exchange_strong(expected, true)) return;
  const int64_t now = steadyNowNs();
  const int64_t last = lastKeyFrameSend_.load();
  if (last != 0 && now - last <= 199999999LL) {
    keyFrameInProgress_.store(false);
    return;
  }
  lastKeyFrameSend_.store(now);
  GstElement* encoder = nullptr;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (shuttingDown_.load() || !running_.load()) {
      keyFrameInProgress_.store(false);
      return;
    }
    if (encoder_) {
      encoder = GST_ELEMENT(gst_object_ref(encoder_));
    } else if (mediaElement_ && GST_IS_BIN(mediaElement_)) {
      encoder = gst_bin_get_by_name_recurse_up(GST_BIN(mediaElement_), "encoder");
    }
  }
  if (!encoder) {
    keyFrameInProgress_.store(false);
    return;
  }
  const bool debug = timestampDebug();
  bool sent = false;
  if (GstPad* src = gst_element_get_static_pad(encoder, "src")) {
    const bool up = gst_pad_send_event(
        src, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
    if (debug) std::cout << "[RTSP] force-key-unit encoder-upstream sent=" << up << std::endl;
    sent = sent || up;
    gst_object_unref(src);
  }
  if (!sent) {
    // The downstream request travels through the source's queue: sent to the encoder's sink
    // pad directly, a serialized event waits for the streaming thread and can block the pusher.
    GstElement* source = nullptr;
    {
      std::lock_guard<std::mutex> lock(stateMutex_);
      if (videoSrc_) source = GST_ELEMENT(gst_object_ref(videoSrc_));
    }
    if (source) {
      const bool down = gst_element_send_event(
          source, gst_video_event_new_downstream_force_key_unit(
                      GST_CLOCK_TIME_NONE, GST_CLOCK_TIME_NONE, GST_CLOCK_TIME_NONE, TRUE, 0));
      if (debug) std::cout << "[RTSP] force-key-unit encoder-downstream sent=" << down << std::endl;
      sent = down;
      gst_object_unref(source);
    }
  }
  if (!sent) {
    if (g_signal_lookup("force-IDR", G_OBJECT_TYPE(encoder))) {
      g_signal_emit_by_name(encoder, "force-IDR");
      if (debug) std::cout << "[RTSP] force-IDR signal emitted" << std::endl;
    } else if (g_signal_lookup("force-idr", G_OBJECT_TYPE(encoder))) {
      g_signal_emit_by_name(encoder, "force-idr");
      if (debug) std::cout << "[RTSP] force-idr signal emitted" << std::endl;
    } else {
      gst_object_unref(encoder);
      keyFrameInProgress_.store(false);
      if (debug) std::cout << "[RTSP] force-key-unit sent=0" << std::endl;
      return;
    }
  }
  gst_object_unref(encoder);
  keyFramePending_.store(false);
  keyFrameInProgress_.store(false);
  if (debug) std::cout << "[RTSP] force-key-unit sent=1" << std::endl;
}

// ---- KLV keep-alive --------------------------------------------------------------------

int RtspServer::keepaliveCallback(void* data) {
  auto* self = static_cast<RtspServer*>(data);
  if (!self || !self->klvChannel_.load() || self->shuttingDown_.load()) return G_SOURCE_REMOVE;
  if (self->videoFlowing_.load() || self->activeClients_.load() <= 0) return G_SOURCE_CONTINUE;
  bool running = false;
  {
    std::lock_guard<std::mutex> lock(self->stateMutex_);
    running = self->running_.load();
  }
  if (running) {
    self->pushInfoTS(server_streaming::klvFillerPacket(), static_cast<uint64_t>(steadyNowNs()));
  }
  return G_SOURCE_CONTINUE;
}

void RtspServer::startKeepalive() {
  if (!klvChannel_.load()) return;
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (shuttingDown_.load() || !running_.load() || keepaliveSource_ || !mainLoop_) return;
  GSource* source = g_timeout_source_new(200);
  g_source_set_callback(source, reinterpret_cast<GSourceFunc>(keepaliveCallback), this, nullptr);
  g_source_attach(source, g_main_loop_get_context(mainLoop_));
  keepaliveSource_ = source;
  if (timestampDebug()) std::cout << logTagLocked() << " KLV keepalive started" << std::endl;
}

void RtspServer::stopKeepalive() {
  GSource* source = nullptr;
  std::string tag;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    source = keepaliveSource_;
    keepaliveSource_ = nullptr;
    tag = logTagLocked();
  }
  if (!source) return;
  g_source_destroy(source);
  g_source_unref(source);
  if (timestampDebug()) std::cout << tag << " KLV keepalive stopped" << std::endl;
}
