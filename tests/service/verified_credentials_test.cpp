// The credentials whose password was accepted lately, at fixed instants.
#include <chrono>

#include <gtest/gtest.h>

#include "service/admission/verified_credentials.hpp"
#include "service/http/http_limits.hpp"
#include "support/fake_clock.hpp"

namespace vmr {
namespace {

using namespace vmr::service;

TEST(VerifiedCredentials, AreKnownAgainOnlyAsTheyWereAndOnlyForAWhile) {
    VerifiedCredentials verified;
    const auto now = test::kFixedInstant;
    verified.add("Basic cmVpbWFnZTpwdw==", now);
    EXPECT_TRUE(verified.contains("Basic cmVpbWFnZTpwdw==", now + std::chrono::minutes(1)));
    EXPECT_FALSE(verified.contains("Basic cmVpbWFnZTpwdx==", now)) << "another header";
    EXPECT_FALSE(verified.contains("", now));
    // Used a minute ago, so kept until that long after.
    EXPECT_TRUE(verified.contains("Basic cmVpbWFnZTpwdw==", now + limits::kVerifiedCredentialsKept));
    EXPECT_FALSE(verified.contains("Basic cmVpbWFnZTpwdw==",
                                   now + std::chrono::minutes(1) + 2 * limits::kVerifiedCredentialsKept));
}

}  // namespace
}  // namespace vmr
