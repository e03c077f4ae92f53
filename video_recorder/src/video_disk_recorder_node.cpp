// VideoDiskRecorderNode: construction, settings, and the recording start and stop sequences.
// The input path is in recorder_node_input.cpp, snapshots and the recording's file times in
// recorder_node_snapshot.cpp, the disk status in recorder_node_disk.cpp.

#include "video_recorder/VideoDiskRecorderNode.hpp"

#include <gst/gst.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "media_backend/GstVideoBackend.hpp"
#include "rclcpp_components/register_node_macro.hpp"
#include "video_recorder/MediaRoot.hpp"

namespace {

using Trigger = std_srvs::srv::Trigger;
namespace media = video_recorder::media;

// The base names start with a slash because they are appended straight to the root's text: a root
// of "/data" gives "/data/rec_" and "/data/snap_".
constexpr const char* kSnapshotBaseName = "/snap_";
constexpr const char* kNothingRecorded = "Rien n'a été enregistré (aucune image).";
constexpr const char* kVideoBaseName = "/rec_";

}  // namespace

// The settings are registered and checked before anything that reads them, so the publisher and
// the subscriptions below start from corrected values. A topic name the client library refuses
// makes checkConfiguredValues_ throw, and the node is then not constructed at all.
VideoDiskRecorderNode::VideoDiskRecorderNode(const rclcpp::NodeOptions& options)
    : node_utility::ConfigurableNode("video_disk_recorder",
                                     rclcpp::NodeOptions(options).use_intra_process_comms(true)),
      contracts_(get_namespace()),
      debugLogger_(rclcpp::get_logger("debug_logger")) {
  registerParameters_();
  checkConfiguredValues_();
  createServices_();
  // Callbacks inside one mutually exclusive group do not overlap, while the two groups may run
  // side by side under a multi-threaded executor. A slow picture callback therefore need not hold
  // back the KLV packets.
  pictureGroup_ = create_callback_group(rclcpp::CallbackGroupType::MutuallyExclusive, true);
  klvGroup_ = create_callback_group(rclcpp::CallbackGroupType::MutuallyExclusive, true);
  createDiskStatusPublisher();
  connectPictureSubscriber();
  connectAudioSubscriber();
  connectKlvSubscriber();
  startDiskStatusTimer();
  recorder_.setFailureCallback([this](const std::string& reason) { onRecorderFailure_(reason); });
  RCLCPP_INFO(get_logger(), "Prêt : appelez /start_recording pour démarrer.");
}

// Teardown goes from the activities to the objects they use: the recording is stopped first, then
// the threads are joined, then the timer, services, subscriptions and groups are released.
// Resetting a member earlier would take it away from a thread that may still be using it.
VideoDiskRecorderNode::~VideoDiskRecorderNode() {
  {
    std::lock_guard<std::mutex> lock(failureMutex_);
    closing_ = true;
    failureStop_.reset();
  }
  // When a recording is on, this launches the stop worker that is joined below; when none is on,
  // it returns false and changes nothing.
  stopRecordingInternal();
  std::thread worker;
  {
    std::lock_guard<std::mutex> lock(stopWorkerMutex_);
    // The thread is moved out under the lock and joined outside it, so stopWorkerMutex_ is not
    // held for the length of a pipeline teardown.
    worker = std::move(stopWorker_);
  }
  // finishGstreamerStop works on this object's members, so the destructor has to wait for it here.
  // Destroying a std::thread that is still joinable would also terminate the process.
  if (worker.joinable()) worker.join();
  // This call counts when stopRecordingInternal returned early because no recording was on, and so
  // did not reach its own stop of the push worker.
  stopRecorderPushWorker();
  diskGuard_.stop();
  diskStatusTimer_.reset();
  startService_.reset();
  stopService_.reset();
  snapshotService_.reset();
  imageSubscription_.reset();
  klvSubscription_.reset();
  audioSubscription_.reset();
  pictureGroup_.reset();
  klvGroup_.reset();
}

// ---- settings -----------------------------------------------------------------------------

