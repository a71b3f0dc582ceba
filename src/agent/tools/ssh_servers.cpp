/*
 * Locates the user's SSH server file, parses it into SshServer records and renders those records
 * as text for the model. ssh_config_paths lists the candidate files, ssh_load_servers takes the
 * first usable one and passes each entry through read_ssh_server, and the text functions build on
 * one another from a single label up to the summary. Two further helpers serve the start of ssh
 * itself: one picks the password-prompt program, the other filters environment pairs. No state is
 * kept here between calls, so no order of calls is needed.
 */
#include "agent/tools/ssh_servers.h"

#include "agent/paths/agent_paths.h"
#include "agent/runtime/runtime_settings.h"
#include "agent/text/text.h"
#include "base/files/file_read.h"
#include "base/files/paths.h"
#include "base/json/strict_json.h"
#include "base/process/process.h"
#include "base/text/unicode.h"

#include <algorithm>
#include <iterator>

namespace zephrin::agent {

namespace {

    // A server list is a few kilobytes; a larger file is not one and is skipped unread.
    constexpr std::uintmax_t MAX_SSH_FILE_BYTES = 4 * 1024 * 1024;

    // Ends with a newline, so the first server line can be appended directly. It tells the model
    // to pass names verbatim, so ssh_run has to keep accepting a name exactly as the list prints
    // it.
    constexpr std::string_view SUMMARY_HEADER
        = "# Remote servers (SSH)\nThe user configured these servers; run commands on them with the ssh_run tool "
          "(authentication is handled locally and non-interactively). Display names may contain spaces or hyphens "
          "and are valid tool values; pass them verbatim:\n";

    // A variable that is set to valid UTF-8; anything else counts as unset.
    std::optional<std::string> unicode_variable(char const* name)
    {
        auto value = process::environment_variable(name);
        if (!value || !unicode::is_valid_utf8(*value))
            return std::nullopt;
        return value;
    }

    // A failed read, an oversized file and invalid UTF-8 all give the same empty result, which
    // makes the loader move on to the next candidate.
    std::optional<std::string> read_whole_text(std::filesystem::path const& path)
    {
        auto text = read_file_at_most(path, MAX_SSH_FILE_BYTES);
        if (!text || !unicode::is_valid_utf8(*text))
            return std::nullopt;
        return std::move(*text);
    }

    // Blankness is judged on the trimmed text, but the text comes back untrimmed: " prod " keeps
    // its blanks, while "   " counts as missing.
    std::optional<std::string> not_blank_string(Json const& object, char const* key)
    {
        auto found = object.find(key);
        if (found == object.end() || !found->is_string())
            return std::nullopt;
        auto const& text = found->get_ref<std::string const&>();
        if (trim(text).empty())
            return std::nullopt;
        return text;
    }

    // Unlike not_blank_string, this keeps a text made of blanks, so a password of two spaces
    // survives as written; "" counts as absent.
    std::optional<std::string> non_empty_string(Json const& object, char const* key)
    {
        auto found = object.find(key);
        if (found == object.end() || !found->is_string() || found->get_ref<std::string const&>().empty())
            return std::nullopt;
        return found->get<std::string>();
    }

