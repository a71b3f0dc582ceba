#include "base/git_program_keys.h"

#include <array>
#include <map>
#include <optional>
#include <set>

namespace zephrin::git {

namespace {

    // Run by git through the shell with the program's own arguments after it, which the
    // last word takes and ignores. No name of the configuration's goes into the line.
    constexpr std::string_view NO_EXTERNAL_DIFF
        = "echo \"git: the diff program this repository's configuration names was not run; add --no-ext-diff\" >&2; "
          "false";
    constexpr std::string_view NO_TEXT_CONVERSION
        = "echo \"git: the text conversion program this repository's configuration names was not run; add "
          "--no-textconv\" >&2; false";
    constexpr std::string_view NO_MERGE_DRIVER
        = "echo \"git: the merge driver this repository's configuration names was not run\" >&2; false";

    // Given whether or not the repository sets them, since it may use them without
    // setting anything (a hook in .git/hooks).
    constexpr std::array<std::pair<std::string_view, std::string_view>, 3> ALWAYS_GIVEN { {
        { "core.hookspath", "/dev/null" },
        { "core.fsmonitor", "false" },
        { "core.pager", "cat" },
    } };

    constexpr std::array<std::pair<std::string_view, std::string_view>, 4> SIGNATURE_PROGRAMS { {
        { "gpg.program", "gpg" },
        { "gpg.openpgp.program", "gpg" },
        { "gpg.x509.program", "gpgsm" },
        { "gpg.ssh.program", "ssh-keygen" },
    } };

    struct ProgramKey {
        std::string_view neutral;
        // The filter driver the key belongs to; empty for other keys.
        std::string_view filter_driver;
    };

    // What a setting of that name (as git lists it: section and key in lower case, a
    // driver's name as written) is given when only the repository sets it; none for a
    // setting that names no program.
    std::optional<ProgramKey> program_key(std::string_view name)
    {
        if (name == "diff.external")
            return ProgramKey { NO_EXTERNAL_DIFF, {} };
        for (auto const& [key, neutral] : ALWAYS_GIVEN) {
            if (name == key)
                return ProgramKey { neutral, {} };
        }
        for (auto const& [key, neutral] : SIGNATURE_PROGRAMS) {
            if (name == key)
                return ProgramKey { neutral, {} };
        }
        if (name.starts_with("pager.") && name.size() > 6)
            return ProgramKey { "false", {} };

        // "<section>.<driver>.<key>", where the driver may hold dots itself.
        auto first = name.find('.');
        auto last = name.rfind('.');
        if (first == std::string_view::npos || last <= first + 1)
            return std::nullopt;
        auto section = name.substr(0, first);
        auto driver = name.substr(first + 1, last - first - 1);
        auto key = name.substr(last + 1);
        if (section == "diff" && key == "command")
            return ProgramKey { NO_EXTERNAL_DIFF, {} };
        if (section == "diff" && key == "textconv")
            return ProgramKey { NO_TEXT_CONVERSION, {} };
        if (section == "merge" && key == "driver")
            return ProgramKey { NO_MERGE_DRIVER, {} };
        if (section == "filter" && (key == "clean" || key == "smudge" || key == "process"))
            return ProgramKey { "", driver };
        return std::nullopt;
    }

    struct Entry {
        std::string_view scope;
        std::string_view name;
        // A setting written without "=" is true to git.
        std::string_view value;
    };

    std::vector<Entry> parse_listing(std::string_view listing)
    {
        std::vector<Entry> entries;
        auto next = [&listing]() {
            auto end = listing.find('\0');
            auto piece = listing.substr(0, end);
            listing = end == std::string_view::npos ? std::string_view() : listing.substr(end + 1);
            return piece;
        };
        while (!listing.empty()) {
            auto scope = next();
            auto setting = next();
            auto newline = setting.find('\n');
            Entry entry { scope, setting.substr(0, newline), "true" };
            if (newline != std::string_view::npos)
                entry.value = setting.substr(newline + 1);
            entries.push_back(entry);
        }
        return entries;
    }

    bool users_own(std::string_view scope) { return scope == "system" || scope == "global"; }

} // namespace

std::vector<std::string> program_listing_arguments()
{
    return { "config", "--null", "--show-scope", "--get-regexp",
        "^(diff|filter|merge)\\..+\\.(command|textconv|driver|clean|smudge|process)$"
        "|^diff\\.external$|^core\\.(hookspath|fsmonitor|pager)$|^gpg\\.(.+\\.)?program$|^pager\\." };
}

EnvironmentPairs program_free_environment(std::string_view listing)
{
    // The user's own value of each setting (the last one git reads wins), and the
    // settings the repository sets, in the order it sets them.
    std::map<std::string_view, std::string_view> user_values;
    std::vector<std::string_view> given;
    std::set<std::string_view> seen;
    for (auto const& [key, neutral] : ALWAYS_GIVEN) {
        given.push_back(key);
        seen.insert(key);
    }
    for (auto const& entry : parse_listing(listing)) {
        if (!program_key(entry.name))
            continue;
        if (users_own(entry.scope))
            user_values[entry.name] = entry.value;
        else if ((entry.scope == "local" || entry.scope == "worktree") && seen.insert(entry.name).second)
            given.push_back(entry.name);
    }

    std::vector<std::pair<std::string, std::string>> settings;
    std::set<std::string_view> neutral_filters;
    for (auto name : given) {
        auto key = program_key(name);
        if (auto user = user_values.find(name); user != user_values.end()) {
            settings.emplace_back(name, user->second);
            continue;
        }
        settings.emplace_back(name, key->neutral);
        if (!key->filter_driver.empty() && neutral_filters.insert(key->filter_driver).second)
            settings.emplace_back("filter." + std::string(key->filter_driver) + ".required", "false");
    }

    EnvironmentPairs environment;
    environment.emplace_back("GIT_CONFIG_COUNT", std::to_string(settings.size()));
    for (size_t i = 0; i < settings.size(); ++i) {
        environment.emplace_back("GIT_CONFIG_KEY_" + std::to_string(i), std::move(settings[i].first));
        environment.emplace_back("GIT_CONFIG_VALUE_" + std::to_string(i), std::move(settings[i].second));
    }
    environment.emplace_back("GIT_PAGER", "cat");
    return environment;
}

} // namespace zephrin::git
