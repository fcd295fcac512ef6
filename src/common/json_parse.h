#pragma once
// Reading JSON that comes from outside the program: request lines, the service's answers, the
// settings file. Nesting is bounded, because every later walk over a value (copies, the writer,
// the decoders) recurses once per level and hostile input must not run the stack out.
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace nuo::json {

// No answer, request or file of this program comes near it: the deepest, the update catalogue,
// has eleven levels.
inline constexpr std::size_t kMaxDepth = 64;

// The parser's message without its "[json.exception.parse_error.101] " prefix.
std::string parserMessage(const std::exception& e);

// Passes every parser event on to `inner` and stops the parse at the first object or array that
// would open level kMaxDepth + 1.
template <class Inner>
class DepthLimit {
public:
    explicit DepthLimit(Inner& inner) : inner_(inner) {}

    bool tooDeep() const { return tooDeep_; }
    // The error of a parse that ended early: too deep, or the parser's own message.
    Error error() const { return tooDeep_ ? Error("exceeded max depth of " + std::to_string(kMaxDepth)) : err_; }

    template <class... A>
    bool null(A&&... a) { return inner_.null(std::forward<A>(a)...); }
    template <class... A>
    bool boolean(A&&... a) { return inner_.boolean(std::forward<A>(a)...); }
    template <class... A>
    bool number_integer(A&&... a) { return inner_.number_integer(std::forward<A>(a)...); }
    template <class... A>
    bool number_unsigned(A&&... a) { return inner_.number_unsigned(std::forward<A>(a)...); }
    template <class... A>
    bool number_float(A&&... a) { return inner_.number_float(std::forward<A>(a)...); }
    template <class... A>
    bool string(A&&... a) { return inner_.string(std::forward<A>(a)...); }
    template <class... A>
    bool binary(A&&... a) { return inner_.binary(std::forward<A>(a)...); }
    template <class... A>
    bool key(A&&... a) { return inner_.key(std::forward<A>(a)...); }

    bool start_object(std::size_t n) { return open() && inner_.start_object(n); }
    bool start_array(std::size_t n) { return open() && inner_.start_array(n); }
    bool end_object() { return --depth_, inner_.end_object(); }
    bool end_array() { return --depth_, inner_.end_array(); }

    template <class Exception>
    bool parse_error(std::size_t position, const std::string& token, const Exception& ex) {
        err_ = Error(parserMessage(ex));
        return inner_.parse_error(position, token, ex);
    }

private:
    bool open() {
        if (++depth_ <= kMaxDepth) return true;
        tooDeep_ = true;
        return false;
    }

    Inner& inner_;
    std::size_t depth_ = 0;
    bool tooDeep_ = false;
    Error err_{"unexpected end of JSON input"};
};

// One whole document, nothing after it; errors: the parser's message or the depth limit's.
template <class BasicJson = nlohmann::json>
Result<BasicJson> parseBounded(std::string_view text) {
    BasicJson root;
    nlohmann::detail::json_sax_dom_parser<BasicJson> dom(root, false);
    DepthLimit limited(dom);
    if (!BasicJson::sax_parse(text, &limited)) return fail(limited.error());
    return root;
}

}  // namespace nuo::json
