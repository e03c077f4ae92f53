// Thread names as top -H and ps -L show them (/proc/self/task/<tid>/comm).
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#include "node_utility/ThreadName.hpp"

namespace {

std::string ownName() {
  std::ifstream comm("/proc/self/task/" + std::to_string(::syscall(SYS_gettid)) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

TEST(ThreadName, NamesTheCallingThreadCutToWhatTheKernelKeeps) {
  EXPECT_EQ(node_utility::threadName("render", "/camera0"), "render/camera0");
  EXPECT_EQ(node_utility::threadName("sim", "/lumaTide/camera1"), "sim/camera1");
  EXPECT_EQ(node_utility::threadName("algo", "/"), "algo");
  EXPECT_EQ(node_utility::threadName("algo", ""), "algo");
  std::string named, cut;
  std::thread([&] {
    node_utility::nameCurrentThread("render/camera0");
    named = ownName();
    // 16 characters or more would be refused whole: the name is cut to 15 instead.
    node_utility::nameCurrentThread("capture/camera10");
    cut = ownName();
  }).join();
  EXPECT_EQ(named, "render/camera0");
  EXPECT_EQ(cut, "capture/camera1");
}

}  // namespace