namespace {

// Why recordings cannot be encoded in `codec` here: the recorder writes H.264 or H.265, with the
// encoder element this machine has (an unknown name was recorded as H.264 without a word).
std::string recordingCodecError(const std::string& codec) {
  using media_backend::GstVideoBackend;
  const GstVideoBackend::Codec kind = GstVideoBackend::codecFromString(codec);
  if (kind != GstVideoBackend::Codec::H264 && kind != GstVideoBackend::Codec::H265) {
    return "codec '" + codec + "' is not recorded (h264, h265)";
  }
  // gst_init_check reports a failed initialisation through its result, where gst_init would end
  // the process. The check comes before supports() because a set request may name a codec before
  // anything else has started GStreamer.
  if (!gst_is_initialized() && !gst_init_check(nullptr, nullptr, nullptr)) {
    return "codec '" + codec + "' cannot be checked: GStreamer does not start";
  }
  // An empty text means the codec is accepted; the callers test it with empty().
  if (GstVideoBackend::instance().supports(kind)) return "";
  return "codec '" + codec + "' cannot be encoded here (no " + GstVideoBackend::codecName(kind) +
         " encoder among the GStreamer elements of this machine)";
}

// Why the folder of a resolved base cannot take files: it cannot be made, or is not writable.
std::string folderError(const std::string& resolvedBase) {
  // The last component of a base is a file name prefix, not a folder: "/data/rec_" gives the
  // folder "/data", and "/data/cam/" gives "/data/cam".
  const std::filesystem::path folder = std::filesystem::path(resolvedBase).parent_path();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // The error code is tested and not the return value, because create_directories also returns
  // false, without an error, when the folder already exists.
  if (ec) return "folder '" + folder.string() + "' cannot be made: " + ec.message();
  // An existing folder passes the step above even when this process may not write to it, so write
  // access is asked separately.
  if (::access(folder.c_str(), W_OK) != 0) {
    return "folder '" + folder.string() + "' is not writable: " + std::strerror(errno);
  }
  return "";
}

}  // namespace

