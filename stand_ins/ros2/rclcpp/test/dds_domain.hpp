// Test support for tests that run real processes over DDS: a DDS domain of their own, claimed
// with a lock file so that tests running at the same time on this machine (from any build
// tree) never meet, and the environment that makes this process and its children use it.
#ifndef RCLCPP_TEST__DDS_DOMAIN_HPP_
#define RCLCPP_TEST__DDS_DOMAIN_HPP_

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace payload_test {

/// Claims a free domain in 1..99 for the life of the process (the lock is released at exit).
inline int claim_free_dds_domain() {
  static int claimed = -1;
  if (claimed >= 0) {
    return claimed;
  }
  for (int domain = 1; domain < 100; ++domain) {
    const std::string path = "/tmp/payload-dds-domain-" + std::to_string(domain) + ".lock";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
      continue;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      claimed = domain;  // the descriptor stays open: the claim lasts until the process exits
      break;
    }
    ::close(fd);
  }
  if (claimed < 0) {
    throw std::runtime_error("no free DDS test domain in 1..99");
  }
  return claimed;
}

/// Claims a domain and exports PAYLOAD_ROS_TRANSPORT=dds, ROS_DOMAIN_ID and a short participant
/// lease (so that a killed process leaves the graph soon), so that rclcpp::init() and every
/// child process use DDS on that domain. A `lease_seconds` of 0 keeps the participants' own
/// lease, as deployed.
inline int claim_dds_domain(int lease_seconds = 2) {
  const int claimed = claim_free_dds_domain();
  ::setenv("PAYLOAD_ROS_TRANSPORT", "dds", 1);
  ::setenv("ROS_DOMAIN_ID", std::to_string(claimed).c_str(), 1);
  if (lease_seconds > 0) {
    ::setenv("PAYLOAD_DDS_LEASE_SECONDS", std::to_string(lease_seconds).c_str(), 1);
  } else {
    ::unsetenv("PAYLOAD_DDS_LEASE_SECONDS");
  }
  // Debian's Fast DDS frees one of its own objects with a mismatched sized delete.
  ::setenv("ASAN_OPTIONS", "new_delete_type_mismatch=0", 0);
  return claimed;
}

}  // namespace payload_test

#endif  // RCLCPP_TEST__DDS_DOMAIN_HPP_
