/*
 * Renders a finished run as an exit code, a table for reading and a JSON document. Both texts take
 * their result words from outcomeText and go through scrubSecrets, the table once as a whole and
 * the JSON field by field before it is written out. The JSON's "passed" follows the exit code, so
 * the two cannot disagree. The search for an error code in a text stands apart from the report.
 */
#include "app/selftest_report.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "common/event_log.h"
#include "common/json_writer.h"
#include "common/scrub.h"

namespace nuo::app {

std::string_view outcomeText(StepOutcome outcome) {
    switch (outcome) {
        case StepOutcome::ok:
            return "ok";
        case StepOutcome::failed:
            return "failed";
        case StepOutcome::skipped:
            return "skipped";
    }
    return "skipped";
}

// The order matters: a stopped run gives 130 even if its steps so far passed. A skipped step is
// not ok, so it makes the code 1 just as a failed one does.
int selftestExitCode(const SelftestReport& report) {
    if (report.stopped) return 130;
    if (report.steps.empty()) return 1;
    const bool allOk =
        std::ranges::all_of(report.steps, [](const SelftestStep& s) { return s.outcome == StepOutcome::ok; });
    return allOk ? 0 : 1;
}

// The pointers lead into report.steps, so they hold only while the report lives and its steps are
// not changed.
std::vector<const SelftestStep*> failedSteps(const SelftestReport& report) {
    std::vector<const SelftestStep*> out;
    for (const auto& s : report.steps) {
        if (s.outcome == StepOutcome::failed) out.push_back(&s);
    }
    return out;
}

namespace {

std::string padded(std::string_view text, std::size_t width) {
    std::string s(text);
    if (s.size() < width) s.append(width - s.size(), ' ');
    return s;
}

std::string milliseconds(std::chrono::milliseconds t) {
    return std::to_string(t.count()) + " ms";
}

// Detail "no route" with code "111" and text "refused" gives "no route [111: refused]". A codeText
// without a code is left out.
std::string detailWithCode(const SelftestStep& s) {
    std::string d = s.detail;
    if (!s.code.empty()) {
        d += d.empty() ? "" : " ";
        d += "[" + s.code + (s.codeText.empty() ? "" : ": " + s.codeText) + "]";
    }
    return d;
}

}  // namespace

std::string selftestTable(const SelftestReport& report) {
    // The starting widths are the lengths of the headings "step" and "time"; the 7 below is the
    // length of "skipped".
    std::size_t nameWidth = 4, timeWidth = 4;
    for (const auto& s : report.steps) {
        nameWidth = std::max(nameWidth, s.name.size());
        timeWidth = std::max(timeWidth, milliseconds(s.time).size());
    }
    std::string out = padded("step", nameWidth) + "  " + padded("result", 7) + "  " +
                      padded("time", timeWidth) + "  detail\n";
    for (const auto& s : report.steps) {
        // Times are aligned to the right. timeWidth is the largest of them, so the subtraction
        // below cannot wrap.
        std::string time = milliseconds(s.time);
        out += padded(s.name, nameWidth) + "  " + padded(outcomeText(s.outcome), 7) + "  " +
               std::string(timeWidth - time.size(), ' ') + time + "  " + detailWithCode(s) + "\n";
    }
    const auto failed = failedSteps(report);
    if (report.stopped)
        out += "Stopped before the end; everything the run made was taken down.\n";
    else if (failed.empty() && !report.steps.empty())
        out += "Every step passed.\n";
    else if (!failed.empty()) {
        out += "Failed: " + failed.front()->name;
        if (failed.size() > 1) out += " and " + std::to_string(failed.size() - 1) + " more";
        out += ".\n";
    }
    return scrubSecrets(out);
}

std::string selftestJson(const SelftestReport& report) {
    auto clean = [](std::string_view s) { return scrubSecrets(s); };
    // ordered_json keeps the keys in the order they are added, where the plain json type would
    // sort them.
    nlohmann::ordered_json steps = nlohmann::ordered_json::array();
    for (const auto& s : report.steps) {
        nlohmann::ordered_json j;
        j["name"] = clean(s.name);
        j["result"] = std::string(outcomeText(s.outcome));
        j["ms"] = s.time.count();
        j["detail"] = clean(s.detail);
        j["code"] = clean(s.code);
        j["codeText"] = clean(s.codeText);
        steps.push_back(std::move(j));
    }
    nlohmann::ordered_json doc;
    doc["version"] = clean(report.version);
    doc["os"] = clean(report.os);
    doc["time"] = utcTimestamp(report.at);
    doc["passed"] = selftestExitCode(report) == 0;
    doc["stopped"] = report.stopped;
    doc["steps"] = std::move(steps);
    return json::marshalIndent(doc);
}

std::optional<uint32_t> hexCodeIn(std::string_view text) {
    std::optional<uint32_t> found;
    for (std::size_t at = text.find("0x"); at != std::string_view::npos; at = text.find("0x", at + 2)) {
        uint64_t v = 0;
        std::size_t i = at + 2, digits = 0;
        // Reads up to nine digits, one more than a code may have, so that a longer number is
        // noticed and turned down. Nine digits still fit in 64 bits.
        for (; i < text.size() && digits <= 8; ++i, ++digits) {
            const char c = text[i];
            const int d = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
            if (d < 0) break;
            v = v * 16 + static_cast<uint64_t>(d);
        }
        // Part of a longer word or number ("a0x1", "0x123456789") is no code.
        const bool alone = (at == 0 || !std::isalnum(static_cast<unsigned char>(text[at - 1]))) &&
                           (i == text.size() || !std::isalnum(static_cast<unsigned char>(text[i])));
        // A later match replaces an earlier one, so the last code wins. "failed: 0x6e4" gives
        // 6*256 + 14*16 + 4 = 1764.
        if (digits > 0 && digits <= 8 && alone) found = static_cast<uint32_t>(v);
    }
    return found;
}

}  // namespace nuo::app
