#include "env.h"

#include <stdlib.h>

#include <random>
#include <thread>

namespace nuo::vpn::testing {

namespace fs = std::filesystem;

Env::Env() {
    std::string tmpl = (fs::temp_directory_path() / "nuo-vpn-test-XXXXXX").string();
    root = mkdtemp(tmpl.data());
    fs::create_directories(root / "bin" / "xray");
    fs::create_directories(root / "tmp");
    fs::create_directories(root / "if");
    fs::create_symlink(NUO_STANDIN_XRAY, root / "bin" / "xray" / "xray");
    fs::create_symlink(NUO_STANDIN_TUN2SOCKS, root / "bin" / "xray" / "tun2socks");
    fake = std::make_shared<FakePlatform>(root / "if");
    opts.baseDir = (root / "bin").string();
    opts.tempDir = root / "tmp";
    opts.clock = &clock;
    // A range of our own, so that tests running side by side do not share a port.
    std::random_device rd;
    opts.portFirst = 20000 + static_cast<int>(rd() % 800) * 50;
    opts.portLast = opts.portFirst + 49;
    // Long enough for a stand-in to start on a loaded machine, short for the tests that wait
    // for a program that never gets ready.
    opts.socksWaitTimeout = kStandInWait;
    opts.tunWaitTimeout = kStandInWait;
}

Env::~Env() {
    mgr_.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
}

Manager& Env::manager() {
    if (!mgr_) mgr_ = std::make_unique<Manager>(fake, opts);
    return *mgr_;
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

}  // namespace nuo::vpn::testing
