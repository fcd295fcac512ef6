#pragma once
// A text held in memory only and overwritten when it is cleared or destroyed.
#include <string>
#include <string_view>

namespace nuo::api {

class SecretString {
public:
    SecretString() = default;
    SecretString(const SecretString&) = delete;
    SecretString& operator=(const SecretString&) = delete;
    ~SecretString() { wipe(); }

    void assign(std::string_view text) {
        wipe();
        value_.assign(text.data(), text.size());
    }
    // Overwrites every byte (also the spare capacity) before the text is dropped.
    void wipe() noexcept {
        // A volatile walk, so the compiler cannot drop the stores as dead; the standard library
        // has no portable call for this.
        volatile char* p = value_.data();
        for (std::size_t i = 0; i < value_.capacity(); ++i) p[i] = 0;
        value_.clear();
    }
    const std::string& view() const { return value_; }
    bool empty() const { return value_.empty(); }

private:
    std::string value_;
};

}  // namespace nuo::api
