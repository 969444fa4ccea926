// The main of the test programs that link the processing code: GoogleTest's, plus a tally of
// device arrays checked when every test has run. Any array still held then was left behind on
// some way out of a test (most likely an error path), and fails the program.
#include <gtest/gtest.h>

#include "backend/deviceArray.h"

namespace {

class deviceArraysReleased : public testing::Environment {
public:
    void TearDown() override
    {
        EXPECT_EQ(gpu::liveDeviceAllocations(), 0) << "device arrays allocated and never released";
    }
};

}  // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    testing::AddGlobalTestEnvironment(new deviceArraysReleased);
    return RUN_ALL_TESTS();
}
