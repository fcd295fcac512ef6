#pragma once
// Lookups that the system cannot cut short (dnsapi) run on a worker of their own while the caller
// waits up to its limit. A worker that was cut off runs on until the system gives up; so that a
// hanging resolver cannot pile such workers up, only a few may be outstanding at once, and a
// lookup beyond them fails at once.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"

namespace nuo::platform {

class LookupWorkers {
public:
    using Lookup = std::function<Result<std::vector<std::string>>()>;

    explicit LookupWorkers(std::size_t maxOutstanding);

    // The lookup's result, "dns: lookup timed out" once `limit` has passed, or
    // "dns: too many lookups still running" without starting it.
    Result<std::vector<std::string>> run(Lookup lookup, std::chrono::milliseconds limit);

    // Workers not yet ended, those cut off included.
    std::size_t outstanding() const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

}  // namespace nuo::platform
