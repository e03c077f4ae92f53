// The panorama and video routes of the web console over real TCP on 127.0.0.1: behind the login and
// the CSRF token, the upload cap, images that the simulator's still-image decoder reads, the video
// list, and a selection taken at once by a simulator node running in the same process.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gimbal_simu/GimbalSimu.hpp"
#include "media_backend/StillImageFrameSource.hpp"
#include "node_fixture.hpp"
#include "param_server/simulation_config.hpp"
#include "simulator_parameter_link.hpp"
#include "rclcpp/executors.hpp"
#include "rclcpp/rclcpp.hpp"
#include "std_msgs/msg/u_int64.hpp"
#include "test_support.hpp"
#include "vision/VisionPicture.hpp"
#include "vision/VisionPictureRegistry.hpp"

namespace fs = std::filesystem;
using web_test::Browser;
using web_test::kPassword;
using web_test::Reply;

namespace {

// Returns the encoded file as raw bytes, or an empty string when OpenCV cannot encode to that
// extension. The colours form a gradient that wraps: the cast to uchar keeps the low eight bits,
// so x = 64 gives 256 and is stored as 0.
std::string encoded(const char* extension, int width, int height) {
  cv::Mat image(height, width, CV_8UC3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // OpenCV indexes by row and then column, so y comes first, and the three values are blue,
      // green and red.
      image.at<cv::Vec3b>(y, x) =
          cv::Vec3b(static_cast<uchar>(x * 4), static_cast<uchar>(y * 4), 90);
    }
  }
  std::vector<uchar> bytes;
  if (!cv::imencode(extension, image, bytes)) return {};
  return std::string(bytes.begin(), bytes.end());
}

// The console's node and a simulator node served by one executor on a thread of its own, so
// that the console's requests to the simulator are answered while the test waits.
class Spinning {
 public:
  // A template, so it takes any pointer whose target offers get_node_base_interface(): the full
  // simulator or a plain rclcpp node. Both nodes are added before the thread starts to spin.
  template <typename Console, typename Simulator>
  Spinning(const Console& console, const Simulator& simulator) {
    executor_.add_node(console->get_node_base_interface());
    executor_.add_node(simulator->get_node_base_interface());
    thread_ = std::thread([this] { executor_.spin(); });
  }
  // The order matters: cancel() makes spin() return, and only then can join() finish. Destroying a
  // thread that is still joinable would end the process.
  ~Spinning() {
    executor_.cancel();
    thread_.join();
  }

 private:
  // Declared before the thread that uses it, so it is built first and destroyed last.
  rclcpp::executors::SingleThreadedExecutor executor_;
  std::thread thread_;
};

class PanoramaNodeTest : public web_test::NodeFixture {
 protected:
  // The password is stored before the node starts, and the login needs the started node. Tests
  // pass extra to set node parameters such as the upload cap.
  Browser start_and_login(std::vector<rclcpp::Parameter> extra = {}) {
    store_password(kPassword);
    start(std::move(extra));
    return login();
  }

  // The absolute path where an upload of this name is expected, under the current directory. It
  // does not check that the file exists, so tests also use it to prove that nothing was kept.
  static std::string pano(const std::string& name) {
    return (fs::current_path() / "web/panorama_images" / name).string();
  }

  // Parses the simulator's user file afresh at each call, so a test must call it again after each
  // change. A parse failure marks the test as failed but does not stop it.
  static param_server::FlatJsonObject user_file() {
    param_server::FlatJsonObject o;
    EXPECT_TRUE(o.parse(web_test::read_text("systemConfig/user/lumaTide_GimbalSimu.json")));
    return o;
  }
};

}  // namespace

