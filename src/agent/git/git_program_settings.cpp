#include "agent/git/git_program_settings.h"

#include "base/text/ascii.h"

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
    constexpr std::string_view NO_PROGRAM
        = "echo \"git: the program this repository's configuration names was not run\" >&2; false";
    // A tool that no configuration defines.
    constexpr std::string_view NO_TOOL = "not-the-repositorys-tool";

    enum class When {
        // Given when the repository sets it.
        Set,
        // Given when the repository sets it to a value that begins with "!".
        SetToCommand,
        // Given when the repository sets it to a value that holds a "/".
        SetToPath,
        // Given whether or not the repository sets it, since the repository may use it
        // without setting anything (a hook in .git/hooks) or through another setting.
        Always,
    };

    // A setting through which a configuration names a program, written as git's own list
    // of the settings it knows writes it: "<name>" stands for a name of the
    // configuration's own, which may hold dots, and "*" for any rest.
    struct ProgramKey {
        std::string_view pattern;
        std::string_view neutral;
        When when = When::Set;
        // The setting given in its place, when git reads this one from the first file that
        // gives it, so that a later one cannot outrank it.
        std::string_view given_setting = {};
        // The environment variable given in its place, for the same reason.
        std::string_view given_variable = {};
    };

    // Neutral values are what git runs when nothing is set, where that is a program of the
    // system's; a shell line that says the program was not run and fails, so git stops
    // rather than shows something else; "false" where git runs the value without a shell.
    // The first pattern that matches a name holds.
    constexpr ProgramKey PROGRAM_KEYS[] = {
        { "core.hooksPath", "/dev/null", When::Always },
        { "core.fsmonitor", "false", When::Always },
        { "core.pager", "cat", When::Always },
        // The "ext::" transport runs its address as a command; the repository may name
        // one through a remote, a submodule or url.<base>.insteadOf, and enable it
        // through protocol.allow.
        { "protocol.ext.allow", "never", When::Always },
        { "alias.*", NO_ALIAS, When::SetToCommand },
        { "browser.<tool>.cmd", NO_PROGRAM },
        { "browser.<tool>.path", "false" },
        { "core.alternateRefsCommand", NO_PROGRAM },
        { "core.askPass", "" },
        { "core.editor", NO_EDITOR },
        // An empty variable outranks every core.gitProxy and names no proxy command.
        { "core.gitProxy", "", When::Set, {}, "GIT_PROXY_COMMAND" },
        { "core.sshCommand", "ssh" },
        { "diff.<driver>.command", NO_EXTERNAL_DIFF },
        { "diff.<driver>.textconv", NO_TEXT_CONVERSION },
        { "diff.external", NO_EXTERNAL_DIFF },
        // A tool's name is read as a file name too (git mergetool--lib runs the file of
        // that name among git's own), which a "/" in the repository's value leads
        // elsewhere. git then picks a tool as if none were set.
        { "diff.tool", NO_TOOL, When::SetToPath },
        { "diff.guitool", NO_TOOL, When::SetToPath },
        { "difftool.<tool>.cmd", NO_PROGRAM },
        { "difftool.<tool>.path", "false" },
        { "filter.<driver>.clean", "" },
        { "filter.<driver>.smudge", "" },
        { "filter.<driver>.process", "" },
        { "gpg.openpgp.program", "gpg" },
        { "gpg.x509.program", "gpgsm" },
        { "gpg.ssh.program", "ssh-keygen" },
        { "gpg.<format>.program", "gpg" },
        { "gpg.program", "gpg" },
        { "gpg.ssh.defaultKeyCommand", "false" },
        { "guitool.<name>.cmd", NO_PROGRAM },
        { "instaweb.httpd", "false" },
        { "interactive.diffFilter", "cat" },
        { "man.<tool>.cmd", NO_PROGRAM },
        { "man.<tool>.path", "false" },
        { "merge.<driver>.driver", NO_MERGE_DRIVER },
        { "merge.tool", NO_TOOL, When::SetToPath },
        { "merge.guitool", NO_TOOL, When::SetToPath },
        { "mergetool.<tool>.cmd", NO_PROGRAM },
        { "mergetool.<tool>.path", "false" },
        { "pager.<cmd>", "false" },
        // Run for a transfer from a folder. The first one given holds, so transfers from a
        // folder are refused instead.
        { "remote.<name>.receivepack", "never", When::Set, "protocol.file.allow" },
        { "remote.<name>.uploadpack", "never", When::Set, "protocol.file.allow" },
        { "sendemail.ccCmd", NO_PROGRAM },
        { "sendemail.toCmd", NO_PROGRAM },
        { "sendemail.headerCmd", NO_PROGRAM },
        { "sendemail.sendmailCmd", NO_PROGRAM },
        // A value that begins with "/" is a program that sends the mail.
        { "sendemail.smtpServer", "/bin/false" },
        { "sendemail.<identity>.ccCmd", NO_PROGRAM },
        { "sendemail.<identity>.toCmd", NO_PROGRAM },
        { "sendemail.<identity>.headerCmd", NO_PROGRAM },
        { "sendemail.<identity>.sendmailCmd", NO_PROGRAM },
        { "sendemail.<identity>.smtpServer", "/bin/false" },
        { "sequence.editor", NO_EDITOR },
        { "submodule.<name>.update", "checkout", When::SetToCommand },
        // Run by git interpret-trailers and git commit --trailer; git's own list of the
        // settings it knows leaves them out.
        { "trailer.<token>.command", NO_PROGRAM },
        { "trailer.<token>.cmd", NO_PROGRAM },
    };

    constexpr std::string_view CREDENTIAL_HELPER = "credential.helper";

    // A pattern in three parts: the lower-case text before a name of the
    // configuration's own, whether there is one (or "*", any rest), and the lower-case text
    // after it.
    struct PatternParts {
        std::string prefix;
        bool any_name = false;
        std::string suffix;
    };

    PatternParts parts_of(std::string_view pattern)
    {
        PatternParts parts;
        auto open = pattern.find('<');
        if (open != std::string_view::npos) {
            parts.prefix = ascii::to_lower(pattern.substr(0, open));
            parts.any_name = true;
            parts.suffix = ascii::to_lower(pattern.substr(pattern.find('>', open) + 1));
        } else if (pattern.ends_with('*')) {
            parts.prefix = ascii::to_lower(pattern.substr(0, pattern.size() - 1));
            parts.any_name = true;
        } else {
            parts.prefix = ascii::to_lower(pattern);
        }
        return parts;
    }

    // Whether a name as git lists it (section and key in lower case, a driver's name as
    // written) is one the pattern stands for.
    bool matches(std::string_view pattern, std::string_view name)
    {
        auto parts = parts_of(pattern);
        if (!parts.any_name)
            return name == parts.prefix;
        return name.size() > parts.prefix.size() + parts.suffix.size() && name.starts_with(parts.prefix)
            && name.ends_with(parts.suffix);
    }

    std::string regex_of(std::string_view pattern)
    {
        auto escaped = [](std::string_view text) {
            std::string out;
            for (char c : text) {
                if (c == '.')
                    out.push_back('\\');
                out.push_back(c);
            }
            return out;
        };
        auto parts = parts_of(pattern);
        if (!parts.any_name)
            return "^" + escaped(parts.prefix) + "$";
        return "^" + escaped(parts.prefix) + ".+" + escaped(parts.suffix) + "$";
    }

    ProgramKey const* program_key(std::string_view name)
    {
        for (auto const& key : PROGRAM_KEYS) {
            if (matches(key.pattern, name))
                return &key;
        }
        return nullptr;
    }

    // The settings given in place of others, whose user's own value the listing reads too.
    std::set<std::string_view> given_settings()
    {
        std::set<std::string_view> names;
        for (auto const& key : PROGRAM_KEYS) {
            if (!key.given_setting.empty())
                names.insert(key.given_setting);
        }
        return names;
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
        return name == CREDENTIAL_HELPER
            || (name.starts_with("credential.") && name.ends_with(".helper")
                && name.size() > CREDENTIAL_HELPER.size() + 1);
    }

} // namespace

