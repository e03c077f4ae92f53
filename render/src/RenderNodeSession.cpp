// The render worker: admission, render sessions and their waits, plugin steps, preprocessing and
// publication. Everything here runs on the worker thread; no exception leaves a loop pass.
#include <algorithm>
#include <limits>

#include "RenderNode.hpp"
#include "vision/VisionPictureRegistry.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using render_node_pkg::ActiveRenderFrame;
using render_node_pkg::PluginCallGate;

constexpr char kFrameIngestKey[] = "frame_ingest.v1";

double msBetween(Clock::time_point start, Clock::time_point end) {
  return static_cast<double>(
             std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count()) /
         1e6;
}

}  // namespace

void RenderNode::workerLoop_() {
  while (!stopRequested_.load()) {
    // Read before looking for work: a wake-up after this point ends the coming wait at once.
    const uint64_t seenEvents = queue_.eventCount();
    try {
      if (runtimeSyncRequested_.exchange(false)) {
        synchronizeRuntimePolicy_();
        continue;
      }
      const bool finished = finishActiveSessionIfTerminal_();
      if (!activeFrame_ && admitNextFrame_()) {
        advanceActiveSession_();
        continue;
      }
      if (advanceActiveSession_()) continue;
      if (runtimeSyncRequested_.load() || finished) continue;
    } catch (const std::exception& e) {
      recoverFromSessionFault_(e.what());
      continue;
    } catch (...) {
      recoverFromSessionFault_("unknown exception");
      continue;
    }
    if (!waitForSchedulerEventOrDeadline_(seenEvents)) return;
  }
}

void RenderNode::recoverFromSessionFault_(const std::string& what) {
  // An exception that escaped the worker would end the whole container: the frame goes out as it
  // stands (the received id when nothing was drawn) and the worker carries on.
  try {
    const uint64_t frameId = activeFrame_ ? activeFrame_->frame.frame_id : 0;
    RCLCPP_ERROR(
        get_logger(),
        "[RenderNode] render session of frame %lu failed: %s; publishing the frame as it stands",
        static_cast<unsigned long>(frameId), what.c_str());
    if (activeFrame_) {
      activeFrame_->terminal = true;
      activeFrame_->dropped = false;
      finishActiveSessionIfTerminal_();
    }
  } catch (...) {}
  activeFrame_.reset();
  queue_.clearActiveFrame();
}

bool RenderNode::admitNextFrame_() {
  if (activeFrame_) return false;
  std::optional<render_node_pkg::QueuedRenderFrame> frame = queue_.takeNextPending();
  if (!frame) return false;
  activeFrame_ = beginSession_(std::move(*frame));
  queue_.setActiveFrame(activeFrame_->frame.frame_id);
  startSession_(*activeFrame_);
  return true;
}

std::unique_ptr<ActiveRenderFrame> RenderNode::beginSession_(
    render_node_pkg::QueuedRenderFrame frame) {
  auto session = std::make_unique<ActiveRenderFrame>();
  session->frame = std::move(frame);
  session->sessionStartedAt = Clock::now();
  return session;
}

