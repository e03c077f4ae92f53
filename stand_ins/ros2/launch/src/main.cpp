// payload_launch: starts the processes of a launch description and keeps them until stopped.

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "payload_launch/launch_description.hpp"
#include "payload_launch/supervisor.hpp"

extern char** environ;

namespace {

void usage() {
  std::cerr
      << "usage: payload_launch [--dry-run] LAUNCH_FILE\n"
         "  Starts the processes the launch file describes; SIGINT or SIGTERM stops them.\n"
         "  --dry-run  check the file and print the command of each process without starting it\n";
}

// Gives a form a POSIX shell reads back as one argument. Plain words pass unchanged, so the
// printed command stays readable; an empty argument must become '' or it would vanish from the
// line.
std::string quoted(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n'\"\\$`*?[]{}()<>|&;#~") == std::string::npos) {
    return arg;
  }
  std::string out = "'";
  for (char c : arg) {
    // Inside single quotes a shell has no escape, so each quote closes the string, adds an escaped
    // quote and opens it again: it's becomes 'it'\''s'.
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return out + "'";
}

// Works one level deep: a subfolder would survive unlink and then make rmdir fail too. Errors are
// ignored, so cleanup never changes the exit code.
void removeTree(const std::string& dir) {
  // The scratch folder only ever holds plain parameter files written by this program.
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") {
        ::unlink((dir + "/" + name).c_str());
      }
    }
    ::closedir(d);
  }
  ::rmdir(dir.c_str());
}

}  // namespace

// Returns 2 for bad arguments or a launch file that does not load, 1 when a later setup step
// fails, and otherwise the result of the dry run or of the supervisor. Once the scratch folder
// exists, each return has to remove it first.
int main(int argc, char** argv) {
  bool dry_run = false;
  std::string path;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--dry-run") {
      dry_run = true;
    } else if (arg == "-h" || arg == "--help") {
      usage();
      return 0;
    } else if (path.empty() && !arg.empty() && arg[0] != '-') {
      // Only the first plain argument is taken; a second one, an empty one or an unknown option
      // ends in the usage text.
      path = arg;
    } else {
      usage();
      return 2;
    }
  }
  if (path.empty()) {
    usage();
    return 2;
  }

  // Signals arrive through a descriptor so that the supervisor handles them in its loop; they
  // are blocked before anything is started and unblocked again in every child.
  sigset_t signals;
  sigemptyset(&signals);
  // SIGCHLD is in the set so that the end of a child wakes the supervisor's poll, which then reaps
  // at the top of its loop.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) {
    sigaddset(&signals, sig);
  }
  if (::sigprocmask(SIG_BLOCK, &signals, nullptr) != 0) {
    std::perror("payload_launch: sigprocmask");
    return 1;
  }
  ::signal(SIGPIPE, SIG_IGN);

  payload_launch::LaunchDescription launch;
  try {
    launch = payload_launch::loadLaunchFile(path);
  } catch (const payload_launch::LaunchFileError& e) {
    std::cerr << "payload_launch: error: " << e.what() << "\n";
    return 2;
  }

  std::vector<std::string> base_env;
  for (char** e = environ; *e != nullptr; ++e) {
    base_env.emplace_back(*e);
  }

  // A writable array, because mkdtemp replaces the X characters in place and returns a pointer to
  // this same buffer.
  char scratch_template[] = "/tmp/payload_launch_XXXXXX";
  const char* tmpdir = ::mkdtemp(scratch_template);
  if (tmpdir == nullptr) {
    std::perror("payload_launch: mkdtemp");
    return 1;
  }
  const std::string scratch = tmpdir;

  if (dry_run) {
    // One process whose command cannot be built turns this to 1, but the rest are still printed. A
    // real run instead stops at the first such failure, before starting anything.
    int code = 0;
    for (const auto& process : launch.processes) {
      if (!process.unbuilt_package.empty()) {
        // Not counted as an error: the supervisor also skips such a process and runs the others.
        std::cout << process.name << ": not started (its package '" << process.unbuilt_package
                  << "' is not built)\n";
        continue;
      }
      try {
        const auto command = payload_launch::buildCommand(launch, process, scratch, base_env);
        std::cout << process.name << ":";
        if (!command.working_directory.empty()) {
          std::cout << " (cd " << quoted(command.working_directory) << ")";
        }
        for (const auto& arg : command.argv) {
          std::cout << " " << quoted(arg);
        }
        std::cout << "\n";
        for (const auto& var : launch.environment) {
          std::cout << "  env " << var.first << "=" << quoted(var.second) << "\n";
        }
        for (const auto& var : process.environment) {
          std::cout << "  env " << var.first << "=" << quoted(var.second) << "\n";
        }
        if (!command.transparent_huge_pages) {
          std::cout << "  transparent huge pages off\n";
        }
      } catch (const std::exception& e) {
        std::cerr << "payload_launch: " << process.name << ": " << e.what() << "\n";
        code = 1;
      }
    }
    // Inline parameters become files the processes read; show them since they go away now.
    if (DIR* d = ::opendir(scratch.c_str())) {
      while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") {
          std::ifstream in(scratch + "/" + name);
          std::cout << "--- " << scratch << "/" << name << "\n" << in.rdbuf() << "\n";
        }
      }
      ::closedir(d);
    }
    removeTree(scratch);
    return code;
  }

  // Takes the same set that was blocked above. Non-blocking, because the supervisor reads until no
  // signal is left and would otherwise hang on the last read.
  const int signal_fd = ::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signal_fd < 0) {
    std::perror("payload_launch: signalfd");
    removeTree(scratch);
    return 1;
  }
  // Grandchildren orphaned by their parent come back to us, so they are reaped and their
  // process groups can be waited for.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);

  payload_launch::Supervisor supervisor(launch, scratch, base_env);
  const int code = supervisor.run(signal_fd);
  ::close(signal_fd);
  // Only after run returns: commands are built once and reused for every respawn, so a restarted
  // process may read its parameter files again.
  removeTree(scratch);
  return code;
}
