/*
 * Holds NV12 pictures as a movable view onto a surface, and copies, crops, exports or converts the
 * part the view shows. Pixel access starts from a locked snapshot of the view, from which lumaData
 * and chromaData derive plane pointers; the surface's stride is used for both planes. The mutex
 * guards the view and the metadata but not the pixels, so threads that write and read the same
 * pixels need their own ordering. BGR output goes through PictureAccess::toBgr, which expects
 * coordinates already clipped to the view, as cropToMat does.
 */
#include "vision/VisionPicture.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/core/utility.hpp>

#include "ColorConvert.hpp"
#include "ColorConvertSimd.hpp"
#include "NV12Surface.hpp"
#include "PictureAccess.hpp"

namespace vision {

namespace {

// Columns [x0, x0 + cols) of one NV12 row as BGR, as color::nv12SpanToBgr computes them, 32
// pixels at a time with OpenCV's SIMD types. ((y << 16) + t) >> 16 equals y + (t >> 16) for the
// chroma term t of a pair, so each pixel is one saturated 16-bit addition per channel.
void nv12RowToBgr(const uint8_t* yRow, const uint8_t* uvRow, int64_t x0, int cols, uint8_t* bgr) {
  int c = 0;
  // An odd start is the second pixel of a chroma pair. Converting it alone makes x0 + c even, so
  // the vector loop below begins at a U byte and not in the middle of a pair.
  if ((x0 & 1) != 0 && cols > 0) {
    color::nv12SpanToBgr(yRow, uvRow, x0, 1, bgr);
    c = 1;
  }
#if CV_SIMD128
  // 16 pixels sharing 8 chroma pairs.
  auto emit = [](const cv::v_uint8x16& y, const cv::v_int16x8& dr, const cv::v_int16x8& dg,
                 const cv::v_int16x8& db, uint8_t* out) {
    cv::v_uint16x8 ya, yb;
    cv::v_expand(y, ya, yb);
    const cv::v_int16x8 y0 = cv::v_reinterpret_as_s16(ya), y1 = cv::v_reinterpret_as_s16(yb);
    cv::v_int16x8 r0, r1, g0, g1, b0, b1;
    // Zipping a vector with itself repeats each term, a b c becoming a a b b c c, so both pixels
    // of a pair get the same chroma.
    cv::v_zip(dr, dr, r0, r1);
    cv::v_zip(dg, dg, g0, g1);
    cv::v_zip(db, db, b0, b1);
    cv::v_store_interleave(out, cv::v_pack_u(y0 + b0, y1 + b1), cv::v_pack_u(y0 + g0, y1 + g1),
                           cv::v_pack_u(y0 + r0, y1 + r1));
  };
  for (; c + 32 <= cols; c += 32) {
    const int64_t x = x0 + c;
    cv::v_uint8x16 u, v;
    cv::v_load_deinterleave(uvRow + x, u, v);
    cv::v_uint16x8 ua, ub, va, vb;
    cv::v_expand(u, ua, ub);
    cv::v_expand(v, va, vb);
    cv::v_int16x8 dr, dg, db;
    color::chromaTerms(ua, va, dr, dg, db);
    emit(cv::v_load(yRow + x), dr, dg, db, bgr + 3 * c);
    color::chromaTerms(ub, vb, dr, dg, db);
    emit(cv::v_load(yRow + x + 16), dr, dg, db, bgr + 3 * (c + 16));
  }
#endif
  // This takes what the vector loop left, or nearly the whole row without SIMD. With x0 = 3 and
  // cols = 70, one pixel is done first, two blocks of 32 follow, and the last 5 are converted
  // here.
  if (c < cols) color::nv12SpanToBgr(yRow, uvRow, x0 + c, cols - c, bgr + 3 * c);
}

void copyRows(uint8_t* dst, uint64_t dstStride, const uint8_t* src, uint64_t srcStride,
              uint32_t rowBytes, uint32_t rows) {
  // One block copy is right only when rows have no gap in either buffer. Otherwise the bytes
  // between rows must stay untouched, because in a view narrower than its surface they are pixels
  // outside the view.
  if (dstStride == srcStride && rowBytes == dstStride) {
    std::memcpy(dst, src, static_cast<size_t>(rowBytes) * rows);
    return;
  }
  for (uint32_t r = 0; r < rows; ++r) {
    std::memcpy(dst + r * dstStride, src + r * srcStride, rowBytes);
  }
}

}  // namespace

std::shared_ptr<VisionPicture> PictureAccess::make(std::shared_ptr<NV12Surface> surface) {
  return std::shared_ptr<VisionPicture>(new VisionPicture(std::move(surface)));
}

std::shared_ptr<VisionPicture> PictureAccess::makePooled(std::shared_ptr<NV12Surface> surface,
                                                         std::function<void()> onRelease) {
  auto* picture = new VisionPicture(std::move(surface));
  picture->pooled_ = true;
  // The deleter destroys the picture, and with it the picture's reference to the surface, before
  // it calls onRelease. Keep this order, so that the callback runs when the picture no longer uses
  // the surface. onRelease must hold a callable, since calling an empty std::function throws.
  return std::shared_ptr<VisionPicture>(picture,
                                        [release = std::move(onRelease)](VisionPicture* p) {
                                          delete p;
                                          release();
                                        });
}

// Both views must have the same size; nothing is scaled or clipped. Timestamp and metadata follow
// only after the pixels were written, and when src has no metadata dst keeps what it had.
bool PictureAccess::copyInto(const VisionPicture& src, VisionPicture& dst) {
  if (&src == &dst) return true;
  if (src.width() != dst.width() || src.height() != dst.height()) return false;
  if (!dst.writeNv12(src.lumaData(), src.pitch(), src.chromaData(), src.pitch())) return false;
  dst.setTimestamp(src.getTimestamp());
  if (src.hasBaseMetadata()) dst.setBaseMetadata(src.baseMetadata());
  return true;
}

// The surface must not be null, as its size is read here to make the first view cover all of it.
VisionPicture::VisionPicture(std::shared_ptr<NV12Surface> surface) : surface_(std::move(surface)) {
  viewRect_.w = surface_->width;
  viewRect_.h = surface_->height;
}

VisionPicture::~VisionPicture() = default;

std::shared_ptr<VisionPicture> VisionPicture::create(uint32_t width, uint32_t height) {
  // One chroma pair covers 2 x 2 pixels, so odd sizes are rounded down: 641 x 481 becomes 640 x
  // 480.
  auto surface = NV12Surface::allocate(width & ~1u, height & ~1u, false);
  if (!surface) return nullptr;
  return PictureAccess::make(std::move(surface));
}

std::shared_ptr<VisionPicture> VisionPicture::fromNv12Host(const uint8_t* bytes, uint32_t width,
                                                           uint32_t height, uint64_t stride) {
  if (bytes == nullptr || (width & 1u) || (height & 1u) || stride < width) return nullptr;
  auto pic = create(width, height);
  if (!pic) return nullptr;
  // The chroma plane is expected right after the luma rows, padding included: at height 1080 and
  // stride 2048 it starts at byte 2211840.
  const uint8_t* chroma = bytes + stride * height;
  if (!pic->writeNv12(bytes, stride, chroma, stride)) return nullptr;
  return pic;
}

std::shared_ptr<VisionPicture> VisionPicture::fromYuvHost(const uint8_t* bytes, uint32_t width,
                                                          uint32_t height, uint64_t stride) {
  if (bytes == nullptr || (width & 1u) || (height & 1u) || stride < 2ull * width) return nullptr;
  auto pic = create(width, height);
  if (!pic) return nullptr;
  NV12Surface& s = *pic->surface_;
  // Each step turns two source rows into two luma rows and one chroma row. The height was checked
  // to be even, so row + 1 always exists.
  for (uint32_t row = 0; row < height; row += 2) {
    color::packed422PairToNv12(bytes + row * stride, bytes + (row + 1) * stride, width, 0, 1, 3,
                               s.luma() + static_cast<uint64_t>(row) * s.stride,
                               s.luma() + static_cast<uint64_t>(row + 1) * s.stride,
                               s.chroma() + static_cast<uint64_t>(row / 2) * s.stride);
  }
  return pic;
}

// Returns all four values from one moment, so a concurrent setViewAbsolute cannot mix an old
// origin with a new size. It takes the mutex itself, so it must not be called with mutex_ held.
VisionPicture::View VisionPicture::view_() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return viewRect_;
}

