/*
 * Passes the system's route change notifications on to a std::function. The watch registers its
 * own address as the callback context, and its destructor cancels the registration before the
 * members that the callback uses are destroyed.
 */
#include "vpn/windows/route_watch.h"

#include "common/format.h"

namespace nuo::vpn::win {
namespace {

class NotifiedRouteWatch final : public RouteWatch {
public:
    NotifiedRouteWatch(std::shared_ptr<const SystemCalls> sys, std::function<void()> changed)
        : sys_(std::move(sys)), changed_(std::move(changed)) {}
    // The system holds this object's address, and a copy would cancel the same handle a second
    // time.
    NotifiedRouteWatch(const NotifiedRouteWatch&) = delete;
    NotifiedRouteWatch& operator=(const NotifiedRouteWatch&) = delete;
    ~NotifiedRouteWatch() override {
        if (handle_ != nullptr) (void)sys_->cancelMibChangeNotify2(handle_);
    }

    Status start() { return sys_->notifyRouteChange2(kAfInet, &NotifiedRouteWatch::onChange, this, false, handle_); }

private:
    // changed_ must not destroy the watch: the destructor would then cancel from inside the
    // callback and deadlock.
    static void onChange(void* context) { static_cast<NotifiedRouteWatch*>(context)->changed_(); }

    std::shared_ptr<const SystemCalls> sys_;
    std::function<void()> changed_;
    RawHandle handle_ = nullptr;
};

}  // namespace

Result<std::unique_ptr<RouteWatch>> watchRouteChanges(std::shared_ptr<const SystemCalls> sys,
                                                      std::function<void()> changed) {
    auto watch = std::make_unique<NotifiedRouteWatch>(std::move(sys), std::move(changed));
    // On failure the handle stays null, so destroying the watch here cancels nothing.
    if (Status st = watch->start()) return fail("NotifyRouteChange2 failed: 0x" + hexLower(st));
    return std::unique_ptr<RouteWatch>(std::move(watch));
}

}  // namespace nuo::vpn::win