// Binds each setting to its member, its name, its default and, where needed, a callback for later
// changes. A callback refuses a value by throwing std::invalid_argument, so the checks stand
// before the side effects (reconnecting, updating the disk settings) and a refused value triggers
// none of them.
void VideoDiskRecorderNode::registerParameters_() {
  // The root of every file the recorder writes. Only the configuration files set it: a set
  // request from the graph would move the recordings, and the folder walked every second,
  // anywhere on the disk.
  registerConfig<std::string>(
      media_root_, "media_root", media::kDefaultMediaRoot, [](const std::string&) {
        throw std::invalid_argument("media_root is read from the configuration files only");
      });
  // This has to precede the two file bases: their defaults are built from mediaRoot_, and their
  // checks resolve new values against it.
  mediaRoot_ = media::normalizeRoot(media_root_);
  // Builds one checking callback per setting. The inner lambda keeps `name` as a bare pointer,
  // which holds because the callers pass string literals.
  auto baseCheck = [this](const char* name) {
    return [this, name](const std::string& value) {
      const media::ResolvedBase resolved = media::resolveBase(mediaRoot_, value);
      if (!resolved.ok()) throw std::invalid_argument(std::string(name) + ": " + resolved.error);
      // Stored only once its folder exists and takes files.
      if (const std::string error = folderError(resolved.path); !error.empty()) {
        throw std::invalid_argument(std::string(name) + ": " + error);
      }
    };
  };
  // Zero is accepted, -1 is refused. The throw comes first, so updateDiskSettings_ runs for
  // accepted values only.
  auto notNegative = [this](const char* name) {
    return [this, name](const int& value) {
      if (value < 0) {
        throw std::invalid_argument(std::string(name) + " must not be negative (" +
                                    std::to_string(value) + ")");
      }
      updateDiskSettings_();
    };
  };

  registerConfig<std::string>(vid_file_base_, "vid_file_base", mediaRoot_.string() + kVideoBaseName,
                              [this, check = baseCheck("vid_file_base")](const std::string& v) {
                                check(v);
                                // The disk settings carry the video base to diskCheckRefuses_ and
                                // startRecordingInternal, so they are refreshed after an accepted
                                // change. The snapshot base below has no such step.
                                updateDiskSettings_();
                              });
  registerConfig<std::string>(pic_file_base_, "pic_file_base",
                              mediaRoot_.string() + kSnapshotBaseName, baseCheck("pic_file_base"));
  // No callback is needed: startRecordingInternal reads the value when it starts the recorder, and
  // a change during a recording reaches the pipeline with the next start. The bitrate below works
  // the same way.
  registerConfig<int>(split_duration_, "split_duration", 300);
  registerConfig<std::string>(codec_, "codec", "h265", [](const std::string& value) {
    if (const std::string error = recordingCodecError(value); !error.empty()) {
      throw std::invalid_argument(error);
    }
  });
  registerConfig<int>(bitrate_, "bitrate", 40000000);
  registerConfig<int>(preset_level_, "preset_level", 1, [this](const int&) {
    // Out-of-range levels are pulled in rather than refused: 9 becomes 4 and -1 becomes 0. The
    // clamped value is then copied to presetLevelInUse_.
    preset_level_ = std::clamp(preset_level_, 0, 4);
    presetLevelInUse_ = preset_level_;
  });
  registerConfig<std::string>(input_topic_, "input_topic", "/core_capture/camera/image",
                              [this](const std::string& v) {
                                // The name is checked before the subscription is touched, so a
                                // refused name leaves the current one connected. The other topic
                                // settings follow the same order.
                                refuseBadTopic_("input_topic", v);
                                connectPictureSubscriber();
                              });
  // Relative: the KLV node publishes "metadata/klv" in the camera's namespace.
  registerConfig<std::string>(klv_topic_, "klv_topic", "metadata/klv",
                              [this](const std::string& v) {
                                refuseBadTopic_("klv_topic", v);
                                connectKlvSubscriber();
                              });
  registerConfig<std::string>(audio_topic_, "audio_topic", "audio/opus",
                              [this](const std::string& v) {
                                refuseBadTopic_("audio_topic", v);
                                connectAudioSubscriber();
                              });
  registerConfig<bool>(audio_enabled_, "audio_enabled", true,
                       [this](const bool&) { connectAudioSubscriber(); });
  registerConfig<int>(snapshot_jpeg_quality_, "snapshot_jpeg_quality", 95, [this](const int&) {
    // Clamped like the preset level: 0 becomes 1 and 150 becomes 100, without an error to the
    // caller.
    snapshot_jpeg_quality_ = std::clamp(snapshot_jpeg_quality_, 1, 100);
    snapshotQualityInUse_ = snapshot_jpeg_quality_;
  });
  registerConfig<int>(max_dir_size_mb_, "max_dir_size_mb", 8192, notNegative("max_dir_size_mb"));
  registerConfig<int>(min_fs_free_mb_, "min_fs_free_mb", 1024, notNegative("min_fs_free_mb"));
  registerConfig<std::string>(disk_status_topic_, "disk_status_topic", "disk_status",
                              [this](const std::string& v) {
                                refuseBadTopic_("disk_status_topic", v);
                                createDiskStatusPublisher();
                              });
  registerConfig<int>(disk_status_period_ms_, "disk_status_period_ms", 1000,
                      [this](const int&) { startDiskStatusTimer(); });

  for (const char* flag : {"private_debug_mode", "private_debug_verbeux_mode"}) {
    // Both flags share this callback and each change recomputes the result from the two of them,
    // so switching one off keeps the debug log on while the other is still set.
    attachCallback<bool>(flag, [this](const bool&) {
      debugEnabled_ = private_debug_mode || private_debug_verbeux_mode;
    });
  }
  // The callbacks above answer later changes, so the values loaded at start are combined once
  // here.
  debugEnabled_ = private_debug_mode || private_debug_verbeux_mode;
}