uint32_t VisionPicture::width() const {
  return view_().w;
}
uint32_t VisionPicture::height() const {
  return view_().h;
}
uint32_t VisionPicture::pitch() const {
  return surface_->stride;
}
uint32_t VisionPicture::surfaceWidth() const {
  return surface_->width;
}
uint32_t VisionPicture::surfaceHeight() const {
  return surface_->height;
}

// Coordinates count from the surface's corner, not from the current view. They are rounded down to
// even so that the view starts on a chroma pair: x = 1001 and w = 921 become 1000 and 920, which
// just fits a surface 1920 wide. On failure the old view stays.
bool VisionPicture::setViewAbsolute(uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  x &= ~1u;
  y &= ~1u;
  w &= ~1u;
  h &= ~1u;
  if (w == 0 || h == 0) return false;
  // Comparing w with the space left avoids x + w, which could wrap in 32 bits; the first test
  // keeps the subtraction from going below zero.
  if (x > surface_->width || w > surface_->width - x) return false;
  if (y > surface_->height || h > surface_->height - y) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  viewRect_ = View{x, y, w, h};
  return true;
}

bool VisionPicture::hasFullSurfaceView() const {
  const View v = view_();
  return v.x == 0 && v.y == 0 && v.w == surface_->width && v.h == surface_->height;
}

