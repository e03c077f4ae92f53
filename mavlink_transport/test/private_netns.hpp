// Runs a test program inside a private user and network namespace with a tap interface of its
// own, so that nodes which look for the host's (non-loopback) address find one and nothing
// they send leaves the namespace. Header only, for tests.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace mavlink_test_netns {

constexpr char kNamespaceFlag[] = "MAVLINK_TEST_PRIVATE_NETNS";

// Runs a program with its standard output and error going to `outputPath`; its exit status,
// or -1 when it did not end normally or within `limit` (it is then killed). The child dies with
// this process, so a test killed mid-run leaves no peer behind.
inline int runWithOutput(const std::vector<std::string>& args, const std::string& outputPath,
                         std::chrono::milliseconds limit = std::chrono::seconds(90)) {
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) {
      ::_exit(127);
    }
    const int out = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(out, 2);
    std::vector<char*> argv;
    for (const std::string& a : args) {
      argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  if (pid < 0) {
    return -1;
  }
  int status = 0;
  const auto end = std::chrono::steady_clock::now() + limit;
  pid_t ended = 0;
  while ((ended = ::waitpid(pid, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (ended == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  return ended == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The same with the output discarded.
inline int runQuiet(const std::vector<std::string>& args) {
  return runWithOutput(args, "/dev/null");
}

inline bool insidePrivateNamespace() {
  return std::getenv(kNamespaceFlag) != nullptr;
}

// Brings up loopback and a tap interface with `cidr` ("10.200.0.1/24"); empty on success,
// else the step that failed.
inline std::string setUpInterfaces(const std::string& device, const std::string& cidr) {
  const std::vector<std::vector<std::string>> steps = {
      {"ip", "link", "set", "lo", "up"},
      {"ip", "tuntap", "add", "dev", device, "mode", "tap"},
      {"ip", "addr", "add", cidr, "dev", device},
      {"ip", "link", "set", device, "up"}};
  for (const auto& cmd : steps) {
    if (runQuiet(cmd) != 0) {
      return cmd[1] + " " + cmd[2];
    }
  }
  return {};
}

// Re-executes the program under `unshare -rn` when the machine allows it, or as root under
// `unshare -n` where user namespaces are refused (a chroot refuses them to everyone); returns
// when neither can be had (the tests then skip).
inline void enterPrivateNetworkNamespace(int argc, char** argv) {
  if (insidePrivateNamespace()) {
    return;
  }
  char* flags = nullptr;
  if (runQuiet({"unshare", "-rn", "true"}) == 0) {
    flags = const_cast<char*>("-rn");
  } else if (::geteuid() == 0 && runQuiet({"unshare", "-n", "true"}) == 0) {
    flags = const_cast<char*>("-n");
  } else {
    return;
  }
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    return;
  }
  self[n] = '\0';
  ::setenv(kNamespaceFlag, "1", 1);
  std::vector<char*> args{const_cast<char*>("unshare"), flags, const_cast<char*>("--"), self};
  for (int i = 1; i < argc; ++i) {
    args.push_back(argv[i]);
  }
  args.push_back(nullptr);
  ::execvp("unshare", args.data());
  ::unsetenv(kNamespaceFlag);
}

// For programs that need the namespace (benchmarks): re-executes in it and sets up `device`
// with `cidr`. Empty on success, else why it could not be done.
inline std::string enterNamespaceWithInterface(int argc, char** argv, const std::string& device,
                                               const std::string& cidr) {
  enterPrivateNetworkNamespace(argc, argv);
  if (!insidePrivateNamespace()) {
    return "no private network namespace here (unshare -rn, or unshare -n as root)";
  }
  const std::string failed = setUpInterfaces(device, cidr);
  return failed.empty() ? failed : "cannot set up the test interface (" + failed + ")";
}

}  // namespace mavlink_test_netns
