// The self-test's run over the real Manager with the fake platform and its stand-in programs:
// which step a failure is told at, with the system's code, what is skipped after it, and that
// the disconnect's take-down and checks run whenever a connect was tried.
#include <gtest/gtest.h>

#include <map>

#include "app/selftest.h"
#include "support/env.h"

namespace nuo::app {
namespace {

using vpn::testing::Env;

// The fake platform with the read-only views a self-test asks for.
class ViewedPlatform : public vpn::testing::FakePlatform {
public:
    using FakePlatform::FakePlatform;
    Result<std::string> describeKillSwitch() override { return std::string("(rules)\n"); }
    Result<std::string> describeRoutes() override {
        std::string table = "0.0.0.0/0 via 192.168.1.1 dev eth0 metric 0\n";
        if (routes().up()) {
            table +=
                "0.0.0.0/1 via 10.0.85.1 dev NUO-VPN-TUN metric 3\n128.0.0.0/1 via 10.0.85.1 dev NUO-VPN-TUN "
                "metric 3\n"
                "203.0.113.10/32 via 192.168.1.1 dev eth0 metric 5\n";
        }
        return table;
    }
};

// Answers as a healthy system would, so that a failed start or connect step comes from what the
// case broke in the platform. The exception is tcpConnect, which refuses every connection.
class FakeSystem final : public SelftestSystem {
public:
    Result<std::string> programVersion(const std::filesystem::path&,
                                       std::optional<vpn::ProgramUser>) override {
        return std::string("stand-in");
    }
    Result<std::string> webRuntime() override { return std::string("none needed"); }
    Result<AdapterView> adapter(std::string_view) override {
        return AdapterView{{"10.0.85.2/24"}, 1500, {"1.1.1.1", "8.8.8.8"}};
    }
    std::optional<uint32_t> expectedMtu() const override { return std::nullopt; }
    Result<std::vector<std::string>> killSwitchDifferences(vpn::Platform&,
                                                           const vpn::NetworkPolicy&) override {
        return std::vector<std::string>{};
    }
    // 111 is the Linux number for a refused connection, given with its usual text.
    ProbeOutcome tcpConnect(const std::string&, uint16_t, uint32_t, std::chrono::milliseconds) override {
        return {111, "Connection refused"};
    }
    bool programRunning(const std::filesystem::path&) override { return false; }
    // Builds the text from the code, so the test can recognize it without depending on the
    // messages of the machine it runs on: code 87, which is 0x57, gives "the system's text for
    // 87".
    std::string errorText(uint32_t code) override { return "the system's text for " + std::to_string(code); }
    Error tunnelFree() override { return {}; }
};

// Each case breaks one thing in the fake platform, runs the whole self-test and compares every
// reported step. A failure in the start steps means that no connect is tried and the disconnect
// steps are skipped. A failure in a connect step skips the rest of the connect but still runs the
// disconnect steps, and afterwards nothing may be left behind.
TEST(SelftestRun, AFailureIsToldAtItsStepAndWhatWasMadeIsTakenDown) {
    using enum StepOutcome;
    struct Case {
        const char* name;
        std::function<void(vpn::testing::FakePlatform&)> breakIt;
        // Every step not named here is skipped.
        std::map<std::string, StepOutcome> outcomes;
        // Compared only when it is not empty, so the two cases that fail before a connect make no
        // claim about the code.
        std::string failedCode;  // of the one failed step before the disconnect
        bool connectTried;
    };
    // The start steps that have to pass before a connect is tried. The case without a gateway
    // spells its steps out instead, because it stops at the fifth.
    const std::map<std::string, StepOutcome> started = {{"start.rights", ok},   {"start.alone", ok},
                                                        {"start.programs", ok}, {"start.runtime", ok},
                                                        {"start.gateway", ok},  {"start.firewall", ok}};
    const std::map<std::string, StepOutcome> takenDown = {
        {"disconnect.disconnect", ok},
        {"disconnect.routes", ok},
        {"disconnect.rules", ok},
        {"disconnect.adapter", ok},
        {"disconnect.processes", ok},
        {"disconnect.direct", failed}};  // the echo service here is a closed port on loopback
    // Joins the maps into one. insert keeps the first value for a repeated name, so a later part
    // cannot override an earlier one; the parts used here share no names.
    auto merged = [](std::initializer_list<std::map<std::string, StepOutcome>> parts) {
        std::map<std::string, StepOutcome> m;
        for (const auto& p : parts) m.insert(p.begin(), p.end());
        return m;
    };
    // The expected codes are the ones written at the end of the injected messages: "set IP
    // address: 0x57" has to be reported with the code "0x57", in the same spelling.
    const Case cases[] = {
        {"no rights", [](auto& f) { f.admin = false; }, {{"start.rights", failed}}, "", false},
        {"no gateway",
         [](auto& f) { f.routes().gatewayResult = fail("no default route found"); },
         {{"start.rights", ok},
          {"start.alone", ok},
          {"start.programs", ok},
          {"start.runtime", ok},
          {"start.gateway", failed}},
         "",
         false},
        {"the adapter's address refused", [](auto& f) { f.adapter().configureError = Error("set IP address: 0x57"); },
         merged({started,
                 takenDown,
                 {{"connect.port", ok},
                  {"connect.xray", ok},
                  {"connect.adapter", ok},
                  {"connect.configure", failed}}}),
         "0x57", true},
        {"the block refused",
         [](auto& f) { f.firewall().killSwitchError = Error("FwpmTransactionCommit0: 0x80320009"); },
         merged({started,
                 takenDown,
                 {{"connect.port", ok},
                  {"connect.xray", ok},
                  {"connect.adapter", ok},
                  {"connect.configure", ok},
                  {"connect.routes", ok},
                  {"connect.killswitch", failed}}}),
         "0x80320009", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // New for each case, so that programs started or routes set in one case cannot be counted
        // in the next.
        Env env;
        auto platform = std::make_shared<ViewedPlatform>(env.root / "if");
        // The fake platform, the step callback and the injected failure are all in place before
        // env.manager() is called to build the self-test.
        env.fake = platform;
        // Shared by the callback and the Selftest: the manager's connect steps are written into it
        // through onConnectStep, and the self-test is given the same log.
        auto steps = std::make_shared<ConnectStepLog>();
        env.opts.onConnectStep = [steps](std::string_view step, const Error& err) { steps->done(step, err); };
        c.breakIt(*platform);
        FakeSystem system;
        SelftestSetup setup;
        setup.link = vpn::testing::kLink;
        setup.echoServices = {"http://127.0.0.1:9/ip"};
        setup.probeTimeout = std::chrono::milliseconds(500);
        Selftest selftest(env.manager(), *platform, system, steps, setup);
        const SelftestReport r = selftest.run();

        for (const auto& s : r.steps) {
            // A step that the case does not name must be skipped, so a step that runs after the
            // failure by mistake is caught as well.
            const auto want = c.outcomes.contains(s.name) ? c.outcomes.at(s.name) : skipped;
            EXPECT_EQ(outcomeText(s.outcome), outcomeText(want)) << s.name << ": " << s.detail;
            // The disconnect steps are left out because disconnect.direct fails in every case that
            // tried a connect, for a reason of its own that has nothing to do with failedCode.
            if (s.outcome == failed && !s.name.starts_with("disconnect.") && !c.failedCode.empty()) {
                EXPECT_EQ(s.code, c.failedCode) << s.name;
                EXPECT_TRUE(s.codeText.starts_with("the system's text for ")) << s.codeText;
            }
        }
        // Skipped steps are listed too, so the count is the same wherever the run stopped. Adding
        // or removing a step means changing this number.
        EXPECT_EQ(r.steps.size(), 30u);
        EXPECT_EQ(selftestExitCode(r), 1);
        // Programs may have been started only if a connect was tried, and in the connect cases at
        // least one must have been, which shows that the failure came after real work.
        EXPECT_EQ(platform->processes().starts().empty(), !c.connectTried);
        // From here on the checks are the same for all cases: whatever was started or set up
        // before the failure has to be gone again, and the manager must end up disconnected.
        EXPECT_EQ(platform->processes().running(), 0);
        EXPECT_FALSE(platform->routes().up());
        EXPECT_FALSE(platform->firewall().permitsPresent());
        EXPECT_EQ(env.manager().Status().State, "disconnected");
    }
}

}  // namespace
}  // namespace nuo::app
