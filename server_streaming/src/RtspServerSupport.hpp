#pragma once
// What the RTSP back-end's files share (RtspServer.cpp: start, stop, media and restarts;
// RtspServerClients.cpp: viewers and their watchdog; RtspServerFeeding.cpp: pushes, key frames
// and the KLV keep-alive): GStreamer helpers and the weak hold on a signal source. Private to
// the back-end; the public header keeps GStreamer out.

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

#include <string>

#include "server_streaming/RtspServer.hpp"

// A media, client or session pool carrying our signal handlers, held weakly (see the header).
struct RtspServer::SignalSource {
  GWeakRef ref;
  explicit SignalSource(gpointer object) { g_weak_ref_init(&ref, object); }
  ~SignalSource() { g_weak_ref_clear(&ref); }
  SignalSource(const SignalSource&) = delete;
  SignalSource& operator=(const SignalSource&) = delete;
};

namespace server_streaming::rtsp_support {

// Prints the appsrc's caps, its source pad's and its peer's, each line after the prefix.
void dumpAppsrcCaps(GstAppSrc* src, const std::string& prefix);
// Whether the appsrc's source pad, or its peer, has negotiated caps.
bool padOrPeerHasCaps(GstAppSrc* src);
bool hasProperty(GstElement* element, const char* name);
// The queue's level in buffers, -1 when the element has no such property.
int queueLevelBuffers(GstElement* queue);
// Ends a client's connection from any thread (the client closes on its own thread).
void shutDownConnection(GstRTSPClient* client);

}  // namespace server_streaming::rtsp_support
