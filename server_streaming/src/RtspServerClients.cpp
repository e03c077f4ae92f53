// The RTSP back-end's viewers: admission of each connection, its own session pool, the sessions
// that play, the checks before each request, and the client watchdog on the loop thread (request
// and send time-outs, expired sessions, stalled senders). The library calls the handlers here on
// its client thread, where a connection also closes and is freed: from another thread a client
// is used only while the table still holds it.
#include "server_streaming/RtspServer.hpp"

#include <gst/rtsp-server/rtsp-server.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "RtspServerSupport.hpp"

using server_streaming::rtsp_support::shutDownConnection;

namespace {

// Largest RTSP message body a client may send; requests carry at most a small SDP or a few
// parameters, so anything bigger is refused before it is buffered.
constexpr unsigned kRtspContentLengthLimit = 16384;

// How often the request and send time-outs of the clients are looked at.
constexpr unsigned kWatchdogPeriodMs = 200;

server_streaming::ClientTable::Id idOf(const void* handle) {
  return reinterpret_cast<server_streaming::ClientTable::Id>(handle);
}

GstRTSPClient* clientOf(server_streaming::ClientTable::Id id) {
  return reinterpret_cast<GstRTSPClient*>(id);
}

void shutDownClient(server_streaming::ClientTable::Id id) {
  shutDownConnection(clientOf(id));
}

// What the client's socket still has to send, and whether it has room for more.
bool readSendQueue(server_streaming::ClientTable::Id id,
                   server_streaming::ClientTable::SendQueue& queue) {
  GstRTSPConnection* conn = gst_rtsp_client_get_connection(clientOf(id));
  GSocket* socket = conn ? gst_rtsp_connection_get_write_socket(conn) : nullptr;
  int pending = 0;
  if (!socket || ::ioctl(g_socket_get_fd(socket), TIOCOUTQ, &pending) != 0) return false;
  queue.pendingBytes = pending;
  // A full send queue (the socket without room) holds the library's output for every
  // viewer of the stream, however much the viewer still reads.
  pollfd room{g_socket_get_fd(socket), POLLOUT, 0};
  queue.full = ::poll(&room, 1, 0) != 1 || (room.revents & POLLOUT) == 0;
  return true;
}

}  // namespace

// ---- clients ---------------------------------------------------------------------------

bool RtspServer::isClientAllowed(GstRTSPClient* client, std::string* ipOut,
                                 std::string* ruleOut) const {
  const std::string rule = clients_.rule();
  std::string ip;
  if (client) {
    if (GstRTSPConnection* conn = gst_rtsp_client_get_connection(client)) {
      if (const gchar* text = gst_rtsp_connection_get_ip(conn)) ip = text;
    }
  }
  if (ip.rfind("::ffff:", 0) == 0) ip = ip.substr(7);
  if (ipOut) *ipOut = ip;
  if (ruleOut) *ruleOut = rule;
  return server_streaming::ClientFilter(rule).admits(ip);
}

void RtspServer::onClientConnectedStatic(GstRTSPServer*, GstRTSPClient* c, void* self) {
  if (self) static_cast<RtspServer*>(self)->onClientConnected(c);
}