uint8_t* VisionPicture::lumaData() {
  const View v = view_();
  return surface_->luma() + static_cast<uint64_t>(v.y) * surface_->stride + v.x;
}
const uint8_t* VisionPicture::lumaData() const {
  return const_cast<VisionPicture*>(this)->lumaData();
}
uint8_t* VisionPicture::chromaData() {
  const View v = view_();
  // Only the row is halved. A chroma pair is two bytes wide and covers two columns, so the byte
  // offset equals v.x: a view at (100, 50) starts at chroma row 25, byte 100.
  return surface_->chroma() + static_cast<uint64_t>(v.y / 2) * surface_->stride + v.x;
}
const uint8_t* VisionPicture::chromaData() const {
  return const_cast<VisionPicture*>(this)->chromaData();
}

bool VisionPicture::writeNv12(const uint8_t* luma, uint64_t lumaStride, const uint8_t* chroma,
                              uint64_t chromaStride) {
  const View v = view_();
  if (luma == nullptr || chroma == nullptr || lumaStride < v.w || chromaStride < v.w) return false;
  copyRows(lumaData(), surface_->stride, luma, lumaStride, v.w, v.h);
  copyRows(chromaData(), surface_->stride, chroma, chromaStride, v.w, v.h / 2);
  return true;
}

bool VisionPicture::exportFrame(FrameExportHandle& handle) const {
  const View v = view_();
  FrameExportHandle out;
  out.fd = surface_->fd;
  out.size = surface_->size;
  out.width = v.w;
  out.height = v.h;
  out.format = kFrameFormatNV12;
  out.planeCount = 2;
  // Offsets count from the start of the surface's memory, so a receiver that maps the whole of it
  // finds the view without knowing its origin.
  out.planes[0] = {static_cast<uint64_t>(v.y) * surface_->stride + v.x, surface_->stride, v.w, v.h};
  out.planes[1] = {surface_->uvOffset + static_cast<uint64_t>(v.y / 2) * surface_->stride + v.x,
                   surface_->stride, v.w, v.h / 2};
  // The picture is the keep-alive: a pooled surface must not be reused while exported.
  std::weak_ptr<const VisionPicture> self = weak_from_this();
  out.keepAlive = self.lock();
  out.filled = true;
  if (!out.valid()) return false;
  // The caller's handle is replaced only once the new one is complete and valid; on failure it is
  // unchanged.
  handle = std::move(out);
  return true;
}

bool VisionPicture::copyToNv12Host(uint8_t* dst, uint64_t rowStride) const {
  const View v = view_();
  if (dst == nullptr || rowStride < v.w) return false;
  copyRows(dst, rowStride, lumaData(), surface_->stride, v.w, v.h);
  // Chroma follows the luma rows directly, so dst needs rowStride * v.h * 3 / 2 bytes: 1382400 for
  // 1280 x 720 without padding.
  copyRows(dst + rowStride * v.h, rowStride, chromaData(), surface_->stride, v.w, v.h / 2);
  return true;
}

// The copy's surface is only as large as this view, so pixels outside the view are not carried
// over.
std::shared_ptr<VisionPicture> VisionPicture::cloneExportable() const {
  const View v = view_();
  auto copy = create(v.w, v.h);
  if (!copy || !PictureAccess::copyInto(*this, *copy)) return nullptr;
  return copy;
}

bool VisionPicture::cropNV12To(const Rect& rect, VisionPicture& destination) const {
  if (&destination == this) return false;
  const View v = view_();
  // The start is rounded down to even and the size is cut to the destination's view, then to even.
  // For x = 5 and width = 10 well inside the view, x0 is 4, x1 is 15, and the 11 columns between
  // become 10.
  const int64_t x0 = std::max<int64_t>(rect.x, 0) & ~1ll;
  const int64_t y0 = std::max<int64_t>(rect.y, 0) & ~1ll;
  const int64_t x1 = std::min<int64_t>(static_cast<int64_t>(rect.x) + rect.width, v.w);
  const int64_t y1 = std::min<int64_t>(static_cast<int64_t>(rect.y) + rect.height, v.h);
  const View d = destination.view_();
  const uint32_t w = static_cast<uint32_t>(std::min<int64_t>(x1 - x0, d.w)) & ~1u;
  const uint32_t h = static_cast<uint32_t>(std::min<int64_t>(y1 - y0, d.h)) & ~1u;
  // A region outside the view makes x1 - x0 or y1 - y0 zero or negative, and a negative value
  // wraps in the casts above. These comparisons must therefore come before w and h are used.
  if (x1 <= x0 || y1 <= y0 || w == 0 || h == 0) return false;
  const uint32_t stride = surface_->stride;
  copyRows(destination.lumaData(), destination.pitch(), lumaData() + y0 * stride + x0, stride, w,
           h);
  copyRows(destination.chromaData(), destination.pitch(), chromaData() + (y0 / 2) * stride + x0,
           stride, w, h / 2);
  return true;
}

