// The store's default token protection keeps its key under $XDG_DATA_HOME: every test process
// gets a private one, so tests never touch the real user's key.
#include <gtest/gtest.h>

#include <cstdlib>

#include "../temp_dir.h"

namespace {

class IsolatedKeyDir final : public ::testing::Environment {
public:
    void SetUp() override { ::setenv("XDG_DATA_HOME", dir_.path().c_str(), 1); }

private:
    nuo::testing::TempDir dir_;
};

[[maybe_unused]] auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new IsolatedKeyDir);

}  // namespace
