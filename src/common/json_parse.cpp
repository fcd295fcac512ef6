/*
 * Shortens a parser exception's text by cutting a leading bracketed tag through "] "; other texts
 * stay whole.
 */
#include "common/json_parse.h"

namespace nuo::json {

std::string parserMessage(const std::exception& e) {
    std::string msg = e.what();
    if (!msg.empty() && msg.front() == '[') {
        const auto close = msg.find("] ");
        if (close != std::string::npos) msg.erase(0, close + 2);
    }
    return msg;
}

}  // namespace nuo::json