bool VisionPicture::hasBaseMetadata() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return hasMetadata_;
}

VisionPicture::BaseMetadata VisionPicture::baseMetadata() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return metadata_;
}

// Value and flag change under one lock, so a reader that has seen the flag set finds complete
// metadata.
void VisionPicture::setBaseMetadata(BaseMetadata metadata) {
  std::lock_guard<std::mutex> lock(mutex_);
  metadata_ = std::move(metadata);
  hasMetadata_ = true;
}

cv::Mat VisionPicture::getBGR() const {
  const View v = view_();
  return cropToMat(0, 0, static_cast<int32_t>(v.w), static_cast<int32_t>(v.h));
}

// OpenCV's workers are TBB threads, whose hand-overs ThreadSanitizer cannot see; its builds keep
// OpenCV on the calling thread.
void PictureAccess::openCvWorkersForSanitizers() {
#if defined(__SANITIZE_THREAD__)
  static std::once_flag once;
  std::call_once(once, [] { cv::setNumThreads(0); });
#endif
}

// The region must lie inside the view, and out must already be a rows x cols CV_8UC3 matrix.
// Passing cv::Mat by value copies only its header, so the pixels land in the caller's matrix. Each
// band writes its own rows, which is why the workers need no lock.
void PictureAccess::toBgr(const VisionPicture& p, int64_t x, int64_t y, int cols, int rows,
                          cv::Mat out) {
  const uint32_t stride = p.surface_->stride;
  const uint8_t* luma = p.lumaData();
  const uint8_t* chroma = p.chromaData();
  auto convertRows = [&](const cv::Range& range) {
    for (int r = range.start; r < range.end; ++r) {
      const int64_t sy = y + r;
      nv12RowToBgr(luma + sy * stride, chroma + (sy / 2) * stride, x, cols, out.ptr<uint8_t>(r));
    }
  };
  // Small regions are not worth a hand-over to the workers.
  if (static_cast<int64_t>(cols) * rows < (int64_t{1} << 16)) {
    convertRows(cv::Range(0, rows));
    return;
  }
  openCvWorkersForSanitizers();
  // The last argument asks for bands of about 16 rows: 1080 rows make 67 bands.
  cv::parallel_for_(cv::Range(0, rows), convertRows, std::max(1, rows / 16));
}

cv::Mat VisionPicture::cropToMat(int32_t x, int32_t y, int32_t w, int32_t h) const {
  const View v = view_();
  const int64_t x0 = std::max<int64_t>(x, 0);
  const int64_t y0 = std::max<int64_t>(y, 0);
  const int64_t x1 = std::min<int64_t>(static_cast<int64_t>(x) + w, v.w);
  const int64_t y1 = std::min<int64_t>(static_cast<int64_t>(y) + h, v.h);
  // A region that misses the view gives an empty matrix, and one that overlaps it gives a smaller
  // one: x = -10 with w = 50 yields 40 columns starting at column 0.
  if (w <= 0 || h <= 0 || x1 <= x0 || y1 <= y0) return cv::Mat();
  const int cols = static_cast<int>(x1 - x0);
  const int rows = static_cast<int>(y1 - y0);
  cv::Mat out(rows, cols, CV_8UC3);
  PictureAccess::toBgr(*this, x0, y0, cols, rows, out);
  return out;
}

bool prepareStreamingFrameMemory(const FrameExportHandle& handle, StreamingFrameMemory& out) {
  if (!handle.valid()) return false;
  void* p = mmap(nullptr, handle.size, PROT_READ | PROT_WRITE, MAP_SHARED, handle.fd, 0);
  if (p == MAP_FAILED) return false;
  const uint64_t size = handle.size;
  std::shared_ptr<const void> keepAlive = handle.keepAlive;
  out.data = p;
  out.size = size;
  // The deleter's copy of keepAlive holds the exported picture at least until the memory is
  // unmapped. out.data is valid only while some copy of out.mapping exists.
  out.mapping = std::shared_ptr<void>(p, [size, keepAlive](void* q) { munmap(q, size); });
  return true;
}

}  // namespace vision
