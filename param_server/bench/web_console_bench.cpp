// Loopback benchmark of web_console beside Python's http.server, both started as programs in one
// temporary working directory and serving the same 10 KiB document:
//  - requests per second and p99 latency with 16 client threads (one connection per request,
//    as HTTP/1.0 with "Connection: close" makes every client do), for the document (logged in)
//    and for "/api/config-files";
//  - a normal request and the server's resident memory with 1000 idle connections open;
//  - the cost of one password check (in this process, and as a whole login request).
#include <signal.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "param_server/password_store.hpp"
#include "../test/test_support.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr int kClients = 16;
constexpr auto kRunTime = 3s;
constexpr char kPassword[] = "bench password";

pid_t spawn(const std::vector<std::string>& args) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::setenv("PAYLOAD_ROS_TRANSPORT", "in_process", 1);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

void stop(pid_t pid) {
  ::kill(pid, SIGINT);
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(50ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

bool wait_listening(int port) {
  for (int i = 0; i < 200; ++i) {
    const int fd = web_test::connect_to(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

struct LoadResult {
  double rate = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  long failures = 0;
};

double percentile(std::vector<double>& v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

LoadResult load(int port, const std::string& request, std::size_t expected_body) {
  std::atomic<bool> go{true};
  std::vector<std::vector<double>> latencies(kClients);
  std::atomic<long> failures{0};
  std::vector<std::thread> threads;
  const auto t0 = SteadyClock::now();
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      while (go.load(std::memory_order_relaxed)) {
        const auto start = SteadyClock::now();
        const web_test::Reply r = web_test::roundtrip(port, request);
        const double ms =
            std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
        if (r.status != 200 || (expected_body != 0 && r.body.size() != expected_body)) {
          ++failures;
        } else {
          latencies[i].push_back(ms);
        }
      }
    });
  }
  std::this_thread::sleep_for(kRunTime);
  go = false;
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  std::vector<double> all;
  for (auto& v : latencies) all.insert(all.end(), v.begin(), v.end());
  LoadResult res;
  res.rate = static_cast<double>(all.size()) / seconds;
  res.failures = failures.load();
  res.p50_ms = percentile(all, 0.50);
  res.p99_ms = percentile(all, 0.99);
  return res;
}

void print(const char* what, const LoadResult& r) {
  std::printf("%-44s %9.0f req/s  p50 %6.2f ms  p99 %6.2f ms  failures %ld\n", what, r.rate,
              r.p50_ms, r.p99_ms, r.failures);
}

}  // namespace

int main() {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 8192);
  ::setrlimit(RLIMIT_NOFILE, &lim);

  web_test::TempWorkDir work;
  fs::create_directories("web");
  fs::create_directories("config");
  fs::create_directories("secrets");
  const std::string doc(10 * 1024, 'd');
  web_test::write_file("web/doc.txt", doc);
  web_test::write_file("web/index.html", "<p>index</p>");
  for (int i = 0; i < 20; ++i) {
    web_test::write_file("config/file" + std::to_string(i) + ".json", std::string(100 + i, 'c'));
  }
  {
    param_server::PasswordStore store("secrets/static_file_server.scrypt");
    std::string error;
    if (!store.set_password(kPassword, error)) {
      std::fprintf(stderr, "cannot store the password: %s\n", error.c_str());
      return 1;
    }
    std::vector<double> checks;
    for (int i = 0; i < 5; ++i) {
      const auto t0 = SteadyClock::now();
      store.verify(kPassword);
      checks.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count());
    }
    std::printf("password check (scrypt N=2^15 r=8 p=1)     median %6.1f ms  (target 50..250)\n",
                percentile(checks, 0.5));
  }

  const int web_port = web_test::free_port();
  const pid_t web = spawn({WEB_CONSOLE_PATH, "--ros-args", "-p",
                           "port:=" + std::to_string(web_port), "-p", "address:=127.0.0.1"});
  const int py_port = web_test::free_port();
  const pid_t py = spawn({"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1",
                          "--directory", "web", std::to_string(py_port)});
  if (!wait_listening(web_port) || !wait_listening(py_port)) {
    std::fprintf(stderr, "servers did not start\n");
    stop(web);
    stop(py);
    return 1;
  }

  std::vector<double> logins;
  std::string cookie;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = SteadyClock::now();
    const std::string form = "password=bench+password";
    const web_test::Reply r = web_test::roundtrip(
        web_port, "POST /login HTTP/1.0\r\nContent-Length: " + std::to_string(form.size()) +
                      "\r\n\r\n" + form);
    logins.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count());
    const std::string set = r.header("Set-Cookie");
    cookie = set.substr(0, set.find(';'));
  }
  std::printf("login request (POST /login, 302)           median %6.1f ms\n",
              percentile(logins, 0.5));

  const std::string auth = "Cookie: " + cookie + "\r\n";
  const LoadResult py_doc = load(py_port, "GET /doc.txt HTTP/1.0\r\n\r\n", doc.size());
  const LoadResult web_doc =
      load(web_port, "GET /doc.txt HTTP/1.0\r\n" + auth + "\r\n", doc.size());
  const LoadResult web_api =
      load(web_port, "GET /api/config-files HTTP/1.0\r\n" + auth + "\r\n", 0);
  std::printf(
      "%d client threads, %lld s each, one connection per request\n", kClients,
      static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kRunTime).count()));
  print("python3 http.server, 10 KiB document", py_doc);
  print("web_console, 10 KiB document (logged in)", web_doc);
  print("web_console, /api/config-files (20 files)", web_api);
  std::printf("ratio web_console / http.server (document)  %6.1fx  (target >= 5x, p99 < 10 ms)\n",
              py_doc.rate > 0 ? web_doc.rate / py_doc.rate : 0.0);

  // 1000 idle connections: each has sent part of a head and waits.
  std::this_thread::sleep_for(300ms);
  const long rss_before = rss_kib(web);
  std::vector<int> idle;
  for (int i = 0; i < 1000; ++i) {
    const int fd = web_test::connect_to(web_port);
    if (fd < 0) break;
    web_test::send_text(fd, "GET /doc.txt HTTP/1.0\r\n");
    idle.push_back(fd);
  }
  std::this_thread::sleep_for(200ms);
  std::vector<double> normal;
  for (int i = 0; i < 20; ++i) {
    const auto t0 = SteadyClock::now();
    const web_test::Reply r =
        web_test::roundtrip(web_port, "GET /doc.txt HTTP/1.0\r\n" + auth + "\r\n");
    if (r.status == 200) {
      normal.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count());
    }
  }
  const long rss_after = rss_kib(web);
  std::printf(
      "with %zu idle connections: %zu/20 answered, worst %.2f ms (target < 100 ms); "
      "RSS %ld -> %ld KiB (+%.1f MiB, target < 20 MiB)\n",
      idle.size(), normal.size(), normal.empty() ? 0.0 : percentile(normal, 1.0), rss_before,
      rss_after, static_cast<double>(rss_after - rss_before) / 1024.0);
  for (const int fd : idle) ::close(fd);

  stop(web);
  stop(py);
  return 0;
}
