/*
 * Gives the plugin tests their surroundings: a temporary working directory, a plugin instance
 * taken from the real catalogue, synthetic pictures and a decoder for mask payloads. A test
 * usually creates the plugin, calls init(), polls waitReady() until the background build has
 * ended, then feeds composed pictures to update(). The plugin's inner state is reached through two
 * C functions looked up in its library. Broken setup throws, so that a test stops there and does
 * not run on false ground. The scenes are drawn from seeds, so the same arguments repeat the same
 * pixels.
 */
#include "IaTestSupport.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <opencv2/imgproc.hpp>

#include "AlgoPluginCatalog.hpp"
#include "rclcpp/logging.hpp"
#include "vision/VisionPicture.hpp"

namespace fs = std::filesystem;

namespace ia_test {

namespace {

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer cannot see through OpenCV's TBB workers: the scenes are drawn on the calling
// thread, as the imaging layer does once it makes its first picture.
const bool kOpenCvOnCallingThread = [] {
  cv::setNumThreads(0);
  return true;
}();
#endif

// The catalogue is shared by the whole process and filled once, on first use; call_once makes
// other threads wait until it is filled.
AlgoPluginCatalog& catalog() {
  static AlgoPluginCatalog instance;
  static std::once_flag built;
  std::call_once(built, [] { instance.rebuild(rclcpp::get_logger("ia_vision_test"), false); });
  return instance;
}

}  // namespace

std::string modelsDir() {
  const char* dir = std::getenv("IA_MODELS_DIR");
  if (dir == nullptr) throw std::runtime_error("IA_MODELS_DIR is not set");
  return dir;
}

std::string testModel(const std::string& name) {
  return modelsDir() + "/test/ia_vision/" + name;
}

WorkDir::WorkDir() {
  // mkdtemp() writes the final name over the X characters, so this must be a writable array and
  // not a pointer to a literal.
  char tmpl[] = "/tmp/ia_vision_test_XXXXXX";
  const char* made = ::mkdtemp(tmpl);
  if (made == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = made;
  previous_ = fs::current_path().string();
  // The current directory belongs to the whole process, so relative paths in the plugin resolve
  // here as well. Nested instances must end in reverse order to restore it properly.
  fs::current_path(path_);
}

WorkDir::~WorkDir() {
  // The error_code overloads keep the destructor from throwing. The old directory is restored
  // first, so that the process does not stand in the tree being removed.
  std::error_code ec;
  fs::current_path(previous_, ec);
  fs::remove_all(path_, ec);
}

void WorkDir::install(const std::string& source, const std::string& relative) const {
  const fs::path target = fs::path(path_) / relative;
  fs::create_directories(target.parent_path());
  fs::copy_file(source, target, fs::copy_options::overwrite_existing);
}

void WorkDir::write(const std::string& relative, const std::string& text) const {
  const fs::path target = fs::path(path_) / relative;
  fs::create_directories(target.parent_path());
  std::ofstream(target, std::ios::binary) << text;
}

// An absent payload gives nullopt, while a payload without detections gives an empty list;
// update() throws only on the first.
std::optional<std::vector<Detection>> detectionsOf(const std::vector<AlgoOutput>& outputs) {
  const auto dets = algo_plugin_testing::detectionsOf(outputs);
  if (!dets) return std::nullopt;
  std::vector<Detection> list;
  for (const DetectionResult::Det& d : *dets) {
    list.push_back({cv::Rect(d.x, d.y, d.w, d.h), d.class_id, d.class_name, d.class_info,
                    d.tracker_id, d.score});
  }
  return list;
}

Plugin Plugin::create() {
  Plugin p;
  p.plugin_ = catalog().createSharedInstance("RAZorureDaro");
  if (!p.plugin_) throw std::runtime_error("RAZorureDaro is not in the catalogue");
  p.snapshot_ = algo_plugin_testing::pluginSymbol<IaVisionTestSnapshotFn>(
      *p.plugin_, "ia_vision_test_snapshot");
  p.setClock_ = algo_plugin_testing::pluginSymbol<IaVisionTestSetClockFn>(
      *p.plugin_, "ia_vision_test_set_clock");
  if (p.snapshot_ == nullptr || p.setClock_ == nullptr) {
    throw std::runtime_error("the AI vision library exports no test seam");
  }
  p.plugin_->getUuid();
  p.plugin_->getName();
  p.plugin_->getOutputDeclarations();
  return p;
}

IaVisionTestSnapshot Plugin::snapshot() {
  IaVisionTestSnapshot s{};
  if (!snapshot_(plugin_.get(), &s)) throw std::runtime_error("snapshot refused");
  return s;
}

// The plugin receives the address of the clock, so the clock must outlive its use there.
void Plugin::useClock(FakeClock& clock) {
  setClock_(plugin_.get(), &FakeClock::read, &clock);
}

std::vector<AlgoOutput> Plugin::init() {
  bool ok = false;
  auto out = plugin_->init({}, BBox{}, &ok);
  if (!ok) throw std::runtime_error("init reported failure");
  return out;
}

std::vector<Detection> Plugin::update(const std::shared_ptr<vision::VisionPicture>& picture) {
  bool ok = false;
  const auto out = detectionsOf(plugin_->update(AlgoPictureList{picture}, &ok));
  if (!ok || !out) throw std::runtime_error("update gave no detection.v1 payload");
  return *out;
}

// Returns true only for a build that succeeded; a failed build and a timeout both give false. The
// picture is not used.
bool Plugin::waitReady(const std::shared_ptr<vision::VisionPicture>& /*picture*/, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    const IaVisionTestSnapshot s = snapshot();
    if (!s.buildInFlight) return s.engineReady != 0;
    // An update on an empty list collects a finished build without counting a frame.
    bool ok = true;
    plugin_->update(AlgoPictureList{}, &ok);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

cv::Mat darkBackground(cv::Size size, uint64_t seed) {
  // Faint noise: the correlation filter works on log values, which would make a contrasted
  // dark background outweigh the bright squares it is meant to follow.
  cv::RNG rng(seed);
  cv::Mat grey(size, CV_8UC1);
  rng.fill(grey, cv::RNG::NORMAL, 55, 6);
  cv::GaussianBlur(grey, grey, cv::Size(5, 5), 1.5);
  cv::Mat bgr;
  cv::cvtColor(grey, bgr, cv::COLOR_GRAY2BGR);
  return bgr;
}

cv::Mat brightTexture(int side, uint64_t seed) {
  // Fine, contrasted cells (what a correlation filter can lock on), every one bright.
  cv::RNG rng(seed);
  // Cells are about 8 pixels wide, with at least 2 a side: a side of 80 gives 10 cells. The upper
  // limit of the uniform fill is exclusive, so values run from 165 to 255.
  const int cells = std::max(side / 8, 2);
  cv::Mat small(cells, cells, CV_8UC1);
  rng.fill(small, cv::RNG::UNIFORM, 165, 256);
  cv::Mat grey;
  cv::resize(small, grey, cv::Size(side, side), 0, 0, cv::INTER_NEAREST);
  cv::GaussianBlur(grey, grey, cv::Size(3, 3), 0.8);
  cv::Mat bgr;
  cv::cvtColor(grey, bgr, cv::COLOR_GRAY2BGR);
  return bgr;
}

// Squares are pasted in list order, so later ones cover earlier ones, and parts outside the frame
// are cut off. With x = -10 and side 40, the visible part starts at 0, is 30 wide and is read from
// column 10 of the texture.
cv::Mat compose(const cv::Mat& background, const std::vector<Square>& squares) {
  cv::Mat frame = background.clone();
  const cv::Rect bounds(0, 0, frame.cols, frame.rows);
  for (const Square& s : squares) {
    const cv::Mat texture = brightTexture(s.side, s.seed);
    const cv::Rect place(s.origin.x, s.origin.y, s.side, s.side);
    const cv::Rect visible = place & bounds;
    if (visible.area() == 0) continue;
    texture(cv::Rect(visible.x - place.x, visible.y - place.y, visible.width, visible.height))
        .copyTo(frame(visible));
  }
  return frame;
}

std::shared_ptr<vision::VisionPicture> picture(const cv::Mat& bgr, uint64_t timestampNs) {
  auto p = algo_plugin_testing::pictureFromBgr(bgr);
  // A timestamp of 0 leaves the picture with the one it was created with.
  if (timestampNs != 0) p->setTimestamp(timestampNs);
  return p;
}

// Reads "SEG1|width|height|" followed by base64 of one bit per pixel, row by row, into a mask of 0
// and 255. Malformed text gives an empty matrix.
cv::Mat decodeMask(const std::string& text) {
  int width = 0, height = 0, used = 0;
  // %n is not counted in the result of sscanf, so 2 is the full score. It is reached only after
  // the last '|' has matched, so used == 0 reveals a cut header.
  if (std::sscanf(text.c_str(), "SEG1|%d|%d|%n", &width, &height, &used) != 2 || used == 0 ||
      width <= 0 || height <= 0) {
    return {};
  }
  std::string bytes;
  uint32_t buffer = 0;
  int bits = 0;
  for (size_t i = static_cast<size_t>(used); i < text.size() && text[i] != '='; ++i) {
    const char c = text[i];
    int v = c >= 'A' && c <= 'Z'   ? c - 'A'
            : c >= 'a' && c <= 'z' ? c - 'a' + 26
            : c >= '0' && c <= '9' ? c - '0' + 52
            : c == '+'             ? 62
            : c == '/'             ? 63
                                   : -1;
    if (v < 0) return {};
    // Six bits enter at the bottom and a byte leaves once eight are held. For "QU" the values 16
    // and 20 make 12 bits; shifting out the spare 4 gives 0x41.
    buffer = (buffer << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
  // The length must match exactly, rounded up to whole bytes: 480 x 270 is 129600 pixels, so 16200
  // bytes. This also keeps the loop below inside the string.
  if (bytes.size() != (pixels + 7) / 8) return {};
  cv::Mat mask(height, width, CV_8UC1);
  for (size_t k = 0; k < pixels; ++k) {
    // The lowest bit of a byte comes first: pixel 10 is bit 2 of byte 1. The flat index holds
    // because a newly allocated matrix has no gaps between rows.
    mask.data[k] = ((static_cast<uint8_t>(bytes[k / 8]) >> (k % 8)) & 1) != 0 ? 255 : 0;
  }
  return mask;
}

}  // namespace ia_test
