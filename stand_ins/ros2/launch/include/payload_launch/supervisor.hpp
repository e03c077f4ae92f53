#ifndef PAYLOAD_LAUNCH__SUPERVISOR_HPP_
#define PAYLOAD_LAUNCH__SUPERVISOR_HPP_

#include <string>
#include <vector>

#include "payload_launch/launch_description.hpp"

namespace payload_launch {

/// Starts the processes of a launch description, relays their output line by line behind
/// "[name] ", watches them, and stops them all: SIGINT, then SIGTERM, then SIGKILL, each stage
/// after its timeout (a repeated stop request skips to the next stage). Every process runs in a
/// process group of its own, which is what gets signalled, and dies with the launcher
/// (PR_SET_PDEATHSIG) should the launcher itself be killed.
class Supervisor {
 public:
  Supervisor(LaunchDescription launch, std::string scratch_dir, std::vector<std::string> base_env,
             int out_fd = 1, int err_fd = 2);

  /// Runs until every process and its process group are gone. `signal_fd` is a signalfd that
  /// delivers SIGINT, SIGTERM, SIGHUP and SIGCHLD (blocked by the caller, so that children
  /// start with them unblocked again). Returns 0 when every process ended with status 0 or on
  /// request, 1 when a process failed to start or ended unexpectedly with another status.
  int run(int signal_fd);

 private:
  struct Impl;
  LaunchDescription launch_;
  std::string scratch_dir_;
  std::vector<std::string> base_env_;
  int out_fd_;
  int err_fd_;
};

}  // namespace payload_launch

#endif  // PAYLOAD_LAUNCH__SUPERVISOR_HPP_
