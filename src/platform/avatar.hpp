#pragma once
// Uploaded pictures become a 128x128 PNG. The picture's size is read from
// its header and capped before any pixel is decoded.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kav::platform {

inline constexpr size_t AVATAR_MAX_BYTES = 2097152;
inline constexpr int64_t AVATAR_MAX_PIXELS = 40'000'000;
inline constexpr int AVATAR_SIDE = 128;
inline constexpr const char* AVATAR_UNREADABLE = "Uploaded file could not be read as an image.";

// Width and height from a PNG, JPEG or WebP header; nullopt for anything else.
std::optional<std::pair<int64_t, int64_t>> image_dimensions(std::string_view bytes);

// Decoded, converted to RGBA, resized (Lanczos, aspect not kept) and encoded
// as PNG; or the refusal message.
std::expected<std::string, std::string> normalize_avatar(std::string_view bytes);

}  // namespace kav::platform
