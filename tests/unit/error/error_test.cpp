#include <gtest/gtest.h>

#include "main/error.hpp"

// Filled in with the error renderings.
TEST(DaemonErrorTest, NftablesDisplay) {
    EXPECT_EQ(wicketry::DaemonError(wicketry::DaemonError::Nftables{""}).display(), "nftables error: ");
}