TEST_F(PanoramaNodeTest, RoutesNeedTheSessionTheTokenAndTheirMethod) {
  const std::string png = encoded(".png", 8, 8);
  const Browser b = start_and_login();
  // Sent without a session, so each is refused with 401. The upload is refused the same way
  // although its picture is valid.
  EXPECT_EQ(request("GET", "/api/panoramas").status, 401);
  EXPECT_EQ(request("GET", "/api/simulation-videos").status, 401);
  EXPECT_EQ(request("POST", "/api/panorama-upload?name=a.png", "", png).status, 401);

  // The last argument leaves out the token: the session alone gets past 401 but ends in 403, and
  // nothing may reach the disk.
  const Reply no_token = as(b, "POST", "/api/panorama-upload?name=a.png", png, false);
  EXPECT_EQ(no_token.status, 403);
  EXPECT_FALSE(fs::exists(pano("a.png")));

  // These requests come from a logged-in browser, so what remains wrong is the method. The
  // panorama and the video route expect GET, the three that change something expect POST.
  const struct {
    const char* method;
    const char* target;
    const char* message;
  } refused[] = {
      {"POST", "/api/panoramas", "GET required"},
      {"GET", "/api/panorama-upload?name=a.png", "POST required"},
      {"GET", "/api/panorama-select?camera=camera0&name=a.png", "POST required"},
      {"DELETE", "/api/panorama-delete?name=a.png", "POST required"},
      {"PUT", "/api/simulation-videos", "GET required"},
  };
  for (const auto& c : refused) {
    const Reply r = as(b, c.method, c.target);
    EXPECT_EQ(r.status, 405) << c.target;
    EXPECT_EQ(r.body, std::string("{\"success\":false,\"message\":\"") + c.message + "\"}");
  }
}

TEST_F(PanoramaNodeTest, UploadPreviewSelectAndDeleteWithoutASimulator) {
  const Browser b = start_and_login();
  const std::string png = encoded(".png", 64, 32);
  // The name is percent-encoded in the query and decoded for the disk: Hall%20A.png is stored as
  // "Hall A.png". The list below must encode it again in its preview link.
  Reply r = as(b, "POST", "/api/panorama-upload?name=Hall%20A.png", png);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(web_test::read_text(pano("Hall A.png")), png);

  r = as(b, "GET", "/api/panoramas");
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  EXPECT_NE(r.body.find("\"preview_url\":\"/api/panorama-preview?name=Hall%20A.png\""),
            std::string::npos)
      << r.body;
  r = as(b, "GET", "/api/panorama-preview?name=Hall%20A.png");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "image/png");
  EXPECT_EQ(r.header("Cache-Control"), "private, max-age=60");
  EXPECT_EQ(r.body, png);

  r = as(b, "POST", "/api/panorama-select?camera=camera1&name=Hall%20A.png");
  ASSERT_EQ(r.status, 200) << r.raw;
  // No simulator runs here, so the selection has to appear in the user file itself, with the
  // absolute path.
  EXPECT_EQ(user_file().string_value("camera1.panorama_path"), pano("Hall A.png"));
  r = as(b, "GET", "/api/panoramas");
  // The closing braces are part of the match: an entry followed by another one in the same object
  // would not satisfy it.
  EXPECT_NE(r.body.find("\"available\":true,\"active\":true}}}"), std::string::npos) << r.body;

  r = as(b, "POST", "/api/panorama-delete?name=Hall%20A.png");
  EXPECT_EQ(r.body,
            "{\"success\":true,\"message\":\"deleted\",\"name\":\"Hall A.png\","
            "\"cleared_cameras\":[\"camera1\"]}");
  // Deleting a selected picture must also release the camera that used it. Otherwise the stored
  // settings would keep pointing at a file that is gone.
  EXPECT_EQ(user_file().string_value("camera1.pattern"), "thermal");
  EXPECT_FALSE(fs::exists(pano("Hall A.png")));
}