    void append_unique(std::vector<std::filesystem::path>& list, std::filesystem::path candidate)
    {
        if (std::find(list.begin(), list.end(), candidate) == list.end())
            list.push_back(std::move(candidate));
    }

} // namespace

std::vector<std::filesystem::path> ssh_config_paths()
{
    auto settings = agent_runtime_settings_get();
    // Each of these four sources returns a single path without checking that the file exists. A
    // configured path that cannot be read therefore yields no servers instead of falling back to
    // the home folders.
    if (settings.ssh_config_file)
        return { *settings.ssh_config_file };
    if (settings.config_dir)
        return { *settings.config_dir / "ssh.json" };
    if (auto file = unicode_variable("TAVO_SSH_CONFIG"))
        return { std::filesystem::path(*file) };
    if (auto folder = unicode_variable("TAVO_CONFIG_DIR"))
        return { std::filesystem::path(*folder) / "ssh.json" };

    // Without a home folder the paths become relative to the working directory, which keeps the
    // list from being empty.
    auto home = paths::home_dir();
    if (home.empty())
        home = ".";
    std::vector<std::filesystem::path> list;
    // The running program's own folder goes first. With the stem "veltrixbeta" the list is
    // .veltrixbeta, then .veltrix; the loop's second .veltrixbeta is dropped as a duplicate.
    if (auto stem = current_exe_stem())
        list.push_back(home / ("." + *stem) / "agent" / "ssh.json");
    for (char const* folder : { ".veltrix", ".veltrixbeta" })
        append_unique(list, home / folder / "agent" / "ssh.json");
    return list;
}

std::vector<SshServer> ssh_load_servers(std::vector<std::filesystem::path> const& candidates)
{
    for (auto const& candidate : candidates) {
        auto text = read_whole_text(candidate);
        if (!text)
            continue;
        auto parsed = json::parse_text(*text);
        if (!parsed)
            continue;
        // Points into parsed and owns nothing, so parsed must stay alive and unchanged until the
        // loop below ends.
        Json const* entries = nullptr;
        if (parsed->is_array()) {
            entries = &*parsed;
        } else if (parsed->is_object()) {
            auto found = parsed->find("servers");
            if (found != parsed->end() && found->is_array())
                entries = &*found;
        }
        if (!entries)
            continue;
        std::vector<SshServer> servers;
        for (auto const& entry : *entries) {
            if (auto server = read_ssh_server(entry))
                servers.push_back(std::move(*server));
        }
        // Returns even when no entry was usable: a file holding [] ends the search, and later
        // candidates are not read.
        return servers;
    }
    return {};
}

std::vector<SshServer> ssh_tool_servers(std::optional<std::vector<std::filesystem::path>> const& candidates)
{
    // A given but empty list still counts as given: it loads no servers, and the default paths are
    // not consulted.
    return ssh_load_servers(candidates ? *candidates : ssh_config_paths());
}

std::optional<SshServer> read_ssh_server(Json const& value)
{
    if (!value.is_object())
        return std::nullopt;
    SshServer server;
    auto name = not_blank_string(value, "name");
    auto host = not_blank_string(value, "host");
    if (!name || !host)
        return std::nullopt;
    server.name = std::move(*name);
    server.host = std::move(*host);

    // The port is kept as text whichever way it was written, so 2222 and "2222" are both accepted.
    // Zero, "" and values of other types leave it unset, and the label then shows no port.
    if (auto port = value.find("port"); port != value.end()) {
        if (port->is_number() && port->get<double>() != 0)
            server.port = js_value_to_text(&*port);
        else if (port->is_string() && !port->get_ref<std::string const&>().empty())
            server.port = port->get<std::string>();
    }
    // Not read through non_empty_string, which would turn an id of "" into an absent one.
    if (auto id = value.find("id"); id != value.end() && id->is_string())
        server.id = id->get<std::string>();
    server.user = non_empty_string(value, "user");
    server.identity_file = non_empty_string(value, "identityFile");
    server.password = non_empty_string(value, "password");
    server.notes = non_empty_string(value, "notes");
    return server;
}

// With name "db", user "root", host "eu1" and port "2222" the label is "db (root@eu1:2222)";
// without user and port it is "db (eu1)".
std::string ssh_server_label(SshServer const& server)
{
    std::string label = server.name + " (";
    if (server.user)
        label += *server.user + "@";
    label += server.host;
    if (server.port)
        label += ":" + *server.port;
    label += ")";
    return label;
}

std::vector<std::string> collect_ssh_server_labels(std::vector<SshServer> const& servers)
{
    std::vector<std::string> lines;
    lines.reserve(servers.size());
    for (auto const& server : servers) {
        std::string line = "- " + ssh_server_label(server);
        if (server.notes)
            line += " \u2014 " + *server.notes;
        lines.push_back(std::move(line));
    }
    return lines;
}

std::string ssh_servers_summary(std::vector<SshServer> const& servers)
{
    // No servers give no header either, so the model is not told about a list that is empty.
    if (servers.empty())
        return {};
    std::string text(SUMMARY_HEADER);
    auto lines = collect_ssh_server_labels(servers);
    for (size_t i = 0; i < lines.size(); ++i) {
        // The newline goes between lines, so the text ends without one.
        if (i > 0)
            text += '\n';
        text += lines[i];
    }
    return text;
}

std::string askpass_program_path()
{
    auto settings = agent_runtime_settings_get();
    // An empty setting does not count as a choice; the variable is tried next.
    if (settings.ssh_askpass_executable && !settings.ssh_askpass_executable->empty())
        return *settings.ssh_askpass_executable;
    if (auto program = unicode_variable("TAVO_SSH_ASKPASS_EXECUTABLE"); program && !program->empty())
        return *program;
    return {};
}

// Works on its own copy and keeps the order of the remaining pairs. A run that sets one of these
// variables itself must add it after this call, or it is removed too.
EnvironmentPairs drop_ssh_secret_env(EnvironmentPairs pairs)
{
    std::erase_if(pairs, [](auto const& pair) {
        return pair.first == "TAVO_SSH_PASSWORD_FILE" || pair.first == "TAVO_SSH_PASSWORD"
            || pair.first == "TAVO_SSH_ASKPASS";
    });
    return pairs;
}

} // namespace zephrin::agent
