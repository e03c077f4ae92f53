// Links the pads an RTSP source adds to the branches of a parsed pipeline by hand.
//
// rtspsrc adds its pads from several streaming threads at once (one for each stream), and
// gst_parse's delayed links race then: a pad can be left unlinked, and once every stream's pad
// returned not-linked the source stops ("streaming stopped, reason not-linked"), or the client
// stalls. A pipeline names its source "src" and the first element of each branch
// "branch_<stream>" (a capsfilter that says which stream it takes, say); each pad the source
// adds goes to the first unlinked branch that accepts it. Pads no branch takes stay unlinked:
// nothing reads their streams.
//
// The object must outlive the pipeline's streaming: set the pipeline to NULL before it goes.
#pragma once

#include <gst/gst.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace payload_test {

class RtspBranches {
 public:
  RtspBranches() = default;
  RtspBranches(const RtspBranches&) = delete;
  RtspBranches& operator=(const RtspBranches&) = delete;

  // Connects to `pipeline`'s element "src"; false when it has none or no branch.
  bool attach(GstElement* pipeline) {
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(pipeline));
    GValue item = G_VALUE_INIT;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
        GstElement* element = GST_ELEMENT(g_value_get_object(&item));
        if (std::string(GST_ELEMENT_NAME(element)).rfind("branch_", 0) == 0) {
          branches_.push_back(element);  // the pipeline keeps it alive
        }
        g_value_reset(&item);
      }
      // Declaration order, as the description lists them (the iterator goes newest first).
      std::reverse(branches_.begin(), branches_.end());
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    GstElement* source = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    if (source == nullptr) return false;
    if (!branches_.empty())
      g_signal_connect(source, "pad-added", G_CALLBACK(&RtspBranches::onPadAdded), this);
    gst_object_unref(source);
    return !branches_.empty();
  }

  // What became of each pad the source added, for a failure's message.
  std::string describe() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (events_.empty()) return "the source added no pad";
    std::string out;
    for (const std::string& e : events_) out += (out.empty() ? "" : "; ") + e;
    return out;
  }

 private:
  static void onPadAdded(GstElement*, GstPad* pad, gpointer data) {
    auto* self = static_cast<RtspBranches*>(data);
    std::lock_guard<std::mutex> lock(self->mutex_);
    std::string event = GST_PAD_NAME(pad);
    for (GstElement* branch : self->branches_) {
      GstPad* input = gst_element_get_static_pad(branch, "sink");
      if (input == nullptr) continue;
      const bool linked = !gst_pad_is_linked(input) && gst_pad_can_link(pad, input) &&
                          gst_pad_link(pad, input) == GST_PAD_LINK_OK;
      gst_object_unref(input);
      if (linked) {
        event += std::string(" -> ") + GST_ELEMENT_NAME(branch);
        break;
      }
    }
    if (event == GST_PAD_NAME(pad)) event += " unlinked";
    if (self->events_.size() < 32) self->events_.push_back(event);
  }

  mutable std::mutex mutex_;
  std::vector<GstElement*> branches_;
  std::vector<std::string> events_;
};

}  // namespace payload_test
