/*
 * Replaces links, UUIDs, e-mail addresses and random-looking runs in a text with fixed
 * placeholders. scrubSecrets chains four passes; each reads the whole text and builds a new
 * string, so they share no state. Their order still matters, as a pass sees the placeholders left
 * by those before it. The brackets round a placeholder are not token characters and the words
 * inside are short, so the later passes leave it as it is.
 */
#include "common/scrub.h"

#include <cctype>
#include <vector>

namespace nuo {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isSchemeChar(char c) { return isAlpha(c) || isDigit(c) || c == '+' || c == '.' || c == '-'; }
// The cast is needed: std::tolower is undefined for a negative char, which bytes from 0x80 up
// become where char is signed.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Compares without regard to ASCII case. pos must not lie beyond the end of text, or the
// subtraction wraps round.
bool startsWithNoCase(std::string_view text, std::size_t pos, std::string_view prefix) {
    if (text.size() - pos < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (lower(text[pos + i]) != lower(prefix[i])) return false;
    return true;
}

// Where a link ends: at white space, a quote or angle bracket, or a control character.
std::size_t linkEnd(std::string_view text, std::size_t pos) {
    while (pos < text.size()) {
        const auto c = static_cast<unsigned char>(text[pos]);
        // Bytes from 0x80 up do not end a link, so UTF-8 text that follows without a space goes
        // with it.
        if (c <= 0x20 || c == 0x7f || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`') break;
        ++pos;
    }
    return pos;
}

// Pass 1: links. "scheme://" or its URL-encoded form "scheme%3A%2F%2F".
std::string scrubLinks(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t sep = 0;
        // Near the end compare() takes what is left, which is then unequal, so no length check is
        // needed. sep is the separator's length: 3 plain, 9 URL-encoded.
        if (text.compare(i, 3, "://") == 0) sep = 3;
        else if (startsWithNoCase(text, i, "%3A%2F%2F")) sep = 9;
        if (sep == 0) {
            out += text[i++];
            continue;
        }
        // Walk back over the scheme already copied.
        std::size_t schemeStart = out.size();
        while (schemeStart > 0 && isSchemeChar(out[schemeStart - 1])) --schemeStart;
        while (schemeStart < out.size() && !isAlpha(out[schemeStart])) ++schemeStart;
        // The scheme starts at a letter: for "12vless" the walk goes back to "1", then forward to
        // "v", and "12" stays in the text. It is empty when nothing usable precedes the separator;
        // such a link is replaced too.
        std::string scheme = out.substr(schemeStart);
        for (char& c : scheme) c = lower(c);
        const std::size_t end = linkEnd(text, i + sep);
        const std::string_view rest = text.substr(i + sep, end - i - sep);
        const std::size_t authorityEnd = rest.find_first_of("/?#%\\");
        const std::string_view authority = rest.substr(0, authorityEnd);
        // An "@" means user information before the host, so such an address is replaced whole. The
        // URL-encoded form is replaced whatever its scheme.
        if (sep == 3 && (scheme == "http" || scheme == "https") && authority.find('@') == std::string_view::npos &&
            !authority.empty()) {
            // Service addresses help support and carry nothing of the user's: the host stays.
            out += "://";
            // The scheme is already in out. The authority includes a port, and "/…" shows that
            // something was cut off after it.
            out += authority;
            if (authorityEnd != std::string_view::npos) out += "/…";
        } else {
            out.resize(schemeStart);
            out += kScrubbedLink;
        }
        i = end;
    }
    return out;
}

// Checks 32 hexadecimal digits and 4 hyphens, 36 characters from p, with the length tested before
// each read. Upper case counts too.
bool uuidAt(std::string_view t, std::size_t p) {
    static constexpr int kGroups[] = {8, 4, 4, 4, 12};
    for (int g = 0; g < 5; ++g) {
        for (int k = 0; k < kGroups[g]; ++k, ++p)
            if (p >= t.size() || !isHex(t[p])) return false;
        if (g < 4) {
            if (p >= t.size() || t[p] != '-') return false;
            ++p;
        }
    }
    return true;
}

// Pass 2: UUIDs, the VLESS user ids and every random identifier of ours.
std::string scrubUUIDs(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        // A hexadecimal digit directly before or after means that the match is part of a longer
        // run, so it is left for the token pass. The length test must come before text[i + 36] is
        // read.
        if ((i == 0 || !isHex(text[i - 1])) && uuidAt(text, i) && (i + 36 == text.size() || !isHex(text[i + 36]))) {
            out += kScrubbedUUID;
            i += 36;
        } else {
            out += text[i++];
        }
    }
    return out;
}

bool emailLocalChar(char c) { return isAlpha(c) || isDigit(c) || c == '.' || c == '_' || c == '-' || c == '+' || c == '%'; }
bool domainChar(char c) { return isAlpha(c) || isDigit(c) || c == '.' || c == '-'; }

// Pass 3: e-mail addresses (name@host.tld).
std::string scrubEmails(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '@') {
            out += text[i];
            continue;
        }
        // The name before "@" was copied already, so it is looked for backwards in out, not in
        // text.
        std::size_t localStart = out.size();
        while (localStart > 0 && emailLocalChar(out[localStart - 1])) --localStart;
        std::size_t end = i + 1;
        while (end < text.size() && domainChar(text[end])) ++end;
        const std::string_view domain = text.substr(i + 1, end - i - 1);
        const std::size_t dot = domain.find('.');
        // "user@localhost" has no dot and stays. The test for a missing dot also catches an empty
        // domain, on which back() must not be called.
        if (localStart == out.size() || dot == std::string_view::npos || dot == 0 || domain.back() == '.') {
            out += '@';
            continue;
        }
        out.resize(localStart);
        out += kScrubbedEmail;
        // One less than the end, because the loop's own ++i follows.
        i = end - 1;
    }
    return out;
}

bool tokenChar(char c) { return isAlpha(c) || isDigit(c) || c == '+' || c == '/' || c == '=' || c == '_' || c == '-'; }

// A run of token characters that reads as random: long hexadecimal, long letters-and-digits, or
// Base64 with upper- and lower-case letters and digits mixed.
bool randomLooking(std::string_view run) {
    int upper = 0, low = 0, digits = 0;
    bool allHex = true;
    std::size_t longestAlnum = 0, alnum = 0;
    for (char c : run) {
        if (c >= 'A' && c <= 'Z') ++upper;
        else if (c >= 'a' && c <= 'z') ++low;
        else if (isDigit(c)) ++digits;
        if (!isHex(c)) allHex = false;
        // Counts the longest stretch without "+", "/", "=", "_" or "-", so that several short
        // words joined by hyphens do not add up to 32.
        if (isAlpha(c) || isDigit(c)) longestAlnum = std::max(longestAlnum, ++alnum);
        else alnum = 0;
    }
    const bool letters = upper + low > 0;
    if (allHex && run.size() >= 24 && letters && digits > 0) return true;
    if (longestAlnum >= 32 && letters && digits > 0) return true;
    // Shorter runs need a real mixture: two each of upper case, lower case and digits within at
    // least 20 characters.
    return run.size() >= 20 && upper >= 2 && low >= 2 && digits >= 2;
}

// Pass 4: tokens, keys and protected blobs.
std::string scrubTokens(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (!tokenChar(text[i])) {
            out += text[i++];
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && tokenChar(text[end])) ++end;
        const std::string_view run = text.substr(i, end - i);
        if (randomLooking(run)) out += kScrubbedSecret;
        else out += run;
        i = end;
    }
    return out;
}

}  // namespace

std::string scrubSecrets(std::string_view text) {
    // UUIDs go before tokens because the token rules would miss one in lower case: its hyphens
    // rule out pure hexadecimal, and its longest group has only 12 characters.
    return scrubTokens(scrubEmails(scrubUUIDs(scrubLinks(text))));
}

}  // namespace nuo
