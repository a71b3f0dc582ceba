#pragma once

#include <cstdlib>
#include <optional>
#include <string>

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

} // namespace zephrin::test_support
