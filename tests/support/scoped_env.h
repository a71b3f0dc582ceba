#pragma once

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zephrin::test_support {

// Sets (or, with no value, removes) an environment variable for one scope and puts the
// old value back at its end.
struct ScopedEnv {
    std::string name;
    std::optional<std::string> saved;

    ScopedEnv(std::string variable, std::optional<std::string> value)
        : name(std::move(variable))
    {
        if (char const* old = std::getenv(name.c_str()))
            saved = old;
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
    ~ScopedEnv()
    {
        if (saved)
            ::setenv(name.c_str(), saved->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
    ScopedEnv(ScopedEnv const&) = delete;
    ScopedEnv& operator=(ScopedEnv const&) = delete;
};

// Every proxy variable removed for one scope, so that nothing from the machine's
// environment reaches a test's loopback requests; the old values come back at its end.
struct NoProxyEnvironment {
    std::vector<std::unique_ptr<ScopedEnv>> saved;
    NoProxyEnvironment()
    {
        for (char const* variable : { "HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy",
                 "ALL_PROXY", "all_proxy" })
            saved.push_back(std::make_unique<ScopedEnv>(variable, std::nullopt));
    }
};

} // namespace zephrin::test_support
