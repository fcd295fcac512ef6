#include "main/console_stop.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <ctime>
#include <thread>

namespace nuo::tool {
namespace {

sigset_t stopSignals() {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGINT);
    sigaddset(&s, SIGTERM);
    sigaddset(&s, SIGHUP);
    return s;
}

}  // namespace

struct ConsoleStop::Impl {
    std::function<void()> stop;
    std::jthread waiter;
};

void ConsoleStop::prepareMainThread() {
    const sigset_t s = stopSignals();
    pthread_sigmask(SIG_BLOCK, &s, nullptr);
}

ConsoleStop::ConsoleStop(std::function<void()> stop,
                         std::function<bool(std::chrono::milliseconds)> /*finished*/)
    : impl_(std::make_unique<Impl>()) {
    impl_->stop = std::move(stop);
    // The signals stay blocked in every thread; this one takes them as they come. The first one
    // stops the run; later ones find the take-down under way.
    impl_->waiter = std::jthread([impl = impl_.get()](std::stop_token token) {
        const sigset_t s = stopSignals();
        bool told = false;
        while (!token.stop_requested()) {
            const timespec tick{0, 100'000'000};
            if (sigtimedwait(&s, nullptr, &tick) > 0 && !told) {
                told = true;
                impl->stop();
            }
        }
    });
}

ConsoleStop::~ConsoleStop() = default;

}  // namespace nuo::tool
