#pragma once
// The page's side of the bridge: the script every window program injects at document start, and
// what hands outgoing messages to the page. Each of them acts only in the top document of the
// page's own origin (`pageOrigin`, as originOf gives it: "nuo://app"); in frames and in documents
// of any other origin it does nothing.
#include <string>
#include <string_view>
#include <vector>

namespace nuo::shell {

// Defines window.__nuoHost = { post(text), platform }, read-only. `postFunction` is a script
// expression for a function that takes the message text and gives it to the native side.
// `listenFunction`, when given, is an expression for a function that is called once with
// `deliver`; it calls deliver(lines) with each array of lines the native side posts, and each
// string in it reaches window.__nuoReceive in order. Without it the native side runs
// deliveryScript instead.
std::string bridgeScript(std::string_view postFunction, std::string_view platformName,
                         std::string_view pageOrigin, std::string_view listenFunction = {});

// One script that gives each line, in order, to window.__nuoReceive (when the page has set it).
std::string deliveryScript(const std::vector<std::string>& lines, std::string_view pageOrigin);

// Whether the page's window is shown and has the focus, as the class "nuo-window-inactive" on the
// page's root element (present while it is not): the page pauses its endless animations by it.
std::string pageActivityScript(bool active, std::string_view pageOrigin);

// The relay of a window program whose message handler lives in a script world of its own, out
// of the page's reach (WebKitGTK): it listens for the `eventName` events the page's post()
// dispatches on its window and hands each to the handler as { url, top, text }: the address of the
// document it runs in, whether that is the top document, and the event's text.
std::string relayScript(std::string_view eventName, std::string_view handlerName,
                        std::string_view pageOrigin);

// The script expression that is true in the top document of `pageOrigin` only.
std::string pageDocumentCheck(std::string_view pageOrigin);

}  // namespace nuo::shell