TEST_F(PanoramaNodeTest, UploadsAreCappedAndReachTheSimulatorsDecoder) {
  const std::string png = encoded(".png", 120, 60);
  const std::string jpeg = encoded(".jpg", 64, 48);
  const std::string big = encoded(".bmp", 200, 200);  // 120 KB, above the cap below
  // Makes sure the next refusal tests the cap: 200 x 200 pixels at 3 bytes are 120000 bytes before
  // any header, against a limit of 100000.
  ASSERT_GT(big.size(), 100000u);
  const Browser b = start_and_login({rclcpp::Parameter("max_panorama_upload_bytes", 100000)});

  Reply r = as(b, "POST", "/api/panorama-upload?name=big.bmp", big);
  EXPECT_EQ(r.status, 413) << r.head;
  EXPECT_FALSE(fs::exists(pano("big.bmp")));
  // Far below the cap, so the refusal comes from the content: the bytes must match the type that
  // the extension promises.
  r = as(b, "POST", "/api/panorama-upload?name=page.png", "<html>not a picture</html>");
  EXPECT_EQ(r.body, "{\"success\":false,\"message\":\"Uploaded file is not a PNG image\"}");
  // 65 bytes that declare 100000 x 100000 pixels: the simulator would try to decode it at
  // every start. Refused for its declared size, before it is kept.
  const std::string bomb(
      "\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\x01\x86\xa0\0\x01\x86\xa0\x08\x02\0\0\0\x27\x30\x9c\x9f"
      "\0\0\0\x08IDAT\x78\x9c\x03\0\0\0\0\x01\x48\x06\x89\xd2\0\0\0\0IEND\xae\x42\x60\x82",
      65);
  // The status is the same 413 as for the oversized upload, though 65 bytes are well within the
  // cap. The message text is what tells the two refusals apart.
  r = as(b, "POST", "/api/panorama-upload?name=bomb.png", bomb);
  EXPECT_EQ(r.status, 413) << r.raw;
  EXPECT_NE(r.body.find("declares 100000 x 100000 pixels"), std::string::npos) << r.body;
  EXPECT_FALSE(fs::exists(pano("bomb.png")));

  // The bytes are held by reference, which works because png and jpeg live until the test ends.
  // The second name also covers an extension in capitals.
  const struct {
    const char* name;
    const std::string& bytes;
    uint32_t width, height;
  } images[] = {{"wide.png", png, 120, 60}, {"day.JPG", jpeg, 64, 48}};
  media_backend::StillImageFrameSource decoder;
  for (const auto& image : images) {
    r = as(b, "POST", std::string("/api/panorama-upload?name=") + image.name, image.bytes);
    ASSERT_EQ(r.status, 200) << r.raw;
    std::string error;
    // Reads the stored file, not the bytes in memory, so this covers the whole way from the upload
    // to the simulator's decoder.
    const auto picture = decoder.load({pano(image.name)}, error);
    ASSERT_TRUE(picture) << error;
    EXPECT_EQ(picture->width(), image.width);
    EXPECT_EQ(picture->height(), image.height);
  }
}

TEST_F(PanoramaNodeTest, VideoListOverHttp) {
  // The folder is filled before the node starts. One video sits in a subfolder and one file is no
  // video, so the list must descend and filter.
  fs::create_directories("media/day");
  web_test::write_file("media/day/take1.mp4", "12345");
  web_test::write_file("media/readme.txt", "x");
  const Browser b = start_and_login({rclcpp::Parameter("video_root", "media")});
  const Reply r = as(b, "GET", "/api/simulation-videos");
  const std::string root = (fs::current_path() / "media").string();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  // The exact body: the name is relative to the root and keeps its subfolder, the path is absolute
  // although video_root was given as a relative one, and size 5 is the length of "12345". The text
  // file must not appear.
  EXPECT_EQ(r.body, "{\"success\":true,\"directory\":\"" + root +
                        "\",\"files\":[{\"name\":\"day/take1.mp4\",\"path\":\"" + root +
                        "/day/take1.mp4\",\"size\":5}]}");
}