void RenderNode::startSession_(ActiveRenderFrame& session) {
  render_node_pkg::QueuedRenderFrame& frame = session.frame;
  RenderContext& context = session.context;
  std::shared_ptr<vision::RegistryContractConsumer> consumer = registryConsumer_;
  session.mainPayloads.frameId = frame.frame_id;
  session.mainPayloads.read = [consumer](uint64_t id, const std::string& key) {
    return consumer ? consumer->readFramePayload(id, key) : SwAny();
  };
  context.frameId = frame.frame_id;
  context.payloads = &session.mainPayloads;
  context.slaveFrameId = frame.slave_picture_id;
  context.hasSlavePicture = frame.slave_picture != nullptr;
  context.slaveSourceNamespace =
      frame.slave_source_namespace.empty() ? nodeNamespace_ : frame.slave_source_namespace;
  probe_("session");

  // A pool of one picture: the copy published last goes back to it now, or this frame's copy
  // would have to be a full clone outside the pool.
  if (pictureExchange_) pictureExchange_->prepareNextFrame();
  context.output.setSource(
      nodeNamespace_, frame.frame_id, frame.picture, ensureRenderOutputPool_(frame.picture),
      [](const std::string& ns, uint64_t id) {
        return vision::VisionPictureRegistry::instance(ns.empty() ? std::string("/") : ns)
            .cloneDetachedAuto(id);
      });
  runPreprocessForSession_(session);

  if (context.hasSlavePicture && frame.slave_picture_id != 0) {
    context.slave.setSource(context.slaveSourceNamespace, frame.slave_picture_id,
                            frame.slave_picture, nullptr, nullptr);
    std::shared_ptr<vision::RegistryContractConsumer> slaveConsumer = slaveConsumer_();
    if (!slaveConsumer) slaveConsumer = consumer;
    session.slavePayloads.frameId = frame.slave_picture_id;
    session.slavePayloads.read = [slaveConsumer](uint64_t id, const std::string& key) {
      return slaveConsumer ? slaveConsumer->readFramePayload(id, key) : SwAny();
    };
    context.slavePayloads = &session.slavePayloads;
  } else {
    context.slave.clear();
    context.slavePayloads = nullptr;
  }
  if (trace_) {
    trace_event_("session_started",
                 {{"frame_id", std::to_string(frame.frame_id)},
                  {"ordered_plugins",
                   frame.plan ? render_node_pkg::joinStrings(frame.plan->orderedPlugins, "|") : ""},
                  {"frame_age_ms", std::to_string(render_node_pkg::elapsedMs(
                                       frame.enqueued_at, session.sessionStartedAt))},
                  {"pipeline_depth", std::to_string(queue_.pipelineDepth())}});
  }
}

bool RenderNode::advanceActiveSession_() {
  if (!activeFrame_ || activeFrame_->terminal) return false;
  ActiveRenderFrame& session = *activeFrame_;
  if (session.nextPluginIndex >= session.plannedPluginCount()) {
    session.terminal = true;
    return true;
  }
  probe_("session");
  session.abandonReason.clear();
  if (!refreshSessionResolve_(session)) {
    telemetry_->noteFrameAbandonedBeforeRender();
    session.terminal = true;
    session.dropped = true;
    if (debugFlag_.load()) {
      RCLCPP_WARN(get_logger(), "[RenderNode] abandoning frame %lu before render: %s",
                  static_cast<unsigned long>(session.frame.frame_id),
                  session.abandonReason.c_str());
    }
    if (trace_) {
      trace_event_("frame_abandoned_before_render",
                   {{"frame_id", std::to_string(session.frame.frame_id)},
                    {"reason", session.abandonReason},
                    {"pipeline_depth", std::to_string(queue_.pipelineDepth())}});
    }
    return true;
  }
  if (session.resolve.gate != PluginCallGate::BlockingPending)
    return executeNextPlugin_(session, false);
  if (effectiveWaitBudget_(session) == 0) return executeNextPlugin_(session, true);

  // Waiting: no plugin keeps the frame mapped meanwhile.
  releaseMappingCache_(session.context);
  if (debugFlag_.load() && session.nextPluginIndex != session.lastWaitLoggedIndex) {
    session.lastWaitLoggedIndex = session.nextPluginIndex;
    const render_node_pkg::RenderQueueSnapshot queue = queue_.stats();
    RCLCPP_INFO(get_logger(),
                "[RENDER_FLOW][WAIT] frame_id=%lu plugin=%s reason=%s wait_budget_ms=%ld "
                "queued_frames=%zu active=%d "
                "pipeline_depth=%zu max_pending=%d",
                static_cast<unsigned long>(session.frame.frame_id),
                session.resolve.pluginKey.c_str(), session.resolve.reason.c_str(),
                static_cast<long>(session.resolve.waitBudgetMs),
                static_cast<size_t>(queue.queued_frames), queue.active ? 1 : 0,
                static_cast<size_t>(queue.pipeline_depth), queue.max_pending);
  }
  return false;
}

