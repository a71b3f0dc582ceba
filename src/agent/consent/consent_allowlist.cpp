#include "agent/consent/consent_allowlist.h"

#include "agent/consent/read_only_commands.h"
#include "agent/sessions/file_reading.h"
#include "agent/sessions/session_files.h"
#include "agent/text/text.h"
#include "base/files/atomic_file.h"
#include "base/json/json_text.h"
#include "base/json/strict_json.h"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace zephrin::agent {

namespace {

    // Sessions of one process store grants at the same moment and share the temporary
    // file name; one read-change-write at a time keeps both the file and every grant.
    std::mutex s_write_mutex;

    std::vector<std::string> non_empty_texts(Json const& entry, char const* member)
    {
        std::vector<std::string> texts;
        auto found = entry.find(member);
        if (found == entry.end() || !found->is_array())
            return texts;
        for (auto const& element : *found) {
            if (element.is_string() && !element.get_ref<std::string const&>().empty())
                texts.push_back(element.get<std::string>());
        }
        return texts;
    }

    records::StoredAllowlistEntry entry_of(Json const& map, std::string const& key)
    {
        records::StoredAllowlistEntry entry;
        auto found = map.find(key);
        if (found == map.end() || !found->is_object())
            return entry;
        if (auto cwd = found->find("cwd"); cwd != found->end() && cwd->is_string())
            entry.cwd = cwd->get<std::string>();
        entry.tools = non_empty_texts(*found, "tools");
        entry.bash_prefixes = non_empty_texts(*found, "bashPrefixes");
        return entry;
    }

    void add_once(std::vector<std::string>& list, std::optional<std::string_view> item)
    {
        if (!item || item->empty() || std::find(list.begin(), list.end(), *item) != list.end())
            return;
        list.emplace_back(*item);
    }

    std::string file_text(Json const& map)
    {
        json::JsonWriter writer(json::Layout::Pretty);
        writer.value(map);
        return writer.take();
    }

} // namespace

Json allowlist_read(fs::path const& allowlist_folder)
{
    auto text = read_capped_file(allowlist_folder / ALLOWLIST_FILE_NAME, MAX_ALLOWLIST_BYTES);
    if (!text)
        return Json::object();
    auto value = json::parse_text(*text, json::DuplicateMembers::KeepLater);
    if (!value || !value->is_object())
        return Json::object();
    return std::move(*value);
}

records::StoredAllowlistEntry allowlist_entry_for(std::string_view workspace_folder, fs::path const& allowlist_folder)
{
    return entry_of(allowlist_read(allowlist_folder), session_workspace_key(workspace_folder));
}

bool allowlist_prefix_match(std::string_view command, std::span<std::string const> prefixes)
{
    auto words = simple_command_words(command);
    if (words.empty())
        return false;
    for (auto const& prefix : prefixes) {
        auto prefix_words = command_words(prefix);
        if (prefix_words.empty() || prefix_words.size() > words.size())
            continue;
        if (std::equal(prefix_words.begin(), prefix_words.end(), words.begin()))
            return true;
    }
    return false;
}

ErrorOr<void> allowlist_add_grant(std::string_view workspace_folder, std::optional<std::string_view> tool,
    std::optional<std::string_view> bash_prefix, fs::path const& allowlist_folder)
{
    std::lock_guard lock(s_write_mutex);

    auto map = allowlist_read(allowlist_folder);
    auto key = session_workspace_key(workspace_folder);
    auto entry = entry_of(map, key);
    add_once(entry.tools, tool);
    add_once(entry.bash_prefixes, bash_prefix);
    auto stored = Json::object();
    stored["bashPrefixes"] = entry.bash_prefixes;
    stored["cwd"] = std::string(workspace_folder);
    stored["tools"] = entry.tools;
    map[key] = std::move(stored);

    std::error_code error;
    fs::create_directories(allowlist_folder, error);
    if (error)
        return std::unexpected(Error::from_errno("cannot create " + allowlist_folder.string(), error.value()));

    return write_file_atomically(allowlist_folder / ALLOWLIST_FILE_NAME, file_text(map));
}

} // namespace zephrin::agent