// The simulator writes its whole user file from its own copy at each change of its settings: a
// selection written into the file behind its back would be lost at its next change.
TEST_F(PanoramaNodeTest, ARunningSimulatorTakesTheSelectionAtOnceAndKeepsIt) {
  const Browser b = start_and_login();
  rclcpp::NodeOptions options;
  // Places the node in the namespace /lumaTide, since a node's full name includes its namespace.
  options.arguments({"--ros-args", "-r", "__ns:=/lumaTide"});
  options.parameter_overrides({rclcpp::Parameter("lrf.injection_udp_enabled", false)});
  auto simulator = std::make_shared<gimbal_simu::GimbalSimu>(options);
  // Declared after the simulator, so it is destroyed first and the thread has stopped before the
  // simulator goes away.
  const Spinning spinning(node_, simulator);

  ASSERT_EQ(as(b, "POST", "/api/panorama-upload?name=hall.png", encoded(".png", 16, 8)).status,
            200);
  Reply r = as(b, "POST", "/api/panorama-select?camera=camera1&name=hall.png");
  ASSERT_EQ(r.status, 200) << r.raw;
  // The selection must show both in the configuration the simulator works with and, below, in its
  // ROS parameter.
  EXPECT_EQ(simulator->imageConfig(1).pattern, "panorama");
  EXPECT_EQ(simulator->imageConfig(1).panorama_path, pano("hall.png"));
  EXPECT_EQ(simulator->get_parameter("camera1.panorama_path").as_string(), pano("hall.png"));

  // A later change of another setting, made by the simulator itself.
  simulator->set_parameter(rclcpp::Parameter("camera0.fps", 25.0));
  // Read after the change of camera0.fps, which made the simulator write its file. The camera1
  // values survive only if the simulator itself had taken them.
  param_server::FlatJsonObject stored = user_file();
  EXPECT_EQ(stored.string_value("camera1.pattern"), "panorama");
  EXPECT_EQ(stored.string_value("camera1.panorama_path"), pano("hall.png"));
  r = as(b, "GET", "/api/panoramas");
  EXPECT_NE(r.body.find("\"selected_by\":[\"camera1\"]"), std::string::npos) << r.body;

  r = as(b, "POST", "/api/panorama-delete?name=hall.png");
  EXPECT_NE(r.body.find("\"cleared_cameras\":[\"camera1\"]"), std::string::npos) << r.body;
  EXPECT_EQ(simulator->imageConfig(1).pattern, "thermal");
  EXPECT_EQ(simulator->imageConfig(1).panorama_path, "");
  // 20.0 differs from the 25.0 set earlier, so this is a real change and the file is written once
  // more. A simulator that still held the deleted picture would bring it back here.
  simulator->set_parameter(rclcpp::Parameter("camera0.fps", 20.0));
  stored = user_file();
  EXPECT_EQ(stored.string_value("camera1.pattern"), "thermal");
  EXPECT_EQ(stored.string_value("camera1.panorama_path"), "");
}

// A simulator that takes longer than the link waits: the answer must not claim that nothing was
// written, since the request it was sent is applied once the simulator gets to it.
TEST_F(PanoramaNodeTest, AnUnansweredSelectionIsReportedAsSentNotAsRefused) {
  start_and_login();
  rclcpp::NodeOptions options;
  options.arguments({"--ros-args", "-r", "__ns:=/lumaTide"});
  // A plain node under the name /lumaTide/GimbalSimu, where the link looks for the simulator. Its
  // parameter services come with rclcpp.
  auto slow = std::make_shared<rclcpp::Node>("GimbalSimu", options);
  // Declared before the callback is registered, since declaring a parameter also runs the
  // callbacks already present.
  slow->declare_parameter("camera0.pattern", std::string("bars"));
  // The handle must stay alive: rclcpp keeps only a weak reference, and the callback would vanish
  // with it. The new value is stored after the callback returns, so 600 ms is the least delay.
  auto handle = slow->add_on_set_parameters_callback([](const std::vector<rclcpp::Parameter>&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    rcl_interfaces::msg::SetParametersResult ok;
    ok.successful = true;
    return ok;
  });
  const Spinning spinning(node_, slow);

  // The link waits 200 ms while the node needs at least 600 ms, so apply() gives up while the
  // request is still being handled.
  param_server::SimulatorParameterLink link(node_.get(), std::chrono::milliseconds(200));
  std::string error;
  EXPECT_EQ(link.apply({{"camera0.pattern", "panorama"}}, error),
            param_server::SimulatorSettings::Result::Unanswered);
  EXPECT_NE(error.find("may still take effect"), std::string::npos) << error;
  // The value arrives after apply() has returned, so the test polls for it. The limit of five
  // seconds turns a lost request into a failure instead of a hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (slow->get_parameter("camera0.pattern").as_string() != "panorama" &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(slow->get_parameter("camera0.pattern").as_string(), "panorama")
      << "the abandoned request was applied later, as the answer said it might be";
}