void RtspServer::onClientConnected(GstRTSPClient* client) {
  if (shuttingDown_.load()) return;
  std::string ip, rule;
  const bool debug = timestampDebug();
  if (!isClientAllowed(client, &ip, &rule)) {
    std::string tag;
    {
      std::lock_guard<std::mutex> lock(stateMutex_);
      tag = logTagLocked();
    }
    if (debug) {
      std::cerr << tag << " rejecting client ip=" << (ip.empty() ? "(unknown)" : ip)
                << " filter=" << describeClientFilterRule(rule) << std::endl;
    }
    // Closing the client before its watch is attached is refused by the library; shutting
    // its socket down makes the watch see the end of the connection and close it.
    shutDownConnection(client);
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  const auto admission = clients_.admit(idOf(client), ip, now);
  // The evicted connection's end comes through the loop as any other. Connections close on the
  // library's client thread: the handle is only used while the table still holds it.
  if (admission.evicted) clients_.withClient(*admission.evicted, shutDownClient);
  if (admission.verdict != server_streaming::ClientAdmission::Verdict::Admitted) {
    if (clients_.refusalLogDue(now)) {
      std::string tag;
      {
        std::lock_guard<std::mutex> lock(stateMutex_);
        tag = logTagLocked();
      }
      std::cerr << tag << " refusing connection ip=" << ip << ": "
                << server_streaming::ClientAdmission::describe(admission.verdict) << " ("
                << clients_.connectionsFrom(ip) << " from it, " << clients_.connections()
                << " in all)" << std::endl;
    }
    shutDownConnection(client);
    return;
  }
  gst_rtsp_client_set_content_length_limit(client, kRtspContentLengthLimit);
  // A session pool per connection: a session id is then only found on the connection that
  // created it, so another connection can neither drive it nor end it (naming a session on a
  // shared pool attaches it to the naming connection, which removes it when it closes).
  GstRTSPSessionPool* pool = gst_rtsp_session_pool_new();
  gst_rtsp_session_pool_set_max_sessions(pool, 8);
  gst_rtsp_client_set_session_pool(client, pool);
  g_signal_connect(pool, "session-removed", G_CALLBACK(onSessionRemovedStatic), this);
  g_signal_connect(client, "closed", G_CALLBACK(onClientClosedStatic), this);
  g_signal_connect(client, "new-session", G_CALLBACK(onNewSessionStatic), this);
  g_signal_connect(client, "play-request", G_CALLBACK(onPlayRequestStatic), this);
  g_signal_connect(client, "pause-request", G_CALLBACK(onPauseRequestStatic), this);
  for (const char* signal :
       {"pre-setup-request", "pre-play-request", "pre-pause-request", "pre-teardown-request",
        "pre-set-parameter-request", "pre-get-parameter-request", "pre-record-request",
        "pre-announce-request", "pre-options-request", "pre-describe-request"}) {
    const bool setup = std::strcmp(signal, "pre-setup-request") == 0;
    g_signal_connect(client, signal,
                     setup ? G_CALLBACK(onPreSetupRequestStatic) : G_CALLBACK(onPreRequestStatic),
                     this);
  }
  const int n = activeClients_.fetch_add(1) + 1;
  std::string tag;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    tag = logTagLocked();
    trackSignalSourceLocked(client);
    trackSignalSourceLocked(pool);
  }
  g_object_unref(pool);
  if (debug) {
    std::cout << tag << " client-connected (" << static_cast<void*>(client)
              << ", ip=" << (ip.empty() ? "(unknown)" : ip)
              << ", filter=" << describeClientFilterRule(rule) << ")" << std::endl;
    std::cout << tag << " clients active=" << n
              << " tracked=" << clients_.describe(std::chrono::steady_clock::now()) << std::endl;
  }
  if (klvChannel_.load() && !videoFlowing_.load()) startKeepalive();
}

void RtspServer::onClientClosedStatic(GstRTSPClient* c, void* self) {
  if (self) static_cast<RtspServer*>(self)->onClientClosed(c);
}

void RtspServer::onClientClosed(GstRTSPClient* client) {
  if (shuttingDown_.load()) return;
  std::string tag;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    tag = logTagLocked();
  }
  const auto closed = clients_.close(idOf(client));
  if (timestampDebug()) {
    const std::string ip = closed.address.empty() ? "(unknown)" : closed.address;
    std::cout << tag << " client-closed (" << static_cast<void*>(client) << ", ip=" << ip
              << ", tracked_after=" << clients_.size()
              << ", clients=" << clients_.describe(std::chrono::steady_clock::now()) << ")"
              << std::endl;
  }
  releaseSignalSource(client);
  if (GstRTSPSessionPool* pool = gst_rtsp_client_get_session_pool(client)) {
    releaseSignalSource(pool);
    g_object_unref(pool);
  }
  int count = activeClients_.load();
  while (count > 0 && !activeClients_.compare_exchange_weak(count, count - 1)) {}
  if (activeClients_.load() == 0) {
    videoFlowing_.store(false);
    needData_.store(false);
    needDataFalseSince_.store(0);
    stopKeepalive();
    std::lock_guard<std::mutex> lock(stateMutex_);
    resetTimelines();
  }
}

void RtspServer::onNewSessionStatic(GstRTSPClient* c, GstRTSPSession* s, void* self) {
  if (self) static_cast<RtspServer*>(self)->onNewSession(c, s);
}

void RtspServer::onNewSession(GstRTSPClient* client, GstRTSPSession* session) {
  const int timeoutMs = clients_.limits().sessionTimeoutMs;
  if (timeoutMs > 0) gst_rtsp_session_set_timeout(session, std::max(1, timeoutMs / 1000));
  clients_.addSession(idOf(client), idOf(session));
}

