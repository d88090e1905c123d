#pragma once
// The colour palette reference: one Markdown document describing every colour
// scheme of a project, stored as a platform document through `kav`, so it
// works alike against this machine's stack or a remote one.
#include <string>
#include <vector>

#include "common/json.hpp"

namespace kav::design {

inline constexpr const char* PALETTE_DOC_NAME = "Color Palette Reference";

// The document for these schemes ({"name", "content"} each, in listing order).
std::string render_palette_doc(const std::vector<Json>& schemes);

}  // namespace kav::design
