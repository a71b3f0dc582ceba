#pragma once

// The set-up the ssh tests share: a running test sshd with its client wrapper first on
// PATH, and a look at the password folders the assistant's prompt program leaves behind.

#include "base/process/process.h"
#include "support/scoped_env.h"
#include "support/sshd_server.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>

namespace zephrin::test_support {

// The assistant executable's double, which also answers ssh's password prompt.
inline std::string const TAVO_DOUBLE = ZEPHRIN_SOURCE_DIR "/tests/fixtures/tavo";

// Whether a prompt run left one of its private password folders in `folder`.
inline bool has_askpass_folder(std::filesystem::path const& folder)
{
    for (auto const& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().filename().string().starts_with("tavo-ssh-askpass-"))
            return true;
    }
    return false;
}

// Adds a real sshd to a test fixture: SetUp skips the test where no sshd can run, starts
// one and puts its client wrapper first on PATH. A derived SetUp calls this one first and
// returns when it skipped or failed.
template<typename Base = ::testing::Test> struct WithSshd : Base {
    std::unique_ptr<SshdServer> sshd;
    std::optional<ScopedEnv> path;

    void SetUp() override
    {
        Base::SetUp();
        if (auto reason = SshdServer::unavailable_reason())
            GTEST_SKIP() << *reason;
        auto started = SshdServer::start();
        ASSERT_TRUE(started) << started.error().message;
        sshd = std::move(*started);
        path.emplace("PATH", sshd->client_bin().string() + ":" + process::environment_variable("PATH").value_or(""));
    }

    bool set_up_stopped() const { return ::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure(); }
};

} // namespace zephrin::test_support
