#pragma once
// What the program asks of its window: the same on every system.
#include <cstdint>
#include <string>

namespace nuo::shell {

struct Rgba {
    std::uint8_t r, g, b, a;
};

struct WindowOptions {
    std::string title = "NUO VPN";
    int width = 400;  // also the minimum and the maximum: the window cannot be resized
    int height = 630;
    bool frameless = true;  // the page draws its own title bar
    Rgba background{26, 26, 46, 255};  // shown before the page paints
    // The system's name as the page shows it ("Linux", "Windows").
    std::string platformName;
    // Address of a page to load instead of the embedded one (development only; empty: embedded).
    std::string devPageURL;
};

}  // namespace nuo::shell
