// Theme lookup: the picture file for an icon name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform::desktop {

// Budget of one search: themes followed through Inherits (hicolor
// included), and folders listed in all of them together.
constexpr std::size_t kMaxThemesFollowed = 16;
constexpr std::size_t kMaxThemeFolders = 4000;

// The picture file for an icon name: the current icon theme, the themes it
// inherits, hicolor, then the pixmaps folders; PNG or XPM. Empty when none.
// Searches are remembered while the generation stays.
std::string FindIconFile(const std::string& iconName, std::uint64_t generation);

} // namespace platform::desktop
