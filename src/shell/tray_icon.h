#pragma once
// The tray's pictures: our emblem on a square canvas, its ring and dot in the colour of the
// connection state, so that the state shows at a glance in the panel.
#include <string>
#include <string_view>

namespace nuo::shell {

// The connection states that have a picture of their own; any other state shows as disconnected.
inline constexpr std::string_view kTrayIconStates[] = {"disconnected", "connecting", "connected", "error"};

// The picture (SVG text) for `state`, made from the emblem as the page carries it for the dark
// palette (nuo_logo_dark.svg: ring and dot in the brand green, letter in light grey).
std::string trayIconSvg(std::string_view emblemSvg, std::string_view state);

// The file name without extension under which a window program keeps the picture of `state`.
std::string trayIconName(std::string_view state);

}  // namespace nuo::shell
