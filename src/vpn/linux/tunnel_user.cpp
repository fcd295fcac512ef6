/*
 * Turns a user spec into ids: text with a colon is read as two numbers without an account lookup,
 * other text is looked up as a system user name.
 */
#include "vpn/linux/tunnel_user.h"

#include <pwd.h>
#include <unistd.h>

#include <charconv>
#include <string>
#include <vector>

namespace nuo::vpn {
namespace {

std::optional<uint32_t> number(std::string_view text) {
    uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // "12x" stops before the x, so end falls short of the text's end and the whole is refused; a
    // value above 32 bits sets ec.
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<ProgramUser> systemUser(std::string_view name) {
    const long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    const std::string n(name);
    // No match returns 0 with found left null, so both are tested.
    if (getpwnam_r(n.c_str(), &entry, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
    return ProgramUser{.uid = found->pw_uid, .gid = found->pw_gid};
}

}  // namespace

std::optional<ProgramUser> findTunnelUser(std::string_view spec) {
    std::optional<ProgramUser> user;
    if (const auto colon = spec.find(':'); colon != std::string_view::npos) {
        const auto uid = number(spec.substr(0, colon));
        const auto gid = number(spec.substr(colon + 1));
        if (uid && gid) user = ProgramUser{.uid = *uid, .gid = *gid};
    } else {
        user = systemUser(spec);
    }
    // Checked after both branches, so "0:5" is refused just as a name with uid 0 is.
    if (user && user->uid == 0) return std::nullopt;
    return user;
}

}  // namespace nuo::vpn