// What the operator sees: a panorama chosen in the web console is what the running simulator's
// day camera then shows, and a deleted one gives the camera its synthetic pattern back.
TEST_F(PanoramaNodeTest, TheSelectedPanoramaIsWhatTheSimulatedCameraShows) {
  const Browser b = start_and_login();
  rclcpp::NodeOptions options;
  options.arguments({"--ros-args", "-r", "__ns:=/lumaTide"});
  options.parameter_overrides({rclcpp::Parameter("lrf.injection_udp_enabled", false)});
  auto simulator = std::make_shared<gimbal_simu::GimbalSimu>(options);
  const gimbal_simu::ImageSimuConfig day = simulator->imageSimu(0).config();
  ASSERT_FALSE(day.topic.empty());

  // Guards ids, which the executor's thread fills and the test's thread reads.
  std::mutex mutex;
  std::vector<uint64_t> ids;
  auto probe = std::make_shared<rclcpp::Node>("picture_probe");
  // The topic carries only picture ids; the pixels are fetched from a registry within this
  // process. A best-effort subscription matches both reliable and best-effort publishers.
  auto subscription = probe->create_subscription<std_msgs::msg::UInt64>(
      day.topic, rclcpp::QoS(rclcpp::KeepLast(16)).best_effort(),
      [&](std_msgs::msg::UInt64::ConstSharedPtr m) {
        std::lock_guard<std::mutex> lock(mutex);
        ids.push_back(m->data);
      });
  rclcpp::executors::SingleThreadedExecutor executor;
  executor.add_node(node_->get_node_base_interface());
  executor.add_node(simulator->get_node_base_interface());
  executor.add_node(probe);
  std::thread spinner([&executor] { executor.spin(); });
  // Stops the thread on every way out, including a failed ASSERT, which returns from the test
  // early. Declared last, it is destroyed first, before the executor and the list that the
  // callback writes to.
  struct Stop {
    rclcpp::executors::SingleThreadedExecutor& e;
    std::thread& t;
    ~Stop() {
      e.cancel();
      t.join();
    }
  } stop{executor, spinner};

  // One frame made now by the camera as configured; the luma at its centre.
  const auto centreLuma = [&]() -> int {
    // Remembers how many ids had arrived, so that a picture received before this call is not taken
    // for the new one.
    size_t before = 0;
    {
      std::lock_guard<std::mutex> lock(mutex);
      before = ids.size();
    }
    simulator->imageSimu(0).publishFrame(simulator->imageSimu(0).config());
    uint64_t id = 0;
    // Waits up to about three seconds, 300 rounds of 10 ms. The lock is released before each
    // sleep, or the callback could not add the id.
    for (int i = 0; i < 300 && id == 0; ++i) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (ids.size() > before) id = ids.back();
      }
      if (id == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Failures are negative and so cannot be mistaken for a luma of 0 to 255: -1 for no id in
    // time, -2 for a picture the registry does not return, -3 for a failed copy.
    if (id == 0) return -1;
    const auto picture = vision::VisionPictureRegistry::instance(day.source_namespace).get(id);
    if (!picture) return -2;
    // NV12 holds one luma byte per pixel, followed by chroma of half that size: a 64 x 32 picture
    // needs 2048 + 1024 = 3072 bytes.
    std::vector<uint8_t> nv12(static_cast<size_t>(picture->width()) * picture->height() * 3 / 2);
    if (!picture->copyToNv12Host(nv12.data(), picture->width())) return -3;
    // The copy was made with a stride equal to the width, so rows follow without gaps. In a 64 x
    // 32 picture the centre is at 16 * 64 + 32 = 1056.
    return nv12.at(static_cast<size_t>(picture->height() / 2) * picture->width() +
                   picture->width() / 2);
  };

  // A uniform red picture (RGB 200, 40, 40): luma 87, far from the bars' centre.
  cv::Mat red(32, 64, CV_8UC3, cv::Scalar(40, 40, 200));
  std::vector<uchar> png;
  ASSERT_TRUE(cv::imencode(".png", red, png));
  // Measured before the selection, as the reference for the synthetic pattern. The next line rules
  // out the error codes, which would also differ from the panorama.
  const int bars = centreLuma();
  ASSERT_GE(bars, 0);
  ASSERT_EQ(as(b, "POST", "/api/panorama-upload?name=red.png", std::string(png.begin(), png.end()))
                .status,
            200);
  Reply r = as(b, "POST", "/api/panorama-select?camera=camera0&name=red.png");
  ASSERT_EQ(r.status, 200) << r.raw;
  // 59.8 + 23.48 + 4.56 = 87.84. The picture has a single colour, so the result does not depend on
  // which part of it the camera shows; the tolerance of 4 leaves room for conversion and rounding.
  const double expected = 0.299 * 200 + 0.587 * 40 + 0.114 * 40;
  EXPECT_NEAR(centreLuma(), expected, 4.0);
  EXPECT_GT(std::abs(bars - expected), 10.0) << "the synthetic frame must differ from the panorama";

  r = as(b, "POST", "/api/panorama-delete?name=red.png");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_NE(simulator->imageConfig(0).pattern, "panorama");
  EXPECT_GT(std::abs(centreLuma() - expected), 10.0);
}