bool RenderNode::refreshSessionResolve_(ActiveRenderFrame& session) {
  const render_node_pkg::QueuedRenderFrame& frame = session.frame;
  if (!frame.picture) {
    session.abandonReason = "missing main picture";
    return false;
  }
  if (!contractService_) {
    session.abandonReason = "contract service unavailable";
    return false;
  }
  const Clock::time_point t0 = Clock::now();
  const int64_t age = std::max<int64_t>(0, render_node_pkg::elapsedMs(frame.enqueued_at, t0));
  const uint32_t elapsed =
      static_cast<uint32_t>(std::min<int64_t>(age, std::numeric_limits<uint32_t>::max()));
  if (!frame.plan || frame.plan->activeConsumers.empty()) {
    session.resolve.frameId = frame.frame_id;
    session.resolve.contractPlanVersion = frame.plan ? frame.plan->contractPlanVersion : 0;
  } else {
    const render_node_pkg::RenderFramePlan& plan = *frame.plan;
    const std::string key = session.nextPluginIndex < plan.orderedPlugins.size()
                                ? plan.orderedPlugins[session.nextPluginIndex]
                                : "";
    session.resolve =
        contractService_->resolveFrame(frame.frame_id, plan.resolvePlan, plan.activeConsumers, key,
                                       static_cast<uint32_t>(session.nextPluginIndex), elapsed);
    if (session.resolve.frameId != frame.frame_id) {
      session.abandonReason = "contract resolution failed";
      return false;
    }
  }
  session.resolveTotalMs += msBetween(t0, Clock::now());
  if (session.resolve.hasPendingRequiredInputs && !session.pendingInputNoted) {
    session.pendingInputNoted = true;
    telemetry_->notePendingInputFrame();
  }
  updateSessionContextFromResolve_(session);
  if (trace_) {
    trace_event_("resolve_completed",
                 {{"frame_id", std::to_string(frame.frame_id)},
                  {"resolve_total_ms", render_node_pkg::sixDecimals(session.resolveTotalMs)},
                  {"has_pending_required_inputs",
                   render_node_pkg::boolString(session.resolve.hasPendingRequiredInputs)},
                  {"contract_summary", render_node_pkg::contractSummary(session.resolve)},
                  {"pipeline_depth", std::to_string(queue_.pipelineDepth())}});
  }
  return true;
}

void RenderNode::updateSessionContextFromResolve_(ActiveRenderFrame& session) {
  RenderContext& context = session.context;
  context.payloads = &session.mainPayloads;
  context.hasPendingRequiredInputs = session.resolve.hasPendingRequiredInputs;
  context.deadlineForced = false;
  context.inputsByType = &session.resolve.inputsByType;
  context.producersByType = &session.resolve.producersByType;
  context.producerViews.clear();
}

int64_t RenderNode::effectiveWaitBudget_(const ActiveRenderFrame& session) const {
  if (session.resolve.gate != PluginCallGate::BlockingPending) return 0;
  return static_cast<int64_t>(session.resolve.waitBudgetMs) * 1'000'000;
}

bool RenderNode::waitForSchedulerEventOrDeadline_(uint64_t seenEvents) {
  const bool sessionWaits = activeFrame_ && !activeFrame_->terminal;
  Clock::time_point deadline = Clock::time_point::max();
  if (sessionWaits) {
    const int64_t budget = effectiveWaitBudget_(*activeFrame_);
    if (budget > 0) deadline = Clock::now() + std::chrono::nanoseconds(budget);
  }
  // A waiting session is woken by events, not by frames queueing behind it.
  return queue_.waitForEventOrDeadline(stopRequested_, deadline, seenEvents, !sessionWaits);
}

bool RenderNode::finishActiveSessionIfTerminal_() {
  if (!activeFrame_ || !activeFrame_->terminal) return false;
  std::unique_ptr<ActiveRenderFrame> session = std::move(activeFrame_);
  try {
    if (session->dropped) {
      if (trace_) {
        trace_event_("frame_dropped_before_publish",
                     {{"frame_id", std::to_string(session->frame.frame_id)},
                      {"reason", session->abandonReason.empty() ? std::string("abandoned")
                                                                : session->abandonReason},
                      {"pipeline_depth", std::to_string(queue_.pipelineDepth())}});
      }
    } else {
      publishCompletedSession_(*session);
    }
  } catch (const std::exception& e) {
    RCLCPP_ERROR(get_logger(), "[RenderNode] finishing frame %lu failed: %s",
                 static_cast<unsigned long>(session->frame.frame_id), e.what());
  } catch (...) {
    RCLCPP_ERROR(get_logger(), "[RenderNode] finishing frame %lu failed: unknown exception",
                 static_cast<unsigned long>(session->frame.frame_id));
  }
  session.reset();
  queue_.clearActiveFrame();
  return true;
}

