#pragma once
// Errors are values that carry a text. A layer that adds context puts its prefix before the inner
// text and keeps the inner error attached as the cause, so callers can still inspect it.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace nuo {

class Error {
public:
    Error() = default;  // no error
    explicit Error(std::string text);
    Error(std::string text, Error cause);

    explicit operator bool() const noexcept { return rep_ != nullptr; }
    bool ok() const noexcept { return rep_ == nullptr; }

    // The whole text, cause included ("" when there is no error).
    const std::string& text() const noexcept;
    // The wrapped inner error, or an empty Error.
    const Error& cause() const noexcept;
    // True when this error or any error in its cause chain has exactly this text.
    bool has(std::string_view text) const noexcept;

private:
    struct Rep;
    std::shared_ptr<const Rep> rep_;
};

// "prefix" + cause.text(), keeping cause attached: the "...: <reason>" texts.
Error wrap(std::string_view prefix, Error cause);

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }
inline std::unexpected<Error> fail(Error err) { return std::unexpected<Error>(std::move(err)); }

}  // namespace nuo
