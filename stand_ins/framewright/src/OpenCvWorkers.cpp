// OpenCV's worker count for the whole process, chosen by the deployment: PAYLOAD_OPENCV_THREADS
// threads, the calling thread included (1 keeps OpenCV's loops on the calling thread). Unset,
// OpenCV keeps its default (one per core).
//
// The video container already runs every camera's stages side by side on threads of its own;
// OpenCV's workers, spread over every core at each call, spent more time looking for work
// after each short call (inference layers, warps, conversions at 30 frames a second) than
// doing it. Applied when this library loads, before any picture is processed.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <opencv2/core/utility.hpp>

namespace vision {
namespace {

constexpr long kMaxOpenCvThreads = 256;

bool applyOpenCvThreadsSetting() {
#if defined(__SANITIZE_THREAD__)
  return false;  // ThreadSanitizer builds keep OpenCV on the calling thread (PictureAccess)
#else
  const char* text = std::getenv("PAYLOAD_OPENCV_THREADS");
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || n < 1 || n > kMaxOpenCvThreads) {
    std::fprintf(stderr,
                 "PAYLOAD_OPENCV_THREADS=\"%s\" ignored: expected a whole number from 1 to %ld; "
                 "OpenCV keeps its default of %d threads\n",
                 text, kMaxOpenCvThreads, cv::getNumThreads());
    return false;
  }
  cv::setNumThreads(static_cast<int>(n));
  return true;
#endif
}

[[maybe_unused]] const bool kOpenCvThreadsApplied = applyOpenCvThreadsSetting();

}  // namespace
}  // namespace vision