bool RenderNode::executeNextPlugin_(ActiveRenderFrame& session, bool forced) {
  const render_node_pkg::RenderFramePlan* plan = session.frame.plan.get();
  const size_t count = plan ? plan->orderedPlugins.size() : 0;
  if (session.nextPluginIndex >= count) {
    session.terminal = true;
    return true;
  }
  const size_t index = static_cast<size_t>(session.nextPluginIndex);
  const std::string& key = plan->orderedPlugins[index];
  const std::string reason = !session.resolve.reason.empty()
                                 ? session.resolve.reason
                                 : (forced ? "deadline_forced" : "missing_gate");
  const PluginCallGate gate = session.resolve.gate;
  const Clock::time_point start = Clock::now();
  // The plan's own instance, or nothing: never whatever is loaded under the key by now.
  const std::shared_ptr<IRenderPlugin> plugin =
      index < plan->plugins.size() ? plan->plugins[index] : nullptr;
  const uint64_t lookback = session.resolve.lookbackInputCount;
  session.context.deadlineForced = forced;
  const bool debug = debugFlag_.load();
  if (lookback > 0 && debug) {
    RCLCPP_INFO(get_logger(),
                "[FRAME_SYNC][RENDER_LOOKBACK] decision=use_best_effort plugin=%s frame_id=%lu "
                "forced=%d inputs=%zu",
                key.c_str(), static_cast<unsigned long>(session.frame.frame_id), forced ? 1 : 0,
                static_cast<size_t>(lookback));
  }
  const bool detachedBefore = session.context.output.hasWritable();
  const Clock::time_point prepared = Clock::now();
  if (plugin) executor_->processPlugin(session.context, key, plugin);
  const Clock::time_point end = Clock::now();

  const double totalMs = msBetween(start, end);
  session.pluginCallTotalMs += totalMs;
  if (forced) ++session.forcedPluginCount;
  session.lookbackInputCount += lookback;
  telemetry_->notePluginExecuted(key);
  const double renderMs = msBetween(prepared, end);
  const double prepareMs = msBetween(start, prepared);
  const bool detachedAfter = session.context.output.hasWritable();
  const std::string gateText =
      forced ? std::string("DeadlineForced") : render_node_pkg::gateName(gate);
  if (debug) {
    const render_node_pkg::RenderQueueSnapshot queue = queue_.stats();
    RCLCPP_INFO(
        get_logger(),
        "[RENDER_FLOW][PLUGIN] frame_id=%lu plugin=%s index=%zu/%zu total_ms=%.3f render_ms=%.3f "
        "prepare_ms=%.3f gate=%s reason=%s forced=%d lookback_inputs=%zu output_detached_before=%d "
        "output_detached_after=%d queued_frames=%zu pipeline_depth=%zu",
        static_cast<unsigned long>(session.frame.frame_id), key.c_str(), index, count, totalMs,
        renderMs, prepareMs, gateText.c_str(), reason.c_str(), forced ? 1 : 0,
        static_cast<size_t>(lookback), detachedBefore ? 1 : 0, detachedAfter ? 1 : 0,
        static_cast<size_t>(queue.queued_frames), static_cast<size_t>(queue.pipeline_depth));
  }
  if (trace_) {
    trace_event_("plugin_called",
                 {{"frame_id", std::to_string(session.frame.frame_id)},
                  {"plugin_index", std::to_string(index)},
                  {"plugin_key", key},
                  {"gate", gateText},
                  {"reason", reason},
                  {"lookback_inputs", std::to_string(lookback)},
                  {"plugin_total_ms", render_node_pkg::sixDecimals(totalMs)},
                  {"plugin_render_ms", render_node_pkg::sixDecimals(renderMs)},
                  {"plugin_prepare_ms", render_node_pkg::sixDecimals(prepareMs)},
                  {"output_detached_before", render_node_pkg::boolString(detachedBefore)},
                  {"output_detached_after", render_node_pkg::boolString(detachedAfter)},
                  {"session_elapsed_ms",
                   std::to_string(render_node_pkg::elapsedMs(session.sessionStartedAt, end))},
                  {"pipeline_depth", std::to_string(queue_.pipelineDepth())}});
  }
  session.nextPluginIndex += 1;
  if (session.nextPluginIndex >= count) session.terminal = true;
  return true;
}

