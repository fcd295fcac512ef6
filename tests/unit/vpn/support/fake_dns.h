#pragma once
// The system's resolvers: nothing to model, each call logged by its name ("flushDNSCache",
// "restoreDNS").
#include "event_log.h"
#include "vpn/dns.h"

namespace nuo::vpn::testing {

class FakeDns final : public Dns {
public:
    explicit FakeDns(EventLog& log) : log_(log) {}

    void flushDNSCache() override;
    void restoreDNS() override;

private:
    EventLog& log_;
};

}  // namespace nuo::vpn::testing
