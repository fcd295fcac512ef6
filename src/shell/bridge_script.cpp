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

// window.top and location are unforgeable: a document cannot make them lie to a script. The
// origin is built from protocol and host rather than read from location.origin, which engines
// give as "null" for some schemes of their embedders.
std::string pageDocumentCheck(std::string_view pageOrigin) {
    const std::string origin = "location.protocol + \"//\" + location.host";
    return "(window.top === window && " + origin + " === " + literal(pageOrigin) + ")";
}

std::string bridgeScript(std::string_view postFunction, std::string_view platformName,
                         std::string_view pageOrigin, std::string_view listenFunction) {
    std::string s;
    s += "(() => {\n";
    s += "  if (window.__nuoHost || !" + pageDocumentCheck(pageOrigin) + ") return;\n";
    s += "  const send = " + std::string(postFunction) + ";\n";
    s += "  const host = Object.freeze({\n";
    s += "    post(text) { send(String(text)); },\n";
    s += "    platform: " + literal(platformName) + ",\n";
    s += "  });\n";
    s += "  Object.defineProperty(window, \"__nuoHost\", { value: host, writable: false, configurable: false });\n";
    if (!listenFunction.empty()) {
        s += "  (" + std::string(listenFunction) + ")((lines) => {\n";
        s += "    const r = window.__nuoReceive;\n";
        s += "    if (typeof r !== \"function\" || !Array.isArray(lines)) return;\n";
        s += "    for (const line of lines) if (typeof line === \"string\") r(line);\n";
        s += "  });\n";
    }
    s += "})();\n";
    return s;
}

std::string deliveryScript(const std::vector<std::string>& lines, std::string_view pageOrigin) {
    std::string s = "(() => { if (!" + pageDocumentCheck(pageOrigin) +
                    ") return; const r = window.__nuoReceive; if (typeof r !== \"function\") return;";
    for (const auto& line : lines) s += " r(" + literal(line) + ");";
    s += " })();";
    return s;
}

std::string pageActivityScript(bool active, std::string_view pageOrigin) {
    return "(() => { if (" + pageDocumentCheck(pageOrigin) +
           " && document.documentElement) document.documentElement.classList.toggle(\"nuo-window-inactive\", " +
           (active ? "false" : "true") + "); })();";
}

std::string relayScript(std::string_view eventName, std::string_view handlerName,
                        std::string_view pageOrigin) {
    std::string s;
    s += "(() => {\n";
    s += "  if (!" + pageDocumentCheck(pageOrigin) + ") return;\n";
    s += "  const handler = window.webkit.messageHandlers[" + literal(handlerName) + "];\n";
    s += "  window.addEventListener(" + literal(eventName) + ", (e) => {\n";
    s += "    const where = { url: String(location.href), top: window.top === window };\n";
    s += "    handler.postMessage({ ...where, text: e.detail });\n";
    s += "  });\n";
    s += "})();\n";
    return s;
}

}  // namespace nuo::shell
