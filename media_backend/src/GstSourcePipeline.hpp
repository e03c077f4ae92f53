#pragma once

// Internal: the pipeline, named source and appsink of a GStreamer frame source, with the
// start, teardown and bus-reading steps both sources share.

#include <gst/gst.h>

#include <string>

namespace media_backend::gst_source {

// "message (debug)" of an error or warning message; the debug text alone when the message is
// empty.
std::string messageText(GstMessage* message);

struct StartTexts {
  const char* parseFailed;    // no pipeline and no GError
  const char* sourceMissing;  // the named source element is absent
  const char* startFailed;    // PLAYING refused without a bus message
  const char* stateFailed;    // the state change failed afterwards without a bus message
};

class SourcePipeline {
 public:
  ~SourcePipeline() { teardown(); }

  bool started() const { return started_; }
  GstElement* sink() const { return sink_; }

  // Parses `text`, sets `property` of the element `sourceName` to `value`, finds the appsink
  // `sinkName` and starts the pipeline. `failureMessages` are the bus messages whose text
  // explains a failed start. On failure `error` is set and the caller tears down.
  bool start(const std::string& text, const char* sourceName, const char* property,
             const std::string& value, const char* sinkName, GstMessageType failureMessages,
             const StartTexts& texts, std::string& error);
  // Pops one message of `types`, waiting at most `waitNs`. Returns its type
  // (GST_MESSAGE_UNKNOWN when there is none) and, for errors and warnings, its text in `text`.
  GstMessageType popMessage(GstMessageType types, std::string& text, GstClockTime waitNs = 0);
  // State NULL (waiting up to 500 ms), then every reference dropped.
  void teardown();

 private:
  bool failedStart_(GstMessageType failureMessages, const char* fallback, std::string& error);

  GstElement* pipeline_ = nullptr;
  GstElement* source_ = nullptr;
  GstElement* sink_ = nullptr;
  bool started_ = false;
};

}  // namespace media_backend::gst_source
