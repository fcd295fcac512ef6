/*
 * Answers both resolver calls by logging their names, nothing more.
 */
#include "fake_dns.h"

namespace nuo::vpn::testing {

void FakeDns::flushDNSCache() { log_.add("flushDNSCache"); }

void FakeDns::restoreDNS() { log_.add("restoreDNS"); }

}  // namespace nuo::vpn::testing