// Must run after registerParameters_, which fills the members and mediaRoot_. Bases, codec and
// disk limits are repaired in place with a warning; topic names have no fallback here, and a bad
// one throws out of the constructor.
void VideoDiskRecorderNode::checkConfiguredValues_() {
  // Values read at construction do not pass the change callbacks: what cannot be used falls back
  // to the default with a warning.
  struct Base {
    std::string* value;
    const char* name;
    const char* defaultName;
  };
  for (const Base& base : {Base{&vid_file_base_, "vid_file_base", kVideoBaseName},
                           Base{&pic_file_base_, "pic_file_base", kSnapshotBaseName}}) {
    const media::ResolvedBase resolved = media::resolveBase(mediaRoot_, *base.value);
    if (!resolved.ok()) {
      // For example, with a root of "/data" a refused vid_file_base becomes "/data/rec_" and a
      // refused pic_file_base "/data/snap_".
      const std::string fallback = mediaRoot_.string() + base.defaultName;
      RCLCPP_WARN(get_logger(), "[RecorderNode] %s refused (%s): using '%s'", base.name,
                  resolved.error.c_str(), fallback.c_str());
      *base.value = fallback;
    }
  }
  if (const std::string error = recordingCodecError(codec_); !error.empty()) {
    // The warning names the file the codec came from when settingSource knows one; an empty answer
    // is reported as "set at start".
    const std::string file = settingSource("codec");
    const std::string source = file.empty() ? "set at start" : "from " + file;
    RCLCPP_WARN(get_logger(), "[RecorderNode] codec (%s) refused: %s; using 'h265'", source.c_str(),
                error.c_str());
    codec_ = "h265";
  }
  for (auto [value, name, fallback] :
       {std::tuple<int*, const char*, int>{&max_dir_size_mb_, "max_dir_size_mb", 8192},
        {&min_fs_free_mb_, "min_fs_free_mb", 1024}}) {
    // Only negative values are replaced: -5 for max_dir_size_mb becomes 8192, while 0 is kept, as
    // in the change callback.
    if (*value < 0) {
      RCLCPP_WARN(get_logger(), "[RecorderNode] %s must not be negative (%d): using %d", name,
                  *value, fallback);
      *value = fallback;
    }
  }
  // A name the client library refuses would make a subscription throw at the next start.
  for (auto [topic, name] :
       {std::pair<const std::string*, const char*>{&input_topic_, "input_topic"},
        {&klv_topic_, "klv_topic"},
        {&audio_topic_, "audio_topic"},
        {&disk_status_topic_, "disk_status_topic"}}) {
    refuseBadTopic_(name, *topic);
  }
  // No change callback has run yet, so the in-use copies are filled here. The disk settings are
  // updated last, so that they take the bases and limits as corrected above.
  presetLevelInUse_ = preset_level_;
  snapshotQualityInUse_ = snapshot_jpeg_quality_;
  updateDiskSettings_();
}

// Throws std::invalid_argument with the setting's name in front, which serves both callers: a
// change callback refuses the request, and the constructor's check fails the construction. A blank
// topic passes, because it stands for a disabled subscription and not for a wrong name.
void VideoDiskRecorderNode::refuseBadTopic_(const std::string& name,
                                            const std::string& topic) const {
  if (topicIsBlank_(topic)) return;
  const std::string error = topicNameError(topic);
  if (!error.empty()) throw std::invalid_argument(name + ": " + error);
}

bool VideoDiskRecorderNode::topicIsBlank_(const std::string& topic) const {
  // The empty string counts as blank too, since the search then also finds nothing; " \n" is blank
  // and " a" is not.
  return topic.find_first_not_of(" \t\r\n") == std::string::npos;
}

void VideoDiskRecorderNode::debugLog(const std::string& text) const {
  // Relaxed order is enough: the flag guards no other data, so a thread that sees a change late
  // merely logs, or skips, a few more lines.
  if (debugEnabled_.load(std::memory_order_relaxed)) {
    // The text goes through "%s" so that a percent sign in a path is printed and not read as a
    // format.
    RCLCPP_INFO(debugLogger_, "%s", text.c_str());
  }
}

void VideoDiskRecorderNode::createServices_() {
  using std::placeholders::_1;
  using std::placeholders::_2;
  // The service names are relative and resolve in the node's namespace: in "/cam0" this one is
  // "/cam0/start_recording".
  startService_ = create_service<Trigger>(
      "start_recording", std::bind(&VideoDiskRecorderNode::onStartRecording, this, _1, _2));
  stopService_ = create_service<Trigger>(
      "stop_recording", std::bind(&VideoDiskRecorderNode::onStopRecording, this, _1, _2));
  snapshotService_ = create_service<Trigger>(
      "snapshot", std::bind(&VideoDiskRecorderNode::onSnapshot, this, _1, _2));
}

// The figures are read one after another while the input and push threads may be running, so they
// are not one consistent instant: a picture can leave the queue between two reads. Use them for
// reporting, not for exact sums.
VideoDiskRecorderNode::Counters VideoDiskRecorderNode::counters() const {
  const video_recorder::RecorderWorkQueue::Counters queue = work_.counters();
  Counters out;
  out.picturesQueued = queue.videoQueued;
  out.picturesDropped = queue.videoDropped;
  out.audioQueued = queue.audioQueued;
  out.audioDropped = queue.audioDropped;
  out.picturesPushed = picturesPushed_.load();
  out.picturesRefused = picturesRefused_.load();
  out.picturesMissing = picturesMissing_.load();
  out.klvPaired = klvPaired_.load();
  out.klvMissing = klvMissing_.load();
  out.klvReceived = klvReceived_.load();
  out.klvDropped = recorder_.klvCounts().dropped;
  return out;
}

