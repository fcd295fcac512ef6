#pragma once
// The page's side of the bridge: the script every window program injects at document start, and
// the script that hands outgoing messages to the page.
#include <string>
#include <string_view>
#include <vector>

namespace nuo::shell {

// Defines window.__nuoHost = { post(text), platform }, read-only. `postFunction` is a script
// expression for a function that takes the message text and gives it to the native side.
std::string bridgeScript(std::string_view postFunction, std::string_view platformName);

// One script that gives each line, in order, to window.__nuoReceive (when the page has set it).
std::string deliveryScript(const std::vector<std::string>& lines);

}  // namespace nuo::shell