void RtspServer::onPlayRequestStatic(GstRTSPClient* c, void* ctx, void* self) {
  auto* context = static_cast<GstRTSPContext*>(ctx);
  if (self && context) static_cast<RtspServer*>(self)->onSessionPlaying(c, context->session, true);
}

void RtspServer::onPauseRequestStatic(GstRTSPClient* c, void* ctx, void* self) {
  auto* context = static_cast<GstRTSPContext*>(ctx);
  if (self && context) static_cast<RtspServer*>(self)->onSessionPlaying(c, context->session, false);
}

void RtspServer::onSessionRemovedStatic(void*, GstRTSPSession* session, void* self) {
  if (self) static_cast<RtspServer*>(self)->onSessionRemoved(session);
}

void RtspServer::onSessionPlaying(GstRTSPClient* client, GstRTSPSession* session, bool playing) {
  if (!session || shuttingDown_.load()) return;
  clients_.setPlaying(idOf(client), idOf(session), playing);
  if (playing) {
    // A viewer that starts playing needs a key frame with its headers to show anything; a
    // connection that only probes or waits does not.
    keyFramePending_.store(true);
    trySendPendingKeyFrame();
  }
}

void RtspServer::onSessionRemoved(GstRTSPSession* session) {
  clients_.removeSession(idOf(session));
}

// The library sends a TCP-interleaved stream's next packet only when one of its TCP viewers has
// room, and looks again only when a packet was sent to a viewer or a new one came; its appsink
// holds one packet and blocks the media's output (the UDP viewers' too) while full. A TCP viewer
// that went away (or was dropped) with its queue full left that packet untaken and nothing to
// wake the sender: the stream stopped for every viewer of the camera, for good. So the watchdog
// wakes each stream's sender as a sent packet does (through one of the stream's transports):
// it looks again, and takes the packet when a TCP viewer has room or none is left; while every
// TCP viewer's queue is full it takes nothing (a slow viewer holds the stream until it is
// dropped). Taking the packet out of the appsink ourselves, as this did before, broke the
// sender: it had seen the packet and then waited for it on the empty appsink holding the
// stream's lock, and a look at an empty appsink (a pull with no wait) ends the appsink's note
// that someone waits, so the next packet woke nobody and the stream stopped for good.
void RtspServer::releaseStalledSenders() {
  GstRTSPMedia* media = nullptr;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (currentMedia_) media = static_cast<GstRTSPMedia*>(g_weak_ref_get(&currentMedia_->ref));
  }
  if (!media) return;
  const guint streams = gst_rtsp_media_n_streams(media);
  for (guint i = 0; i < streams; ++i) {
    GstRTSPStream* stream = gst_rtsp_media_get_stream(media, i);
    if (!stream) continue;
    GList* transports = gst_rtsp_stream_transport_filter(stream, nullptr, nullptr);
    if (transports)
      gst_rtsp_stream_transport_message_sent(GST_RTSP_STREAM_TRANSPORT(transports->data));
    g_list_free_full(transports, g_object_unref);
  }
  g_object_unref(media);
}

// ---- client watchdog -------------------------------------------------------------------

// Runs on the loop thread. Connections close and are freed on the library's client thread, so a
// client found here is used only while the table still holds it (ClientTable::withClient).
int RtspServer::watchdogCallback(void* data) {
  auto* self = static_cast<RtspServer*>(data);
  if (!self || self->shuttingDown_.load()) return G_SOURCE_REMOVE;
  self->watchClients();
  return G_SOURCE_CONTINUE;
}

void RtspServer::setSendQueueLookHook(SendQueueLookHook hook) {
  std::lock_guard<std::mutex> lock(lookHookMutex_);
  lookHook_ = hook ? std::make_shared<const SendQueueLookHook>(std::move(hook)) : nullptr;
}