void RenderNode::runPreprocessForSession_(ActiveRenderFrame& session) {
  const Clock::time_point start = Clock::now();
  std::vector<render_node_pkg::ImagePreprocessExecutor::PluginTiming> timings;
  const bool enabled = preprocessEnabledFlag_.load();
  bool ok = true;
  if (enabled && preprocessExecutor_ && session.frame.picture) {
    {
      ImagePreprocessContext context;
      context.frameId = session.frame.frame_id;
      context.picture = session.frame.picture;
      ok = preprocessExecutor_->processFrame(context, &timings);
    }
    session.preprocessTotalMs = msBetween(start, Clock::now());
    telemetry_->notePreprocess(session.preprocessTotalMs);
    if (!ok) {
      RCLCPP_WARN_THROTTLE(
          get_logger(), *get_clock(), 2000,
          "[RenderNode] preprocess failed for frame_id=%lu; publishing same id anyway",
          static_cast<unsigned long>(session.frame.frame_id));
    }
  } else {
    session.preprocessTotalMs = msBetween(start, Clock::now());
    telemetry_->notePreprocess(session.preprocessTotalMs);
  }
  publishPreprocessedId_(session.frame.frame_id);
  const bool debug = debugFlag_.load();
  if (debug || trace_) {
    const std::string formatted = render_node_pkg::formatPreprocessTimings(timings);
    if (debug) {
      RCLCPP_INFO(
          get_logger(),
          "[RENDER_FLOW][PREPROCESS] frame_id=%lu enabled=%d ok=%d total_ms=%.3f plugins=%s",
          static_cast<unsigned long>(session.frame.frame_id), enabled ? 1 : 0, ok ? 1 : 0,
          session.preprocessTotalMs, formatted.c_str());
    }
    if (trace_) {
      trace_event_("preprocess_done", {{"frame_id", std::to_string(session.frame.frame_id)},
                                       {"enabled", render_node_pkg::boolString(enabled)},
                                       {"ok", render_node_pkg::boolString(ok)},
                                       {"preprocess_total_ms",
                                        render_node_pkg::sixDecimals(session.preprocessTotalMs)},
                                       {"plugins", formatted},
                                       {"pipeline_depth", std::to_string(queue_.pipelineDepth())}});
    }
  }
}

void RenderNode::publishPreprocessedId_(uint64_t id) {
  std::shared_ptr<IdPublisher> publisher;
  {
    std::lock_guard<std::mutex> lock(preprocessPubMutex_);
    publisher = preprocessPub_;
  }
  if (pictureExchange_) pictureExchange_->publishPreprocessedId(publisher, id);
}

void RenderNode::releaseMappingCache_(RenderContext& context) {
  context.backendGuard.reset();
  context.renderTarget.reset();
  context.guardBackend = nullptr;
}

std::shared_ptr<vision::VisionPicturePool> RenderNode::ensureRenderOutputPool_(
    const std::shared_ptr<vision::VisionPicture>& picture) {
  return pictureExchange_ ? pictureExchange_->ensureRenderOutputPool(picture) : nullptr;
}

std::shared_ptr<vision::VisionPicture> RenderNode::materializeSourcePicture_(const std::string& ns,
                                                                             uint64_t id) {
  return pictureExchange_ ? pictureExchange_->materializeSourcePicture(ns, id) : nullptr;
}

uint64_t RenderNode::publishPictureInLocalRegistry_(
    uint64_t frameId, const std::shared_ptr<vision::VisionPicture>& picture) {
  return pictureExchange_ ? pictureExchange_->publishPictureInLocalRegistry(frameId, picture) : 0;
}

uint64_t RenderNode::registerCopy_(
    uint64_t frameId, const char* what,
    const std::function<std::shared_ptr<vision::VisionPicture>()>& make,
    std::shared_ptr<vision::VisionPicture>& copy) {
  try {
    copy = make();
    const uint64_t id = copy ? publishPictureInLocalRegistry_(frameId, copy) : 0;
    if (id != 0) return id;
  } catch (const std::exception& e) {
    RCLCPP_WARN(get_logger(), "[RenderNode] failed to materialize %s for frame %lu: %s", what,
                static_cast<unsigned long>(frameId), e.what());
  } catch (...) {
    RCLCPP_WARN(get_logger(),
                "[RenderNode] failed to materialize %s for frame %lu: unknown exception", what,
                static_cast<unsigned long>(frameId));
  }
  copy.reset();
  return frameId;
}

