// A small process for the launcher tests: prints, records its pid, ignores signals, exits.
//   --print TEXT | --eprint TEXT    a line on stdout / stderr
//   --partial TEXT                  TEXT on stdout without a newline
//   --print-env NAME | --print-cwd  "NAME=value" / "cwd=..." on stdout
//   --pidfile FILE                  writes its pid (after printing)
//   --grandchild FILE               forks a sleeping child in its process group, which ignores
//                                   SIGINT and then writes its pid to FILE
//   --escapee FILE                  forks a sleeping child in a session of its own, pid to FILE
//   --chatty-escapee FILE           the same, writing "escapee N" to stderr every 100 ms; only
//                                   when FILE does not exist yet (one for every restart)
//   --ignore INT|TERM               ignores that signal
//   --exit CODE --after MS          exits with CODE after MS milliseconds
//   --prove-every MS                proves itself alive to the launcher every MS milliseconds
//                                   while it runs (also while it waits to exit)
// Without --exit it waits for a signal (at most 60 s, so that a broken test never leaks it).

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "payload_launch/alive.hpp"

namespace {
void writePid(const std::string& file, pid_t pid) {
  const std::string tmp = file + ".tmp";
  std::ofstream(tmp) << pid << "\n";
  std::rename(tmp.c_str(), file.c_str());
}

void onSigint(int) {
  const char text[] = "child got SIGINT\n";
  ssize_t ignored = ::write(1, text, sizeof(text) - 1);
  (void)ignored;
  ::_exit(0);
}
}  // namespace

int main(int argc, char** argv) {
  int exit_code = -1;
  int after_ms = 0;
  std::string pidfile;
  std::string wait_for;
  int prove_ms = 0;
  const auto alive = payload_launch::AliveProof::fromEnvironment();
  ::signal(SIGINT, onSigint);
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    const std::string val = argv[i + 1];
    if (opt == "--print") {
      std::printf("%s\n", val.c_str());
    } else if (opt == "--eprint") {
      std::fprintf(stderr, "%s\n", val.c_str());
    } else if (opt == "--partial") {
      std::printf("%s", val.c_str());
    } else if (opt == "--print-env") {
      const char* v = std::getenv(val.c_str());
      std::printf("%s=%s\n", val.c_str(), v ? v : "(unset)");
    } else if (opt == "--print-cwd") {
      char buf[4096];
      std::printf("cwd=%s\n", ::getcwd(buf, sizeof(buf)) ? buf : "?");
      --i;  // takes no value
    } else if (opt == "--pidfile") {
      pidfile = val;
    } else if (opt == "--grandchild") {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::signal(SIGINT, SIG_IGN);  // only the group-wide escalation may end it
        // Its own pid file, once SIGINT is ignored: a test that signals as soon as the file is
        // there must not find the grandchild still taking the default action.
        writePid(val, ::getpid());
        for (int n = 0; n < 600; ++n) {
          ::usleep(100000);
        }
        ::_exit(0);
      }
    } else if (opt == "--escapee" || opt == "--chatty-escapee") {
      const bool chatty = opt == "--chatty-escapee";
      if (chatty && ::access(val.c_str(), F_OK) == 0) {
        continue;
      }
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::setsid();
        for (int n = 0; n < 600; ++n) {
          if (chatty) {
            std::fprintf(stderr, "escapee %d\n", n);
            std::fflush(stderr);
          }
          ::usleep(100000);
        }
        ::_exit(0);
      }
      writePid(val, pid);
    } else if (opt == "--ignore") {
      ::signal(val == "INT" ? SIGINT : SIGTERM, SIG_IGN);
    } else if (opt == "--exit") {
      exit_code = std::atoi(val.c_str());
    } else if (opt == "--after") {
      after_ms = std::atoi(val.c_str());
    } else if (opt == "--prove-every") {
      prove_ms = std::atoi(val.c_str());
    } else if (opt == "--wait-for") {
      wait_for = val;
    }
  }
  std::fflush(stdout);
  std::fflush(stderr);
  if (prove_ms > 0) {
    alive.prove();  // before the pid file: a test may stop it as soon as the file is there
  }
  if (!pidfile.empty()) {
    writePid(pidfile, ::getpid());
  }
  if (exit_code >= 0) {
    // Another process's sign of life first (at most 20 s), so that a slow start of that one
    // never races this exit.
    for (int n = 0; !wait_for.empty() && n < 200 && ::access(wait_for.c_str(), F_OK) != 0; ++n) {
      ::usleep(100000);
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(after_ms);
    while (prove_ms > 0 && std::chrono::steady_clock::now() < end) {
      alive.prove();
      std::this_thread::sleep_for(std::chrono::milliseconds(prove_ms));
    }
    std::this_thread::sleep_until(end);
    return exit_code;
  }
  for (int n = 0; n < 600; ++n) {
    if (prove_ms > 0 && n % std::max(1, prove_ms / 100) == 0) {
      alive.prove();
    }
    ::usleep(100000);
  }
  return 0;
}
