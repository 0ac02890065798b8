#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "peers/libvirtd.hpp"

namespace vmr::test {

// A suite of tests on the host's libvirt daemon: started (or found running) once for the suite,
// stopped after it if it was started here. A machine that cannot run it skips the suite, saying
// why; one where it would not start fails it.
class LibvirtdSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() { daemon() = std::make_unique<SystemLibvirtd>(); }
    static void TearDownTestSuite() { daemon().reset(); }
    void SetUp() override {
        if (daemon()->status() == SystemLibvirtd::Status::cannot_run) GTEST_SKIP() << daemon()->reason();
        ASSERT_EQ(daemon()->status(), SystemLibvirtd::Status::ready) << daemon()->reason();
    }
    static std::unique_ptr<SystemLibvirtd>& daemon() {
        static std::unique_ptr<SystemLibvirtd> the_daemon;
        return the_daemon;
    }
};

}  // namespace vmr::test
