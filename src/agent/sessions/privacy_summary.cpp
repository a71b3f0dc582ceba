/*
 * Gathers what a profile folder holds into one summary: a pass over the session files two levels
 * below "sessions", then the allowlist, then the size of "history". Sizes are added before a file
 * is read, so one that fails to parse still counts towards the stored bytes. Folders, session keys
 * and actions collect in local containers and enter the summary at the end, while add_grants
 * writes its results and the legacy flag straight into it.
 */
#include "agent/sessions/privacy_summary.h"

#include "agent/sessions/file_reading.h"
#include "agent/sessions/session_files.h"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

namespace zephrin::agent {

namespace fs = std::filesystem;

namespace {

    constexpr size_t MAX_RECENT_ACTIONS = 20;
    // The consent allowlist is a small file; anything larger is not one we wrote.
    constexpr uint64_t MAX_ALLOWLIST_BYTES = 16ull * 1024 * 1024;

    void add_saturating(uint64_t& total, uint64_t amount)
    {
        // Compares with the room left, so the sum cannot wrap: with total 5 below the maximum,
        // adding 10 gives the maximum rather than 4.
        total = amount > std::numeric_limits<uint64_t>::max() - total ? std::numeric_limits<uint64_t>::max()
                                                                      : total + amount;
    }

    // The text after the last dot, when that dot is not the name's first character.
    bool has_json_extension(std::string const& name)
    {
        auto dot = name.rfind('.');
        // Case matters and only the last extension counts: "a.json" passes, while ".json",
        // "a.JSON" and "a.json.tmp" do not.
        return dot != std::string::npos && dot != 0 && name.compare(dot + 1, std::string::npos, "json") == 0;
    }

    // Results of calls that were refused or stopped before they ran.
    bool not_carried_out(records::ChatMessage const& message)
    {
        return message.content.starts_with("[denied]") || message.content.starts_with("[blocked]");
    }

    void add_grants(fs::path const& allowlist, records::PrivacySummary& summary)
    {
        if (auto size = size_of_path(allowlist))
            add_saturating(summary.stored_bytes, *size);
        auto text = read_capped_file(allowlist, MAX_ALLOWLIST_BYTES);
        // A file that gives no text leaves the legacy flag alone; only text that was read and then
        // refused sets it.
        if (!text)
            return;
        auto entries = records::read_allowlist(*text);
        if (!entries) {
            // Only an older release wrote consents in a form this reader refuses.
            summary.legacy_grants_present = true;
            return;
        }
        for (auto& [name, entry] : *entries) {
            if (!entry.cwd) {
                summary.legacy_grants_present = true;
                continue;
            }
            // Tested before the empty folder is skipped, so prefixes set the flag even for an
            // entry that yields no grant.
            if (!entry.bash_prefixes.empty())
                summary.legacy_grants_present = true;
            if (entry.cwd->empty())
                continue;
            std::sort(entry.tools.begin(), entry.tools.end());
            // std::unique drops only neighbouring repeats, hence the sort first: b, a, b becomes
            // a, b, b and then a, b.
            entry.tools.erase(std::unique(entry.tools.begin(), entry.tools.end()), entry.tools.end());
            if (!entry.tools.empty())
                summary.permanent_grants.push_back({ *entry.cwd, std::move(entry.tools) });
        }
        std::stable_sort(summary.permanent_grants.begin(), summary.permanent_grants.end(),
            [](auto const& a, auto const& b) { return a.folder < b.folder; });
    }

} // namespace

records::PrivacySummary privacy_summary(fs::path const& profile_folder)
{
    records::PrivacySummary summary;
    std::set<std::string> folders;
    // Keyed by folder and id together: two files with the same pair count once, the same id under
    // two folders counts twice.
    std::set<std::pair<std::string, std::string>> sessions;
    std::vector<records::RecentAction> actions;

    for (auto const& workspace : list_folder(profile_folder / "sessions")) {
        for (auto const& file : list_folder(workspace)) {
            if (!has_json_extension(file.filename().string()))
                continue;
            if (auto size = size_of_path(file))
                add_saturating(summary.stored_bytes, *size);
            auto session = read_session_file(file);
            if (!session)
                continue;
            auto const& meta = session->meta;
            for (auto const& message : session->messages) {
                if (not_carried_out(message))
                    continue;
                if (message.role == records::MessageRole::Tool && message.tool_name && !message.tool_name->empty())
                    actions.push_back({ *message.tool_name, meta.cwd, meta.updated_at });
            }
            if (!meta.cwd.empty())
                folders.insert(meta.cwd);
            // A session without an id is left out of the count, though its folder and actions are
            // already recorded.
            if (!meta.id.empty())
                sessions.emplace(meta.cwd, meta.id);
        }
    }

    add_grants(profile_folder / "allowlist.json", summary);

    if (auto size = size_of_path(profile_folder / "history"))
        add_saturating(summary.stored_bytes, *size);

    std::stable_sort(actions.begin(), actions.end(), [](auto const& a, auto const& b) { return a.at > b.at; });
    // Without this test resize would pad a shorter list with empty actions, turning 7 into 20.
    if (actions.size() > MAX_RECENT_ACTIONS)
        actions.resize(MAX_RECENT_ACTIONS);

    // The set hands the folders over sorted and without repeats.
    summary.trusted_folders.assign(folders.begin(), folders.end());
    summary.session_count = sessions.size();
    summary.recent_actions = std::move(actions);
    return summary;
}

} // namespace zephrin::agent
