#pragma once
// Results and command running shared by the host platform layer.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace platform {

struct OperationResult {
  bool success{false};
  std::string message;
};

// Runs one program with an argument vector (argv[0] is the program, looked up in PATH) and
// reports whether it exited with status 0; the message holds its trimmed output. Never a shell.
using CommandRunner = std::function<OperationResult(const std::vector<std::string>&)>;

// The default runner: fork/exec, stdout and stderr captured, killed after the time-out.
OperationResult runCommand(const std::vector<std::string>& argv,
                           std::chrono::milliseconds timeout = std::chrono::seconds(15));

// The runner to use for an optional one: the given runner, or the default when it is empty.
CommandRunner effectiveRunner(const CommandRunner& runner);

}  // namespace platform