void RenderNode::publishOutputId_(uint64_t frameId, uint64_t outputId) {
  if (!pictureExchange_) return;
  std::lock_guard<std::mutex> lock(outputPubMutex_);
  pictureExchange_->publishOutputId(outputPub_, frameId, outputId, outputTopic_);
}

void RenderNode::publishCompletedSession_(ActiveRenderFrame& session) {
  RenderContext& context = session.context;
  const uint64_t frameId = session.frame.frame_id;
  releaseMappingCache_(context);
  const Clock::time_point t0 = Clock::now();
  uint64_t publishedId = frameId;
  const bool fullView = session.frame.picture && session.frame.picture->hasFullSurfaceView();
  std::shared_ptr<vision::VisionPicture> copy;
  if (context.output.hasWritable()) {
    releaseMappingCache_(context);
    publishedId = registerCopy_(
        frameId, "output", [&context] { return context.output.ensureWritablePicShared(); }, copy);
  } else if (!fullView) {
    publishedId = registerCopy_(
        frameId, "source view",
        [this, frameId] { return materializeSourcePicture_(nodeNamespace_, frameId); }, copy);
  }
  // Kept before the id goes out, so that no consumer can find it unknown.
  if (copy && publishedId != frameId) pictureExchange_->keepPublished(std::move(copy));
  try {
    publishOutputId_(frameId, publishedId);
  } catch (const std::exception& e) {
    RCLCPP_ERROR(get_logger(), "[RenderNode] publishing frame %lu failed: %s",
                 static_cast<unsigned long>(frameId), e.what());
  }
  const Clock::time_point t1 = Clock::now();
  const double publishMs = msBetween(t0, t1);

  std::optional<double> sourceLatencyMs;
  if (contractService_) {
    const uint64_t ts = render_node_pkg::readSourceTimestampNs(
        contractService_->readFramePayload(frameId, kFrameIngestKey));
    if (ts != 0) {
      const int64_t now =
          std::chrono::duration_cast<std::chrono::nanoseconds>(t1.time_since_epoch()).count();
      sourceLatencyMs = static_cast<double>(now - static_cast<int64_t>(ts)) / 1e6;
    }
  }
  const render_node_pkg::RenderQueueSnapshot queue = queue_.stats();
  const bool debug = debugFlag_.load();
  if (telemetry_) {
    telemetry_->recordPublishedFrame(session, publishedId, publishMs, t1, queue, sourceLatencyMs,
                                     debug);
    // The monitoring snapshots feed only the summary, which is written only in debug.
    std::vector<render_node_pkg::RenderExecutor::PluginMonitoringSnapshot> plugins;
    std::vector<render_node_pkg::ImagePreprocessExecutor::PluginMonitoringSnapshot> preprocess;
    if (debug && executor_) plugins = executor_->snapshotActivePluginMonitoring();
    if (debug && preprocessExecutor_) preprocess = preprocessExecutor_->snapshotMonitoring();
    telemetry_->maybeLogPerformanceStats(t1, queue, plugins, preprocess, debug);
  }
  if (trace_) {
    trace_event_(
        "frame_published",
        {{"frame_id", std::to_string(frameId)},
         {"published_id", std::to_string(publishedId)},
         {"resolve_total_ms", render_node_pkg::sixDecimals(session.resolveTotalMs)},
         {"preprocess_total_ms", render_node_pkg::sixDecimals(session.preprocessTotalMs)},
         {"plugin_call_total_ms", render_node_pkg::sixDecimals(session.pluginCallTotalMs)},
         {"publish_total_ms", render_node_pkg::sixDecimals(publishMs)},
         {"session_life_ms",
          std::to_string(render_node_pkg::elapsedMs(session.sessionStartedAt, t1))},
         {"end_to_end_ms",
          std::to_string(render_node_pkg::elapsedMs(session.frame.enqueued_at, t1))},
         {"has_pending_required_inputs", render_node_pkg::boolString(session.pendingInputNoted)},
         {"forced_plugin_count", std::to_string(session.forcedPluginCount)},
         {"lookback_input_count", std::to_string(session.lookbackInputCount)},
         {"contract_summary", render_node_pkg::contractSummary(session.resolve)},
         {"queued_frames", std::to_string(queue.queued_frames)},
         {"pipeline_depth", std::to_string(queue.pipeline_depth)}});
  }
}
