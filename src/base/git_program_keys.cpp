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
    constexpr std::string_view NO_EDITOR
        = "echo \"git: the editor this repository's configuration names was not run\" >&2; false";
    constexpr std::string_view NO_ALIAS
        = "!echo \"git: the command this repository's configuration names for the alias was not run\" >&2; false";

    struct PlainKey {
        std::string_view name;
        std::string_view neutral;
    };

    // Given whether or not the repository sets them, since it may use them without
    // setting anything (a hook in .git/hooks).
    constexpr std::array<PlainKey, 3> ALWAYS_GIVEN { {
        { "core.hookspath", "/dev/null" },
        { "core.fsmonitor", "false" },
        { "core.pager", "cat" },
    } };

    // Neutral values are what git runs when nothing is set, where that is a program of
    // the system's; an empty askpass is none.
    constexpr std::array<PlainKey, 9> PLAIN_KEYS { {
        { "diff.external", NO_EXTERNAL_DIFF },
        { "gpg.program", "gpg" },
        { "gpg.openpgp.program", "gpg" },
        { "gpg.x509.program", "gpgsm" },
        { "gpg.ssh.program", "ssh-keygen" },
        { "core.sshcommand", "ssh" },
        { "core.askpass", "" },
        { "core.editor", NO_EDITOR },
        { "sequence.editor", NO_EDITOR },
    } };

    // "<section>.<name>.<key>", where the name may hold dots itself. Some name a program
    // only when their value begins with "!".
    struct DriverKey {
        std::string_view section;
        std::string_view key;
        std::string_view neutral;
        bool only_commands = false;
    };
    constexpr std::array<DriverKey, 7> DRIVER_KEYS { {
        { "diff", "command", NO_EXTERNAL_DIFF },
        { "diff", "textconv", NO_TEXT_CONVERSION },
        { "merge", "driver", NO_MERGE_DRIVER },
        { "filter", "clean", "" },
        { "filter", "smudge", "" },
        { "filter", "process", "" },
        { "submodule", "update", "checkout", true },
    } };

    struct ProgramKey {
        std::string_view neutral;
        // The filter driver the key belongs to; empty for other keys.
        std::string_view filter_driver;
        bool only_commands = false;
    };

    // What a setting of that name (as git lists it: section and key in lower case, a
    // driver's name as written) is given when only the repository sets it; none for a
    // setting that names no program.
    std::optional<ProgramKey> program_key(std::string_view name)
    {
        for (auto const& key : ALWAYS_GIVEN) {
            if (name == key.name)
                return ProgramKey { key.neutral, {} };
        }
        for (auto const& key : PLAIN_KEYS) {
            if (name == key.name)
                return ProgramKey { key.neutral, {} };
        }
        auto first = name.find('.');
        auto last = name.rfind('.');
        if (first == std::string_view::npos || first + 1 == name.size())
            return std::nullopt;
        auto section = name.substr(0, first);
        if (section == "pager")
            return ProgramKey { "false", {} };
        if (section == "alias")
            return ProgramKey { NO_ALIAS, {}, true };
        if (last <= first + 1)
            return std::nullopt;
        auto driver = name.substr(first + 1, last - first - 1);
        auto key = name.substr(last + 1);
        for (auto const& candidate : DRIVER_KEYS) {
            if (section == candidate.section && key == candidate.key)
                return ProgramKey { candidate.neutral, section == "filter" ? driver : std::string_view(),
                    candidate.only_commands };
        }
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

    bool from_repository(std::string_view scope) { return scope == "local" || scope == "worktree"; }

    // credential.helper and credential.<address>.helper: a list, each file adding to it, that
    // an empty value empties.
    bool credential_helper(std::string_view name)
    {
        constexpr std::string_view PLAIN = "credential.helper";
        return name == PLAIN
            || (name.starts_with("credential.") && name.ends_with(".helper") && name.size() > PLAIN.size() + 1);
    }

} // namespace

std::vector<std::string> program_listing_arguments()
{
    return { "config", "--null", "--show-scope", "--get-regexp",
        "^(diff|filter|merge|submodule)\\..+\\.(command|textconv|driver|clean|smudge|process|update)$"
        "|^diff\\.external$|^core\\.(hookspath|fsmonitor|pager|sshcommand|askpass|editor)$"
        "|^sequence\\.editor$|^gpg\\.(.+\\.)?program$|^(pager|alias)\\.|^credential\\.(.+\\.)?helper$" };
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
    // The user's own credential helpers in the order git reads them, given again after an
    // empty one when the repository adds any.
    std::vector<Entry> user_helpers;
    bool repository_helpers = false;
    for (auto const& entry : parse_listing(listing)) {
        if (credential_helper(entry.name)) {
            if (users_own(entry.scope))
                user_helpers.push_back(entry);
            repository_helpers |= from_repository(entry.scope);
            continue;
        }
        auto key = program_key(entry.name);
        if (!key)
            continue;
        if (users_own(entry.scope))
            user_values[entry.name] = entry.value;
        else if (from_repository(entry.scope) && (!key->only_commands || entry.value.starts_with('!'))
            && seen.insert(entry.name).second)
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
    if (repository_helpers) {
        settings.emplace_back("credential.helper", "");
        for (auto const& helper : user_helpers)
            settings.emplace_back(helper.name, helper.value);
    }

    return settings_environment(std::move(settings));
}

} // namespace zephrin::git
