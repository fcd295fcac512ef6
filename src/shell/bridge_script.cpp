#include "shell/bridge_script.h"

#include "app/json_convert.h"

namespace nuo::shell {

namespace {

// A script string literal holding `text`. JSON's string form is one; invalid UTF-8 (which the
// dispatcher never writes) becomes U+FFFD rather than an exception.
std::string literal(std::string_view text) {
    return app::Json(std::string(text)).dump(-1, ' ', false, app::Json::error_handler_t::replace);
}

}  // namespace

std::string bridgeScript(std::string_view postFunction, std::string_view platformName) {
    std::string s;
    s += "(() => {\n";
    s += "  if (window.__nuoHost) return;\n";
    s += "  const send = " + std::string(postFunction) + ";\n";
    s += "  const host = Object.freeze({\n";
    s += "    post(text) { send(String(text)); },\n";
    s += "    platform: " + literal(platformName) + ",\n";
    s += "  });\n";
    s += "  Object.defineProperty(window, \"__nuoHost\", { value: host, writable: false, configurable: false });\n";
    s += "})();\n";
    return s;
}

std::string deliveryScript(const std::vector<std::string>& lines) {
    std::string s = "(() => { const r = window.__nuoReceive; if (typeof r !== \"function\") return;";
    for (const auto& line : lines) s += " r(" + literal(line) + ");";
    s += " })();";
    return s;
}

}  // namespace nuo::shell
