#pragma once
#include <chrono>
#include <optional>
#include <string_view>

#include "api/records.h"

namespace nuo::api {

// Reads an expiry written as RFC 3339 ("2025-03-01T12:00:00Z", "2025-03-01T12:00:00.250+03:00"),
// as a date and time with three fraction digits and "Z", or as a bare date (midnight UTC).
std::optional<std::chrono::system_clock::time_point> parseExpiry(std::string_view text);

// Whole days from `now` until the user's expiry, rounded up, never negative, stored in DaysLeft.
// Nothing changes when there is no expiry or it cannot be read.
void computeDaysLeft(User* user, std::chrono::system_clock::time_point now);
void computeDaysLeft(User* user);

}  // namespace nuo::api
