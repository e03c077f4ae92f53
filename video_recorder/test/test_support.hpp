#pragma once
// Helpers of the recorder tests: a temporary folder per test, running a command, and running one
// test of this program again with a small tmpfs of its own (a private mount namespace), so that
// a full volume can be tested without touching the real one.

#include <cstdint>
#include <filesystem>
#include <string>

namespace recorder_test {

// A fresh, empty folder named after the running test (removed first if it exists).
std::filesystem::path makeTestFolder(const std::string& prefix);

// Runs `command` with the shell; `output` receives what it printed (standard output only).
// Returns the exit status, -1 when it did not exit normally.
int runCommand(const std::string& command, std::string& output);
std::string commandOutput(const std::string& command);

enum class ChildOutcome { Passed, Failed, Unavailable };

// Runs `--gtest_filter=<testName>` of this program under `unshare -m` with a tmpfs of `bytes`
// mounted at `mountPoint` (an existing empty folder). `output` receives what the child printed.
// Unavailable when this machine does not allow the namespace or the mount (`output` then says
// why).
ChildOutcome runWithPrivateTmpfs(const std::string& testName, const std::string& mountPoint,
                                 uint64_t bytes, std::string& output);

// In such a child: the tmpfs folder; empty in a normal run.
std::string privateTmpfsDir();

}  // namespace recorder_test
