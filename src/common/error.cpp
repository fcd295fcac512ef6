/*
 * Implements Error as a shared pointer to an immutable text and cause, so copying is cheap and a
 * null pointer means no error.
 */
#include "common/error.h"

namespace nuo {

struct Error::Rep {
    std::string text;
    Error cause;
};

namespace {
// These let text() and cause() return references even when rep_ is null.
const std::string kEmptyText;
const Error kNoError;
}  // namespace

Error::Error(std::string text) : rep_(std::make_shared<const Rep>(Rep{std::move(text), Error()})) {}

Error::Error(std::string text, Error cause)
    : rep_(std::make_shared<const Rep>(Rep{std::move(text), std::move(cause)})) {}

const std::string& Error::text() const noexcept { return rep_ ? rep_->text : kEmptyText; }

const Error& Error::cause() const noexcept { return rep_ ? rep_->cause : kNoError; }

bool Error::has(std::string_view t) const noexcept {
    // The walk ends at the empty Error that closes each chain.
    for (const Error* e = this; *e; e = &e->cause()) {
        if (e->text() == t) return true;
    }
    return false;
}

Error wrap(std::string_view prefix, Error cause) {
    std::string text(prefix);
    // Read cause's text before cause is moved away below.
    text += cause.text();
    return Error(std::move(text), std::move(cause));
}

}  // namespace nuo
