#include "platform/avatar.hpp"

#include <gd.h>

#include <cstdarg>
#include <memory>

namespace kav::platform {
namespace {

uint32_t be(std::string_view b, size_t at, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}
uint32_t le(std::string_view b, size_t at, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

std::optional<std::pair<int64_t, int64_t>> png_size(std::string_view b) {
  // signature, then the IHDR chunk: length, "IHDR", width, height
  if (b.size() < 24 || b.substr(12, 4) != "IHDR") return std::nullopt;
  return std::make_pair(int64_t{be(b, 16, 4)}, int64_t{be(b, 20, 4)});
}

std::optional<std::pair<int64_t, int64_t>> jpeg_size(std::string_view b) {
  size_t i = 2;
  while (i + 4 <= b.size()) {
    if (static_cast<unsigned char>(b[i]) != 0xFF) return std::nullopt;
    const unsigned char marker = static_cast<unsigned char>(b[i + 1]);
    if (marker == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // no length
      i += 2;
      continue;
    }
    const uint32_t len = be(b, i + 2, 2);
    if (len < 2) return std::nullopt;
    const bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (sof) {
      if (i + 9 > b.size()) return std::nullopt;
      return std::make_pair(int64_t{be(b, i + 7, 2)}, int64_t{be(b, i + 5, 2)});
    }
    i += 2 + len;
  }
  return std::nullopt;
}

std::optional<std::pair<int64_t, int64_t>> webp_size(std::string_view b) {
  if (b.size() < 30) return std::nullopt;
  const std::string_view chunk = b.substr(12, 4);
  if (chunk == "VP8 ") return std::make_pair(int64_t{le(b, 26, 2) & 0x3FFF}, int64_t{le(b, 28, 2) & 0x3FFF});
  if (chunk == "VP8L") {
    const uint32_t v = le(b, 21, 4);
    return std::make_pair(int64_t{(v & 0x3FFF) + 1}, int64_t{((v >> 14) & 0x3FFF) + 1});
  }
  if (chunk == "VP8X") return std::make_pair(int64_t{le(b, 24, 3)} + 1, int64_t{le(b, 27, 3)} + 1);
  return std::nullopt;
}

enum class Kind { png, jpeg, webp, unknown };

Kind sniff(std::string_view b) {
  if (b.starts_with("\x89PNG\r\n\x1a\n")) return Kind::png;
  if (b.starts_with("\xFF\xD8\xFF")) return Kind::jpeg;
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return Kind::webp;
  return Kind::unknown;
}

// libgd reports decoding trouble on stderr by default; the caller gets our
// message instead.
void quiet(int, const char*, va_list) {}

using Image = std::unique_ptr<gdImage, decltype(&gdImageDestroy)>;

}  // namespace

std::optional<std::pair<int64_t, int64_t>> image_dimensions(std::string_view bytes) {
  switch (sniff(bytes)) {
    case Kind::png: return png_size(bytes);
    case Kind::jpeg: return jpeg_size(bytes);
    case Kind::webp: return webp_size(bytes);
    default: return std::nullopt;
  }
}

std::expected<std::string, std::string> normalize_avatar(std::string_view bytes) {
  const Kind kind = sniff(bytes);
  const auto dims = image_dimensions(bytes);
  if (!dims || dims->first <= 0 || dims->second <= 0) return std::unexpected(AVATAR_UNREADABLE);
  if (dims->first * dims->second > AVATAR_MAX_PIXELS)
    return std::unexpected("Image dimensions exceed the limit of " + std::to_string(AVATAR_MAX_PIXELS) + " pixels");
  gdSetErrorMethod(quiet);
  void* data = const_cast<char*>(bytes.data());
  const int size = static_cast<int>(bytes.size());
  gdImagePtr raw = kind == Kind::png    ? gdImageCreateFromPngPtr(size, data)
                   : kind == Kind::jpeg ? gdImageCreateFromJpegPtr(size, data)
                                        : gdImageCreateFromWebpPtr(size, data);
  if (!raw) return std::unexpected(AVATAR_UNREADABLE);
  Image src(raw, gdImageDestroy);
  if (!gdImageTrueColor(src.get()) && !gdImagePaletteToTrueColor(src.get())) return std::unexpected(AVATAR_UNREADABLE);
  gdImageSetInterpolationMethod(src.get(), GD_LANCZOS3);
  Image out(gdImageScale(src.get(), AVATAR_SIDE, AVATAR_SIDE), gdImageDestroy);
  if (!out) return std::unexpected(AVATAR_UNREADABLE);
  gdImageAlphaBlending(out.get(), 0);
  gdImageSaveAlpha(out.get(), 1);
  int png_size_out = 0;
  void* png = gdImagePngPtr(out.get(), &png_size_out);
  if (!png) return std::unexpected(AVATAR_UNREADABLE);
  std::string result(static_cast<const char*>(png), static_cast<size_t>(png_size_out));
  gdFree(png);
  return result;
}

}  // namespace kav::platform
