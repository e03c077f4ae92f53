// The build tree must work as an ament prefix: packages and their share folders are found
// through AMENT_PREFIX_PATH exactly as on an installed system.
#include <ament_index_cpp/get_package_prefix.hpp>
#include <ament_index_cpp/get_package_share_directory.hpp>
#include <ament_index_cpp/get_search_paths.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

TEST(BuildPrefix, ProjectPackageIsFoundThroughTheResourceIndex) {
  const char* binary = std::getenv("PAYLOAD_BINARY_DIR");
  ASSERT_NE(binary, nullptr);
  const auto share = ament_index_cpp::get_package_share_directory("payload_software");
  EXPECT_EQ(std::filesystem::path(share),
            std::filesystem::path(binary) / "prefix" / "share" / "payload_software");
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(share) / "package.xml"));
}

TEST(BuildPrefix, UnknownPackageIsReported) {
  EXPECT_THROW(ament_index_cpp::get_package_share_directory("no_such_package_here"),
               ament_index_cpp::PackageNotFoundError);
}
