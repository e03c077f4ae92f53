#pragma once
// One thread that runs the ground control node's host commands (nmcli) one after the other, so
// that the executor never waits for them: NetworkManager may take seconds per call (the host
// layer allows 15 s), and meanwhile every other command, the recording ticker and the answer
// deadlines must go on.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace ground_control {

class HostCommandQueue {
 public:
  // `onFailure` hears what a job threw (the job is then over; the next one runs).
  explicit HostCommandQueue(std::function<void(const std::string&)> onFailure);
  // Waits for the job that runs (the host layer bounds each command), drops those that wait.
  ~HostCommandQueue();
  HostCommandQueue(const HostCommandQueue&) = delete;
  HostCommandQueue& operator=(const HostCommandQueue&) = delete;

  // Queues `job` under `key`. A job of the same key that has not started yet is replaced in its
  // place, so work stays bounded whatever the rate of posts; returns true when one was.
  bool post(const std::string& key, std::function<void()> job);

 private:
  void run_();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::function<void(const std::string&)> onFailure_;
  std::deque<std::pair<std::string, std::function<void()>>> jobs_;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once the rest exists
};

}  // namespace ground_control