std::vector<std::string> program_listing_arguments()
{
    std::string regex = "^credential\\.(.+\\.)?helper$";
    for (auto const& key : PROGRAM_KEYS)
        regex += "|" + regex_of(key.pattern);
    for (auto name : given_settings())
        regex += "|" + regex_of(name);
    return { "config", "--null", "--show-scope", "--get-regexp", regex };
}

std::vector<std::string_view> program_key_patterns()
{
    std::vector<std::string_view> patterns { "credential.helper", "credential.<url>.*" };
    for (auto const& key : PROGRAM_KEYS)
        patterns.push_back(key.pattern);
    return patterns;
}

bool names_program(std::string_view name) { return credential_helper(name) || program_key(name); }

EnvironmentPairs program_free_environment(std::string_view listing)
{
    // The user's own value of each setting (the last one git reads wins), and the
    // settings the repository sets, in the order it sets them.
    std::map<std::string, std::string_view, std::less<>> user_values;
    std::vector<std::pair<std::string, ProgramKey const*>> given;
    std::set<std::string> seen;
    for (auto const& key : PROGRAM_KEYS) {
        if (key.when == When::Always) {
            given.emplace_back(ascii::to_lower(key.pattern), &key);
            seen.insert(given.back().first);
        }
    }
    auto const instead = given_settings();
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
        if (instead.contains(entry.name) && users_own(entry.scope))
            user_values[std::string(entry.name)] = entry.value;
        auto const* key = program_key(entry.name);
        if (!key)
            continue;
        if (users_own(entry.scope))
            user_values[std::string(entry.name)] = entry.value;
        else if (from_repository(entry.scope) && (key->when != When::SetToCommand || entry.value.starts_with('!'))
            && (key->when != When::SetToPath || entry.value.find('/') != std::string_view::npos)) {
            // Each setting, or the one given in its place, once.
            auto name = std::string(key->given_setting.empty()
                    ? (key->given_variable.empty() ? entry.name : key->given_variable)
                    : key->given_setting);
            if (seen.insert(name).second)
                given.emplace_back(std::move(name), key);
        }
    }

    std::vector<std::pair<std::string, std::string>> settings;
    EnvironmentPairs variables;
    std::set<std::string> neutral_filters;
    for (auto const& [name, key] : given) {
        if (!key->given_variable.empty()) {
            if (!user_values.contains(ascii::to_lower(key->pattern)))
                variables.emplace_back(name, key->neutral);
            continue;
        }
        if (auto user = user_values.find(name); user != user_values.end()) {
            settings.emplace_back(name, user->second);
            continue;
        }
        settings.emplace_back(name, key->neutral);
        if (name.starts_with("filter.")) {
            auto driver = name.substr(0, name.rfind('.'));
            if (neutral_filters.insert(driver).second)
                settings.emplace_back(driver + ".required", "false");
        }
    }
    if (repository_helpers) {
        settings.emplace_back("credential.helper", "");
        for (auto const& helper : user_helpers)
            settings.emplace_back(helper.name, helper.value);
    }

    auto environment = settings_environment(std::move(settings));
    environment.insert(environment.end(), variables.begin(), variables.end());
    return environment;
}

} // namespace zephrin::git