// ---- start ----------------------------------------------------------------------------------

void VideoDiskRecorderNode::reapStopWorker_() {
  // Joins a stop worker that has announced its end, and leaves a running one alone so that the
  // caller does not wait for a pipeline teardown. The thread is moved out under the mutex and
  // joined after it is released.
  std::thread finished;
  {
    std::lock_guard<std::mutex> lock(stopWorkerMutex_);
    if (stopWorker_.joinable() && stopWorkerDone_.load()) finished = std::move(stopWorker_);
  }
  if (finished.joinable()) finished.join();
}

void VideoDiskRecorderNode::onStartRecording(const std::shared_ptr<Trigger::Request>,
                                             std::shared_ptr<Trigger::Response> response) {
  // Done before serviceMutex_ is taken; it clears the thread left by the previous stop, if that
  // has finished.
  reapStopWorker_();
  // Held through the whole start, so a stop that arrives meanwhile waits until the recording is
  // either fully on or refused.
  std::lock_guard<std::mutex> lock(serviceMutex_);
  std::string refusal;
  // recording_ is already false while the old pipeline is being torn down, so it cannot guard this
  // case: without the test of stopping_, a new start would meet a recorder still busy in stop().
  if (stopping_.load()) {
    response->success = false;
    response->message = "Arrêt en cours.";
  } else if (recording_.load()) {
    response->success = false;
    response->message = "Déjà en cours.";
  } else if (diskCheckRefuses_(refusal)) {
    response->success = false;
    response->message = refusal;
  } else {
    std::string error;
    const bool ok = startRecordingInternal(&error);
    response->success = ok;
    // The reason goes to whoever asked, not only to this node's log.
    response->message = ok ? "Enregistrement démarré." : "Erreur démarrage : " + error;
  }
}

// Returns true when the start must be refused, with the reason for the caller in `message`. It
// covers an unusable video base as well as the disk limits, and it reconfigures the guard first so
// that the measurement uses the settings of this moment.
bool VideoDiskRecorderNode::diskCheckRefuses_(std::string& message) {
  const DiskSettings settings = currentDiskSettings_();
  std::string error;
  const std::string base = resolvedVideoBase_(settings, &error);
  if (base.empty()) {
    message = "Dossier d'enregistrement refusé (" + error + ").";
    return true;
  }
  configureGuard_(base, settings, false);
  // Published before the decision, so a refused start also puts fresh figures on the status topic.
  publishDiskStatus(diskGuard_.collect(), false, "");
  const DiskSpaceGuard::Stats stats = diskGuard_.collect();
  if (!stats.refusesWrites()) return false;
  message = "Espace disque indisponible (" + DiskSpaceGuard::refusalText(stats) + "). " +
            "Limite dossier=" + std::to_string(settings.maxDirMb) + " MiB, " +
            "Libre min=" + std::to_string(settings.minFreeMb) + " MiB.";
  return true;
}

