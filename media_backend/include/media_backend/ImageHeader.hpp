#pragma once
// The size an image file declares in its header, read without decoding it: a few dozen bytes
// can declare a picture whose decoding takes gigabytes, so every image that comes from outside
// (uploads, the simulator's panoramas) is measured before a decoder sees it.

#include <cstdint>
#include <string>
#include <string_view>

namespace media_backend {

// Largest picture the system decodes: 64 Mpx (16384 x 4096, an equirectangular panorama of
// about 0.1 degree per pixel), at most 16384 px on a side. Its decoded colour copy alone takes
// 192 MB.
constexpr uint64_t kMaxImagePixels = 16384ULL * 4096ULL;
constexpr uint32_t kMaxImageSide = 16384;

struct ImageHeader {
  bool ok = false;
  std::string kind;  // "PNG", "JPEG", "BMP", "WebP", "TIFF", "PNM"
  uint32_t width = 0;
  uint32_t height = 0;
  std::string error;  // why the size could not be read, when !ok
};

// Reads the declared size of a PNG, JPEG, BMP, WebP, TIFF or PNM image from its bytes (the whole
// file, or at least its header; a JPEG's frame header may follow large metadata segments).
ImageHeader readImageHeader(std::string_view bytes);

// Empty when a picture of this declared size may be decoded, else why not.
std::string imageSizeRefusal(const ImageHeader& header, uint64_t maxPixels = kMaxImagePixels,
                             uint32_t maxSide = kMaxImageSide);

}  // namespace media_backend
