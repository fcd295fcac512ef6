#pragma once
// The self-test's report: every step with its outcome, its time and, for a failure, the system's
// own error code and text. Printed as a table, written as JSON with no secret in it.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuo::app {

enum class StepOutcome : uint8_t { ok, failed, skipped };
std::string_view outcomeText(StepOutcome outcome);  // "ok", "failed", "skipped"

struct SelftestStep {
    std::string name;  // "<phase>.<step>", e.g. "connect.routes"
    StepOutcome outcome = StepOutcome::skipped;
    std::chrono::milliseconds time{0};
    std::string detail;    // what was found, or what went wrong
    std::string code;      // the system's error code as it writes it ("0x6e4", "111"); empty: none
    std::string codeText;  // the system's own text for that code
};

struct SelftestReport {
    std::string version;
    std::string os;
    std::chrono::system_clock::time_point at;
    std::vector<SelftestStep> steps;
    bool stopped = false;  // ended early by the user (Ctrl+C, the console closed)
};

// 0 only when there are steps and every one of them passed; 1 otherwise; 130 when the user
// stopped the run.
int selftestExitCode(const SelftestReport& report);
// The failed steps, in order.
std::vector<const SelftestStep*> failedSteps(const SelftestReport& report);

// One line a step under a header line, the columns aligned; a failure's code and text follow its
// detail. Scrubbed of secrets as the JSON is.
std::string selftestTable(const SelftestReport& report);
// The report as JSON (two-space indent), each text passed through scrubSecrets.
std::string selftestJson(const SelftestReport& report);

// The system's code a failure's text ends with or quotes: the last "0x<hex>" in it, as Windows
// errors are written ("FwpmEngineOpen0 failed: 0x6e4"). None when it has none.
std::optional<uint32_t> hexCodeIn(std::string_view text);

}  // namespace nuo::app
