/*
 * Prints a Guid as braced lowercase hexadecimal text, zero-padding each field so that the result
 * is always 38 characters long.
 */
#include "vpn/windows/guid.h"

#include <cstdio>

namespace nuo::vpn::win {

std::string toString(const Guid& g) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.data1, g.data2, g.data3,
                  g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
    return buf;
}

}  // namespace nuo::vpn::win
