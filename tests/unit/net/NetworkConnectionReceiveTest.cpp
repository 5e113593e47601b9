/*
 * Checks how networkConnectionReceiveResult turns a read's content, final flag and error, with the
 * byte count wanted, into bytes or an error.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/net/NetConnection.hpp"
#include "shared/errors/TandrelError.hpp"
#include "shared/net/NetworkConnectionReceive.hpp"

using namespace tandrel;

// A read becomes its content, the connection's own error, or dataCorrupted with the short-read text.
TEST(NetworkConnectionReceive, Results) {
    Bytes five{1, 2, 3, 4, 5};
    auto enough = networkConnectionReceiveResult(five, false, std::nullopt, 5);
    ASSERT_TRUE(enough.ok());
    EXPECT_EQ(enough.value(), five);

    for (bool isFinal : {false, true}) {
        for (const std::optional<Bytes>& content : {std::optional<Bytes>(five), std::optional<Bytes>()}) {
            auto r = networkConnectionReceiveResult(content, isFinal, std::nullopt, 11);
            ASSERT_FALSE(r.ok());
            // Five bytes or none against 11 wanted: each combination must have a short-read text,
            // and the error must carry exactly that.
            auto expected = TandrelError::dataCorrupted(*netConnectionShortReadText(content, isFinal, 11));
            EXPECT_TRUE(r.error().sameKind(expected));
            EXPECT_EQ(r.error().description(), expected.description());
        }
    }

    // This read is short too, but the connection's own error takes precedence.
    auto failed = networkConnectionReceiveResult(five, true, posixError(ECONNRESET), 11);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().code(), ECONNRESET);
}
