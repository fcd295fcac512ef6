#include "vpn/watchdog.h"

namespace nuo::vpn {

bool Watchdog::probeDue(Clock::TimePoint now, int64_t bytesUp, int64_t bytesDown) {
    if (bytesDown > down_) {
        lastIn_ = now;
        outSince_.reset();
        failures_ = 0;  // what comes back proves the path as well as a probe would
    } else if (bytesUp > up_ && !outSince_) {
        outSince_ = now;
    }
    up_ = bytesUp;
    down_ = bytesDown;

    if (failures_ > 0) return true;  // a failed probe is followed by the next at once
    const bool stalled = outSince_ && now - *outSince_ >= times_.stall && now - lastProbe_ >= times_.stall;
    const bool idle = !outSince_ && now - lastIn_ >= times_.idle && now - lastProbe_ >= times_.idle;
    return stalled || idle;
}

bool Watchdog::probed(Clock::TimePoint now, bool answered) {
    lastProbe_ = now;
    if (answered) {
        failures_ = 0;
        outSince_.reset();  // the path is proven; a stall is counted afresh
        return false;
    }
    return ++failures_ >= times_.failuresToGiveUp;
}

}  // namespace nuo::vpn
