#pragma once

#include "core/network/system_proxy.h"
#include "support/file_text.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace zephrin::network::testing {

using test_support::ScopedEnv;

using CleanProxyEnvironment = test_support::NoProxyEnvironment;

inline std::optional<std::string> env(char const* name)
{
    if (char const* value = std::getenv(name))
        return std::string(value);
    return std::nullopt;
}

// A temporary folder used as XDG_CONFIG_HOME, so the application's configuration
// folder lies inside it.
class TempConfigHome {
public:
    std::filesystem::path const& path() const { return m_folder.path; }

private:
    test_support::TempDir m_folder { "zephrin-proxy" };
    ScopedEnv m_env { "XDG_CONFIG_HOME", m_folder.path.string() };
};

using test_support::write_file_text;

// A desktop whose settings and answers the test sets.
class FakeSystemProxySource final : public SystemProxySource {
public:
    std::optional<SystemProxySettings> settings;
    SystemProxyAnswer answer;
    int reads = 0;
    int queries = 0;
    std::string last_url;

    std::optional<SystemProxySettings> read_settings() override
    {
        ++reads;
        return settings;
    }
    // Answers from memory, as a task of `reply_on`.
    void query(Runtime&, std::string const& url, std::chrono::milliseconds, Sequence reply_on,
        std::function<void(SystemProxyAnswer)> done) override
    {
        ++queries;
        last_url = url;
        reply_on.post([answer = answer, done = std::move(done)]() mutable { done(std::move(answer)); });
    }
    std::string query_name() const override { return "libproxy"; }

    void answer_with(std::string stdout_text, int exit_code = 0, std::string stderr_text = {})
    {
        answer = {};
        answer.kind = SystemProxyAnswer::Kind::Finished;
        answer.status = { process::ExitStatus::Kind::Exited, exit_code };
        answer.stdout_text = std::move(stdout_text);
        answer.stderr_text = std::move(stderr_text);
    }
};

inline SystemProxySettings enabled_settings(std::string server, std::string bypass = {})
{
    return { true, std::move(server), std::move(bypass), {} };
}

} // namespace zephrin::network::testing