// Called with serviceMutex_ held. Each step that can fail comes before recording_ is set, and a
// failed step undoes what was taken before it: the reserved prefix and the start time. `why` may
// be null; the text then goes to a local string, so the code below can write to `error` without
// testing.
bool VideoDiskRecorderNode::startRecordingInternal(std::string* why) {
  std::string ignored;
  std::string& error = why != nullptr ? *why : ignored;
  // One copy of the settings serves both the base and the guard below, so a change request in the
  // middle of a start cannot mix old and new values.
  const DiskSettings settings = currentDiskSettings_();
  const std::string base = resolvedVideoBase_(settings, &error);
  if (base.empty()) {
    RCLCPP_ERROR(get_logger(), "[RecorderNode] cannot record: vid_file_base refused (%s)",
                 error.c_str());
    error = "vid_file_base refused: " + error;
    return false;
  }
  // Fixed before the prefix is reserved, because the file name is made from this time.
  recordingStartTime_ = recordingStartTimeFromInput();
  // The prefix is reserved on the disk (its first segment created exclusively), so that no
  // recording ever overwrites another one that got the same time stamp.
  currentPrefix_ = video_recorder::time::reserveRecordingPrefix(base, *recordingStartTime_, &error);
  if (currentPrefix_.empty()) {
    RCLCPP_ERROR(get_logger(), "[RecorderNode] cannot name the recording: %s", error.c_str());
    error = "cannot create the recording file: " + error;
    recordingStartTime_.reset();
    return false;
  }
  lastFile_ = currentPrefix_ + video_recorder::time::kFirstSegmentSuffix;
  // Kept apart from split_duration_, which a set request may change while this recording still
  // runs with the value it started with.
  recordingSplitSeconds_ = split_duration_;

  audioGuard_.reset();
  audioGuard_.prime(48000, 1, 20000000);
  audioGuard_.setFallbackBitrate(bitrate_);
  audioGuard_.setFallbackMode(media_backend::AudioContinuityGuard::FallbackMode::Silence);

  {
    // Before the start: the pipeline may fail at once.
    std::lock_guard<std::mutex> lock(failureMutex_);
    failure_.clear();
  }
  if (!recorder_.start(currentPrefix_, split_duration_, codec_, bitrate_, preset_level_, true,
                       audio_enabled_)) {
    RCLCPP_ERROR(get_logger(), "Échec démarrage GstRecorder");
    error = "the recording pipeline did not start (codec " + codec_ + ")";
    // Gives the reserved name back, so a start that failed does not leave an empty segment behind.
    video_recorder::time::releaseRecordingPrefix(currentPrefix_);
    recordingStartTime_.reset();
    return false;
  }

  diskGuardTriggered_ = false;
  configureGuard_(base, settings, true);
  // Started only once the pipeline runs: the failure paths above return with no guard left to
  // stop.
  diskGuard_.start();
  publishDiskStatus(diskGuard_.collect(), false, "");
  {
    std::lock_guard<std::mutex> lock(klvMutex_);
    // Packets queued before this start belong to earlier pictures and must not be paired with the
    // new recording's.
    klvQueue_.clear();
    awaitedKlv_.clear();
  }
  // The stop before the start ensures that a push worker left from before does not run beside the
  // new one.
  stopRecorderPushWorker();
  startRecorderPushWorker();
  // A blank topic is a warning and not an error: the start still succeeds, and a stop with no
  // picture received answers that nothing was recorded.
  if (topicIsBlank_(input_topic_)) {
    RCLCPP_WARN(get_logger(), "[RecorderNode] 'input_topic' is empty: image subscription disabled");
  }
  // The steady clock is used because it does not jump when the system time is corrected.
  recordingSinceNs_ = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  // Set last: input callbacks test this flag, and once they see it on, the pipeline, the cleared
  // queues and the push worker are ready for them.
  recording_ = true;
  RCLCPP_INFO(get_logger(), "[RecorderNode:%s] recording started: %s", get_namespace(),
              currentPrefix_.c_str());
  debugLog("Enregistrement → " + currentPrefix_);
  return true;
}

// ---- stop -----------------------------------------------------------------------------------

void VideoDiskRecorderNode::onStopRecording(const std::shared_ptr<Trigger::Request>,
                                            std::shared_ptr<Trigger::Response> response) {
  std::string lastFile;
  const bool stopped = stopRecordingInternal(&lastFile);
  // Stopping when nothing is on still counts as a success; the message says whether a teardown is
  // in progress or the recorder was idle. Only a recording without any picture turns the answer
  // into a failure.
  response->success = true;
  if (stopped && lastFile.empty()) {
    // No picture reached the file: there is no recording to name.
    response->success = false;
    response->message = kNothingRecorded;
  } else if (stopped) {
    response->message = lastFile;
  } else {
    response->message = stopping_.load() ? "Arrêt en cours." : "Déjà arrêté.";
  }
}