void RtspServer::watchClients() {
  const auto now = std::chrono::steady_clock::now();
  std::shared_ptr<const SendQueueLookHook> hook;
  {
    std::lock_guard<std::mutex> lock(lookHookMutex_);
    hook = lookHook_;
  }
  const auto drops = clients_.watch(now, [&hook](server_streaming::ClientTable::Id id,
                                                 server_streaming::ClientTable::SendQueue& queue) {
    if (!readSendQueue(id, queue)) return false;
    if (hook) (*hook)(queue);
    return true;
  });
  endExpiredSessions(now);
  releaseStalledSenders();
  for (const auto& drop : drops) {
    // Connections that were never used, or are no longer, go without a line each.
    const bool unused = std::strcmp(drop.why, "no request") == 0 ||
                        std::strcmp(drop.why, "idle without a session") == 0;
    if (timestampDebug() || !unused) {
      std::cerr << "[RTSP] dropping client ip="
                << (drop.address.empty() ? "(unknown)" : drop.address) << ": " << drop.why
                << std::endl;
    }
    // It may have closed on its own since the look (on the client thread), and been freed.
    clients_.withClient(drop.id, shutDownClient);
  }
}

// The library ends expired sessions only in pools whose owner asks it to, and each connection
// has a pool of its own: a session set up and then neither played nor kept alive stayed, with
// its place under the session caps, for as long as its connection (a few idle connections
// could hold every place, and every later viewer was refused). Sessions playing over their
// connection never expire; the others end after the time-out their SETUP answer gave.
void RtspServer::endExpiredSessions(std::chrono::steady_clock::time_point now) {
  if (clients_.limits().sessionTimeoutMs <= 0 ||
      now - lastSessionCleanup_ < std::chrono::seconds(1)) {
    return;
  }
  lastSessionCleanup_ = now;
  // Each connection is held (a reference taken while the table still has it: it closes on the
  // library's client thread and may be freed right after) before its pool is asked for, outside
  // the table's lock.
  std::vector<GstRTSPClient*> held;
  for (const auto id : clients_.withSessions()) {
    clients_.withClient(id, [&held](server_streaming::ClientTable::Id alive) {
      held.push_back(static_cast<GstRTSPClient*>(g_object_ref(clientOf(alive))));
    });
  }
  std::vector<GstRTSPSessionPool*> pools;
  for (GstRTSPClient* client : held) {
    if (GstRTSPSessionPool* pool = gst_rtsp_client_get_session_pool(client)) pools.push_back(pool);
    g_object_unref(client);
  }
  // Outside the table's lock: an ended session is reported to onSessionRemoved, which takes it.
  for (GstRTSPSessionPool* pool : pools) {
    gst_rtsp_session_pool_cleanup(pool);
    g_object_unref(pool);
  }
}

void RtspServer::startWatchdogLocked() {
  if (watchdogSource_ || !mainLoop_) return;
  GSource* source = g_timeout_source_new(kWatchdogPeriodMs);
  g_source_set_callback(source, reinterpret_cast<GSourceFunc>(watchdogCallback), this, nullptr);
  g_source_attach(source, g_main_loop_get_context(mainLoop_));
  watchdogSource_ = source;
}

int RtspServer::onPreRequestStatic(GstRTSPClient* c, void* ctx, void* self) {
  auto* context = static_cast<GstRTSPContext*>(ctx);
  auto* server = static_cast<RtspServer*>(self);
  if (!server || !context) return GST_RTSP_STS_OK;
  return server->onPreRequest(c, context->session, false);
}

int RtspServer::onPreSetupRequestStatic(GstRTSPClient* c, void* ctx, void* self) {
  auto* context = static_cast<GstRTSPContext*>(ctx);
  auto* server = static_cast<RtspServer*>(self);
  if (!server || !context) return GST_RTSP_STS_OK;
  return server->onPreRequest(c, context->session, true);
}

int RtspServer::onPreRequest(GstRTSPClient* client, GstRTSPSession* session, bool setup) {
  using Request = server_streaming::ClientTable::Request;
  // A SETUP without a session creates one.
  const auto check = clients_.checkRequest(idOf(client), idOf(session), setup && !session,
                                           std::chrono::steady_clock::now());
  if (check.request == Request::Allowed) return GST_RTSP_STS_OK;
  if (check.request == Request::ForeignSession) return GST_RTSP_STS_SESSION_NOT_FOUND;
  if (clients_.refusalLogDue(std::chrono::steady_clock::now())) {
    std::cerr << "[RTSP] refusing a new session of ip=" << check.address << ": "
              << server_streaming::ClientAdmission::describe(check.why) << " ("
              << clients_.sessions() << " sessions in all)" << std::endl;
  }
  return GST_RTSP_STS_NOT_ENOUGH_BANDWIDTH;
}
