#include "RtspServerSupport.hpp"

#include <iostream>

namespace server_streaming::rtsp_support {

namespace {

std::string capsToString(GstCaps* caps) {
  if (!caps) return "(null)";
  gchar* text = gst_caps_to_string(caps);
  std::string out = text ? text : "(null)";
  g_free(text);
  return out;
}

}  // namespace

void dumpAppsrcCaps(GstAppSrc* src, const std::string& prefix) {
  if (!src) {
    std::cout << prefix << " appsrc=null" << std::endl;
    return;
  }
  GstCaps* caps = nullptr;
  g_object_get(src, "caps", &caps, nullptr);
  std::cout << prefix << " appsrc.caps=" << capsToString(caps) << std::endl;
  if (caps) gst_caps_unref(caps);
  GstPad* pad = gst_element_get_static_pad(GST_ELEMENT(src), "src");
  if (!pad) {
    std::cout << prefix << " appsrc.srcpad=(null)" << std::endl;
    return;
  }
  GstCaps* current = gst_pad_get_current_caps(pad);
  std::cout << prefix << " appsrc.srcpad.current-caps=" << capsToString(current) << std::endl;
  if (current) gst_caps_unref(current);
  if (GstPad* peer = gst_pad_get_peer(pad)) {
    GstCaps* peerCaps = gst_pad_get_current_caps(peer);
    std::cout << prefix << " appsrc.peer.current-caps=" << capsToString(peerCaps) << std::endl;
    if (peerCaps) gst_caps_unref(peerCaps);
    gst_object_unref(peer);
  }
  gst_object_unref(pad);
}

bool padOrPeerHasCaps(GstAppSrc* src) {
  bool has = false;
  GstPad* pad = gst_element_get_static_pad(GST_ELEMENT(src), "src");
  if (!pad) return false;
  if (GstCaps* caps = gst_pad_get_current_caps(pad)) {
    has = true;
    gst_caps_unref(caps);
  } else if (GstPad* peer = gst_pad_get_peer(pad)) {
    if (GstCaps* peerCaps = gst_pad_get_current_caps(peer)) {
      has = true;
      gst_caps_unref(peerCaps);
    }
    gst_object_unref(peer);
  }
  gst_object_unref(pad);
  return has;
}

bool hasProperty(GstElement* element, const char* name) {
  return element && g_object_class_find_property(G_OBJECT_GET_CLASS(element), name) != nullptr;
}

int queueLevelBuffers(GstElement* queue) {
  if (!hasProperty(queue, "current-level-buffers")) return -1;
  guint level = 0;
  g_object_get(queue, "current-level-buffers", &level, nullptr);
  return static_cast<int>(level);
}

// Ends a client's connection from a thread other than the client's own: its sockets are shut
// down, and the client's watch, on the library's client thread, sees the end of the connection
// and closes the client there. Closing the client from here (gst_rtsp_client_close, which a
// filter's REMOVE also calls) frees the connection's streams under a watch that may be reading
// them on that thread: the watch then spun on the freed stream (GLib criticals by the million)
// and its peer was never answered nor closed.
void shutDownConnection(GstRTSPClient* client) {
  GstRTSPConnection* conn = client ? gst_rtsp_client_get_connection(client) : nullptr;
  if (!conn) return;
  GSocket* read = gst_rtsp_connection_get_read_socket(conn);
  GSocket* write = gst_rtsp_connection_get_write_socket(conn);
  if (read) g_socket_shutdown(read, TRUE, TRUE, nullptr);
  if (write && write != read) g_socket_shutdown(write, TRUE, TRUE, nullptr);
}

}  // namespace server_streaming::rtsp_support
