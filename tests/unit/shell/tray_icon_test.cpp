/*
 * Checks the recoloured tray emblem and the icon name for each connection state. The SVG is
 * searched as text, so the tests depend on how colours and the viewBox are written, not on how the
 * image renders.
 */
#include "shell/tray_icon.h"

#include <gtest/gtest.h>

namespace nuo::shell {
namespace {

// The ring and dot share one colour and the letter has another, so a replacement of the first must
// leave the second.
constexpr std::string_view kEmblem =
    R"(<svg width="297" height="229"><path stroke="#4ecca3"/><circle fill="#4ecca3"/><path stroke="#e0e0e0"/></svg>)";

TEST(TrayIcon, EachStateColoursTheRingAndDotAndUnknownStatesLookDisconnected) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"connected", "#4ecca3"}, {"connecting", "#f0b429"}, {"error", "#e74c3c"},
        {"disconnected", "#8a94a6"}, {"idle", "#8a94a6"}, {"", "#8a94a6"},
    };
    for (auto [state, colour] : cases) {
        SCOPED_TRACE(std::string(state));
        std::string svg = trayIconSvg(kEmblem, state);
        size_t first = svg.find(colour);
        ASSERT_NE(first, std::string::npos);
        EXPECT_NE(svg.find(colour, first + 1), std::string::npos) << "ring and dot";
        EXPECT_NE(svg.find("#e0e0e0"), std::string::npos) << "the letter keeps its colour";
        // The 297 by 229 emblem gets a square viewBox with the longer side, 297.
        EXPECT_NE(svg.find(R"(viewBox="0 0 297 297")"), std::string::npos);
    }
    EXPECT_EQ(trayIconName("idle"), "nuo-vpn-disconnected");
    EXPECT_EQ(trayIconName("connecting"), "nuo-vpn-connecting");
}

}  // namespace
}  // namespace nuo::shell
