/*
 * Draws the tray picture for a connection state by recolouring the emblem, and names it. Both
 * functions pass the state through knownState, so an unknown one gets the picture and the name of
 * "disconnected".
 */
#include "shell/tray_icon.h"

#include <algorithm>

namespace nuo::shell {

namespace {

constexpr std::string_view kBrandGreen = "#4ecca3";

std::string_view knownState(std::string_view state) {
    for (auto s : kTrayIconStates)
        if (s == state) return s;
    return "disconnected";
}

std::string_view colourOf(std::string_view state) {
    if (state == "connected") return kBrandGreen;
    if (state == "connecting") return "#f0b429";
    if (state == "error") return "#e74c3c";
    return "#8a94a6";
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
    // The search resumes after the inserted text. For "connected" the green is replaced by itself,
    // and resuming at the same place would never end.
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

}  // namespace

// The shift of 34 is half the difference between width and height: (297 - 229) / 2.
std::string trayIconSvg(std::string_view emblemSvg, std::string_view state) {
    std::string body(emblemSvg);
    replaceAll(body, kBrandGreen, colourOf(knownState(state)));
    // The emblem is 297 x 229; the panel wants a square: centre it on a 297 x 297 canvas.
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"297\" height=\"297\" viewBox=\"0 0 297 297\">"
           "<g transform=\"translate(0 34)\">" + body + "</g></svg>\n";
}

std::string trayIconName(std::string_view state) { return "nuo-vpn-" + std::string(knownState(state)); }

}  // namespace nuo::shell
