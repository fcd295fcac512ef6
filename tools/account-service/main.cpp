// nuo-account-service: the development account service (see --help).
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "service.h"

namespace {

// --help prints this text exactly as it stands. The options are parsed by the chain of comparisons
// in main and the control paths are registered in controlRoutes, so a change in either place needs
// the same change here.
constexpr char kUsage[] = R"(Usage: account-service [options]

The development account service of NUO VPN: a real HTTP service on loopback that answers the
client's requests (/auth/login, /auth/me, /regions, /app-settings, /xray-connections, /apps) in
the service's envelope, plus GET /ip (the caller's address as plain text), /help and /buy.
It listens on 127.0.0.1 only, on all given ports at once. At start it prints the ports and the
seeded accounts: the demo account, an account with e-mailed codes and one with authenticator
(RFC 6238 TOTP) codes, all with the demo password. E-mailed codes are printed to standard output.

Options:
  --ports P1,P2,P3        ports to listen on (default 8787,8788,8789; 0 picks a free port)
  --db FILE               SQLite database (default: in memory, nothing kept after exit)
  --demo-email EMAIL      e-mail of the demo account (default demo@nuo.local)
  --demo-password TEXT    password of the seeded accounts (default nuo-demo-pass)
  --region ALPHA3=LINK    VLESS link of a region (repeatable); the seeded regions DEU, NLD, FIN
                          and USA point at 127.0.0.1 ports 10443 to 10446
  --max-devices N         devices per account for /xray-connections (default 5)
  --downloads DIR         serve the files of DIR under /downloads
  --test-control-port P   FOR TESTS ONLY: enable the control endpoint on 127.0.0.1:P (0 picks a
                          free port) with fault injection per port, canned answers, a request
                          log, the last e-mailed codes, current TOTP codes, accounts, regions and
                          the apps catalogue (POST /control/fault, /control/override,
                          /control/reset, /control/accounts, /control/regions,
                          /control/region-link, /control/apps; GET /control/requests,
                          /control/email-code?email=, /control/totp?email=)
  --help                  this text

Start it for the default build (whose base addresses are 127.0.0.1:8787, 8788 and 8789):
  build/default/bin/account-service
and sign in with the demo account it prints. Stop it with Ctrl+C.
)";

// Accepts a whole string holding a number from 0 to 65535, and writes out only on success. For
// "80x" stoi stops after 2 of 3 characters, so the length check refuses it; "70000" fails the
// range check; "" and numbers too large for int make stoi throw, which also gives false. Zero
// passes because it asks for a free port.
bool parsePort(const std::string& s, int& out) {
    try {
        std::size_t used = 0;
        const int v = std::stoi(s, &used);
        if (used != s.size() || v < 0 || v > 65535) return false;
        out = v;
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

// Runs in three stages: read the options, block the stop signals, then start the service and wait.
// The exit status tells them apart: 2 for a command line error, 1 when the service fails to start
// or throws, 0 after a normal stop or --help.
int main(int argc, char** argv) {
    nuo::devsvc::Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument as the value of the current option. It captures i by reference
        // and advances it, so the loop does not read the value as an option; call it once per
        // option. The value is taken whatever it looks like, so "--db --ports" sets the path to
        // "--ports". At the end of the line it exits with 2.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << "account-service: " << arg << " needs a value\n";
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        } else if (arg == "--ports") {
            // Drops the default ports, and those of an earlier --ports, so the last list given
            // wins.
            options.ports.clear();
            std::stringstream ss(value());
            std::string item;
            // An empty item in the middle, as in "8787,,8788", is refused by parsePort. A trailing
            // comma yields no further item, so "8787," means one port, and an empty value leaves
            // the list empty for the check after the loop.
            while (std::getline(ss, item, ',')) {
                int port;
                if (!parsePort(item, port)) {
                    std::cerr << "account-service: bad port " << item << "\n";
                    return 2;
                }
                options.ports.push_back(port);
            }
        } else if (arg == "--db") {
            options.dbPath = value();
        } else if (arg == "--demo-email") {
            options.demoEmail = value();
        } else if (arg == "--demo-password") {
            options.demoPassword = value();
        } else if (arg == "--region") {
            const std::string v = value();
            const auto eq = v.find('=');
            if (eq == std::string::npos || eq == 0) {
                std::cerr << "account-service: --region wants ALPHA3=LINK\n";
                return 2;
            }
            options.regionLinks.emplace_back(v.substr(0, eq), v.substr(eq + 1));
        } else if (arg == "--max-devices") {
            options.maxDevices = std::atoll(value().c_str());
        } else if (arg == "--downloads") {
            options.downloadsDir = value();
        } else if (arg == "--test-control-port") {
            int port;
            if (!parsePort(value(), port)) {
                std::cerr << "account-service: bad control port\n";
                return 2;
            }
            options.controlPort = port;
        } else {
            std::cerr << "account-service: unknown option " << arg << " (see --help)\n";
            return 2;
        }
    }
    if (options.ports.empty()) {
        std::cerr << "account-service: no port to listen on\n";
        return 2;
    }

    // Signals are taken by sigwait below, not by whichever server thread happens to run.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Must come before the Service is created: a new thread inherits the signal mask of the one
    // that starts it, so server threads started later have these signals blocked too. sigwait also
    // requires its signals to be blocked, or their default action would end the process without
    // service.stop().
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // Writing to a connection the client has closed raises SIGPIPE, which by default kills the
    // process; ignored, it turns into an ordinary write error.
    std::signal(SIGPIPE, SIG_IGN);

    try {
        nuo::devsvc::Service service(options);
        std::string error;
        if (!service.start(error)) {
            std::cerr << "account-service: " << error << "\n";
            return 1;
        }
        std::cout << "NUO dev account service\n";
        std::cout << "listening on";
        // The ports come from the service and not from options, where a 0 stands for a port still
        // to be picked.
        for (int port : service.ports()) std::cout << " http://127.0.0.1:" << port;
        std::cout << "\n";
        if (service.controlPort() > 0) {
            std::cout << "test control on http://127.0.0.1:" << service.controlPort() << "\n";
        }
        for (const auto& line : service.accountLines()) std::cout << line << "\n";
        // Printed only once start has succeeded, and std::endl flushes: output to a pipe is
        // buffered, so a program waiting for this line might otherwise never see it.
        std::cout << "ready" << std::endl;

        int sig = 0;
        // Blocks the main thread until SIGINT or SIGTERM arrives. One sent during start-up stays
        // pending and is taken here at once, so the service still goes through stop().
        sigwait(&stopSignals, &sig);
        service.stop();
    } catch (const std::exception& e) {
        std::cerr << "account-service: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
