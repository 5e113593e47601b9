#include <gtest/gtest.h>

#include "Netns.hpp"

int main(int argc, char** argv) {
    // Before any thread exists, so every thread of the test shares the private namespace.
    tandrel::test::enterPrivateNetworkNamespace();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