// The stop has two phases. This one ends the recording logically under serviceMutex_: input
// closed, queue worker ended, state published. The slow pipeline teardown then runs in
// finishGstreamerStop on its own thread, so the caller gets its answer without waiting for it.
bool VideoDiskRecorderNode::stopRecordingInternal(std::string* lastFile) {
  reapStopWorker_();
  std::lock_guard<std::mutex> lock(serviceMutex_);
  // The exchange lets exactly one of several stop requests go on; the others get false and leave
  // the running teardown alone.
  if (!recording_.exchange(false)) return false;
  stopping_ = true;
  // Cleared before the new worker exists. With the value of the previous stop still in place,
  // reapStopWorker_ would take the new thread for a finished one and block on its join.
  stopWorkerDone_ = false;
  diskGuard_.stop();
  // An input callback that saw the recording on has pushed by now.
  { std::lock_guard<std::mutex> gate(inputGateMutex_); }
  {
    std::lock_guard<std::mutex> pictureLock(latestPictureMutex_);
    // Cleared after the gate above, otherwise a callback still in flight could put its picture
    // back.
    latestPicture_.reset();
    latestPictureId_ = 0;
  }
  stopRecorderPushWorker();
  // The pictures recorded last may still wait for their packets, which the KLV node sends some
  // pictures later: they are not dropped for the stop.
  settleAwaitedKlvAtStop();
  // No more pictures come: without a picture into the pipeline, the teardown writes nothing
  // (no end of stream) and the reserved first segment stays empty. Pictures still in the
  // encoder (none out yet on a loaded machine) are written by the end of stream.
  recordedNothing_ = !recorder_.parserFlowing() && !recorder_.videoAccepted();
  diskGuardTriggered_ = false;
  // This status goes out while stopping_ is set; finishGstreamerStop publishes another once the
  // teardown is over.
  publishDiskStatus(diskGuard_.collect(), false, "");
  RCLCPP_INFO(get_logger(), "[RecorderNode:%s] logical stop published before GStreamer teardown",
              get_namespace());
  // The name is handed out before the teardown has finished, so the file may still grow after the
  // caller has received it. An empty name tells the caller that nothing was recorded.
  if (lastFile != nullptr) *lastFile = recordedNothing_ ? std::string() : lastFile_;
  launchStopWorker();
  return true;
}

void VideoDiskRecorderNode::launchStopWorker() {
  // A worker whose stop ended just before the last start may not have been reaped yet; it is
  // past its teardown, so the join is short.
  std::thread previous;
  {
    std::lock_guard<std::mutex> lock(stopWorkerMutex_);
    previous = std::move(stopWorker_);
  }
  // Assigning to a std::thread that is still joinable terminates the process, so the old one must
  // be joined before the assignment below.
  if (previous.joinable()) previous.join();
  std::lock_guard<std::mutex> lock(stopWorkerMutex_);
  stopWorker_ = std::thread([this] {
    // Linux limits thread names to 15 characters; a longer one is refused and the thread keeps its
    // old name.
    pthread_setname_np(pthread_self(), "rec-stop");
    finishGstreamerStop();
  });
}

// Runs on the stop worker. The order matters: the recorder is stopped first so that its files are
// complete, then names and times are settled, and only then is the node declared free for another
// start.
void VideoDiskRecorderNode::finishGstreamerStop() {
  recorder_.stop();
  if (recordedNothing_) {
    // The name goes back: the reservation's empty first segment is removed.
    video_recorder::time::releaseRecordingPrefix(currentPrefix_);
    // Files still found under the prefix after the release mean that pictures reached the disk
    // during the teardown, although the stop had already answered that there were none.
    if (!video_recorder::time::recordingFilesForPrefix(currentPrefix_).empty()) {
      RCLCPP_WARN(get_logger(),
                  "[RecorderNode:%s] %s was written after the stop found no picture in it",
                  get_namespace(), lastFile_.c_str());
    } else {
      RCLCPP_WARN(get_logger(), "[RecorderNode:%s] nothing recorded: %s released", get_namespace(),
                  currentPrefix_.c_str());
    }
  }
  // After recorder_.stop(), because any later write would change the files' times again. The start
  // time is dropped only after this step.
  updateRecordingFileTimestamps();
  RCLCPP_INFO(get_logger(), "[RecorderNode:%s] recording stopped: %s", get_namespace(),
              lastFile_.c_str());
  debugLog("Arrêt ; dernier fichier : " + lastFile_);
  recordingStartTime_.reset();
  // Set before stopping_ is cleared, so a start that is let in by the next line already finds this
  // thread marked as finished and its successor can reap it.
  stopWorkerDone_ = true;
  stopping_ = false;
  // Comes after stopping_ is cleared, so the last status no longer shows a stop in progress.
  // Nothing is published when no figures can be collected.
  if (const auto stats = collectDiskStats()) publishDiskStatus(*stats, false, "");
}

// Registers the class so that a component container can load it at run time; its constructor
// therefore has to take NodeOptions.
RCLCPP_COMPONENTS_REGISTER_NODE(VideoDiskRecorderNode)
