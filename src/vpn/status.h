#pragma once
// VPNStatus as the front end receives it: every key always present.
#include <nlohmann/json.hpp>

#include "vpn/types.h"

namespace nuo::vpn {

inline void to_json(nlohmann::ordered_json& out, const VPNStatus& s) {
    out = nlohmann::ordered_json{{"state", s.State},     {"serverName", s.ServerName}, {"serverIP", s.ServerIP},
                                 {"duration", s.Duration}, {"bytesUp", s.BytesUp},     {"bytesDown", s.BytesDown},
                                 {"error", s.Error},
                                 {"reconnectTriesLeft", s.ReconnectTriesLeft},
                                 {"blocked", s.Blocked}};
}

}  // namespace nuo::vpn
