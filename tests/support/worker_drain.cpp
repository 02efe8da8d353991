// Linked into every test program of the app and the platform layer: no
// background job outlives the case that started it, and none is running
// when the program's main returns (after which exit destroys the libraries'
// statics that a job may still be using).

#include "platform/core/Workers.h"

#include <gtest/gtest.h>

namespace {

class DrainAfterEachCase : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo &) override { platform::Workers::shared().cancelAndWait(); }
};

class DrainAtTheEnd : public ::testing::Environment {
    void TearDown() override { platform::Workers::shared().cancelAndWait(); }
};

const bool registered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new DrainAfterEachCase);
    ::testing::AddGlobalTestEnvironment(new DrainAtTheEnd);
    return true;
}();

} // namespace
