// Avatar pictures: header sizes, the pixel cap before decoding, the 128x128 PNG.
#include <gtest/gtest.h>

#include <gd.h>

#include "platform/avatar.hpp"

namespace kav::platform {
namespace {

enum class Format { png, jpeg, webp };

std::string make_image(int w, int h, Format f) {
  gdImagePtr im = gdImageCreateTrueColor(w, h);
  gdImageFilledRectangle(im, 0, 0, w / 2, h / 2, gdTrueColor(200, 30, 30));
  int size = 0;
  void* data = f == Format::png ? gdImagePngPtr(im, &size) : f == Format::jpeg ? gdImageJpegPtr(im, &size, 90)
                                                                              : gdImageWebpPtr(im, &size);
  std::string out(static_cast<const char*>(data), static_cast<size_t>(size));
  gdFree(data);
  gdImageDestroy(im);
  return out;
}

// A PNG whose header claims a huge picture, with nothing behind it.
std::string png_header_claiming(uint32_t w, uint32_t h) {
  std::string b = "\x89PNG\r\n\x1a\n";
  b += std::string("\0\0\0\x0dIHDR", 8);
  for (uint32_t v : {w, h})
    for (int s = 24; s >= 0; s -= 8) b += static_cast<char>((v >> s) & 0xFF);
  return b + std::string(5, '\0');
}

TEST(Avatar, HeaderSizes) {
  const std::pair<int, int> sizes[] = {{300, 200}, {1, 1}, {17, 999}};
  for (auto [w, h] : sizes)
    for (Format f : {Format::png, Format::jpeg, Format::webp})
      EXPECT_EQ(image_dimensions(make_image(w, h, f)), std::make_pair(int64_t{w}, int64_t{h}))
          << w << "x" << h << " format " << static_cast<int>(f);
  EXPECT_FALSE(image_dimensions("GIF89a...."));
  EXPECT_FALSE(image_dimensions(""));
}

TEST(Avatar, EveryAcceptedFormatBecomesA128PixelPng) {
  for (Format f : {Format::png, Format::jpeg, Format::webp}) {
    auto png = normalize_avatar(make_image(640, 90, f));
    ASSERT_TRUE(png) << png.error();
    EXPECT_EQ(image_dimensions(*png), std::make_pair(int64_t{128}, int64_t{128}));
    EXPECT_TRUE(png->starts_with("\x89PNG"));
  }
}

TEST(Avatar, RefusesWhatItCannotOrShouldNotDecode) {
  EXPECT_EQ(normalize_avatar("just some text").error(), AVATAR_UNREADABLE);
  EXPECT_EQ(normalize_avatar(make_image(50, 50, Format::png).substr(0, 60)).error(), AVATAR_UNREADABLE);
  EXPECT_EQ(normalize_avatar("\xFF\xD8\xFF\xE0garbage-not-a-jpeg").error(), AVATAR_UNREADABLE);
  // 100000 x 100000 would need 40 GB once decoded: refused from the header alone.
  EXPECT_EQ(normalize_avatar(png_header_claiming(100000, 100000)).error(),
            "Image dimensions exceed the limit of 40000000 pixels");
}

}  // namespace
}  // namespace kav::platform
