/*
 * Turns a NUL-separated list of configured names into environment variables that override those
 * settings for a git run. The output of a run with driver_listing_arguments() passes through
 * listed_names() to read_only_environment(), which adds the fixed settings and leaves the
 * numbering to settings_environment(). The listing travels as a view of the Output's text, so that
 * Output must live until the environment is built.
 */
#include "base/process/git_read_only.h"

#include <array>
#include <set>

namespace zephrin::git {

namespace {

    constexpr std::array<std::pair<std::string_view, std::string_view>, 5> FIXED_SETTINGS { {
        { "core.fsmonitor", "false" },
        { "core.hooksPath", "/dev/null" },
        { "status.submoduleSummary", "false" },
        { "diff.ignoreSubmodules", "dirty" },
        { "protocol.ext.allow", "never" },
    } };

    constexpr std::string_view FILTER_PREFIX = "filter.";

    // The driver of a "filter.<driver>.<key>" name; the driver may hold dots itself.
    std::string_view filter_driver(std::string_view name)
    {
        if (!name.starts_with(FILTER_PREFIX))
            return {};
        name.remove_prefix(FILTER_PREFIX.size());
        // The last dot ends the driver: "filter.a.b.clean" gives "a.b". "filter.clean" has no dot
        // left after the prefix and gives an empty view, which the caller skips.
        auto dot = name.rfind('.');
        if (dot == std::string_view::npos || dot == 0)
            return {};
        return name.substr(0, dot);
    }

} // namespace

std::vector<std::string> driver_listing_arguments()
{
    return { "config", "--null", "--name-only", "--get-regexp", "^filter\\." };
}

std::optional<std::string_view> listed_names(process::Output const& output)
{
    bool const whole = output.ending == process::Output::Ending::Completed
        && output.status.kind == process::ExitStatus::Kind::Exited && !output.stdout_truncated;
    if (!whole || (output.status.code != 0 && output.status.code != 1))
        return std::nullopt;
    return output.stdout_text;
}

EnvironmentPairs read_only_environment(std::string_view listing)
{
    std::vector<std::pair<std::string, std::string>> settings;
    for (auto const& [key, value] : FIXED_SETTINGS)
        settings.emplace_back(key, value);
    // Names each driver once, though it is listed for every key it sets. The views stay valid as
    // `listing` shrinks, since only the view moves.
    std::set<std::string_view> drivers;
    while (!listing.empty()) {
        auto end = listing.find('\0');
        auto name = listing.substr(0, end);
        // Without a closing NUL, `end + 1` would wrap to 0 and the loop would never finish.
        listing = end == std::string_view::npos ? std::string_view() : listing.substr(end + 1);
        auto driver = filter_driver(name);
        if (driver.empty() || !drivers.insert(driver).second)
            continue;
        std::string prefix = std::string(FILTER_PREFIX) + std::string(driver);
        for (std::string_view command : { ".clean", ".smudge", ".process" })
            settings.emplace_back(prefix + std::string(command), "");
        // Git fails on a required filter that has no command to run.
        settings.emplace_back(prefix + ".required", "false");
    }

    return settings_environment(std::move(settings));
}

EnvironmentPairs settings_environment(EnvironmentPairs settings)
{
    EnvironmentPairs environment;
    // Must match the pairs below, numbered from 0: one driver gives 5 + 4 = 9 settings, keys 0 to
    // 8.
    environment.emplace_back("GIT_CONFIG_COUNT", std::to_string(settings.size()));
    for (size_t i = 0; i < settings.size(); ++i) {
        environment.emplace_back("GIT_CONFIG_KEY_" + std::to_string(i), std::move(settings[i].first));
        environment.emplace_back("GIT_CONFIG_VALUE_" + std::to_string(i), std::move(settings[i].second));
    }
    environment.emplace_back("GIT_PAGER", "cat");
    return environment;
}

} // namespace zephrin::git
