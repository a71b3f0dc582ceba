/*
 * Describes command results as plain records, each with a table that pairs its members with JSON
 * keys. The records hold data and no logic: the code that fills them decides how flags, texts and
 * optionals fit together. An optional without a value keeps its key and becomes null, so the set
 * of keys of a record does not vary. The one enum goes out as a text, which is found by position
 * in the array beside it.
 */
#pragma once

#include "base/json/json_record.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Results of the local agent hosting and developer tool commands. Core family: every key
// is always written, an absent value as null. Written only.

namespace zephrin::records {

// The content alone cannot tell a missing file from an empty one, as both give an empty text;
// exists carries that difference.
struct InstructionsReadResult {
    std::string path;
    bool exists { false };
    std::string content;
    static constexpr auto json_record()
    {
        using R = InstructionsReadResult;
        return json::record("InstructionsReadResult", json::Absent::Null, json::field("path", &R::path),
            json::field("exists", &R::exists), json::field("content", &R::content));
    }
    bool operator==(InstructionsReadResult const&) const = default;
};

// With both flags false the text was not saved, but not because of a conflict.
struct InstructionsWriteResult {
    std::string path;
    bool saved { false };
    // The file changed since the text the interface expected; nothing was written.
    bool conflict { false };
    static constexpr auto json_record()
    {
        using R = InstructionsWriteResult;
        return json::record("InstructionsWriteResult", json::Absent::Null, json::field("path", &R::path),
            json::field("saved", &R::saved), json::field("conflict", &R::conflict));
    }
    bool operator==(InstructionsWriteResult const&) const = default;
};

// The token is a field like the others, so JSON made from this record contains it. Keep that in
// mind before logging or forwarding the text.
struct AgentServeInfo {
    uint16_t port { 0 };
    std::string token;
    std::string cwd;
    // The 0 here and in port is the value before anything is filled in; a status without a server
    // leaves out the whole record instead.
    uint32_t pid { 0 };
    static constexpr auto json_record()
    {
        using I = AgentServeInfo;
        return json::record("AgentServeInfo", json::Absent::Null, json::field("port", &I::port),
            json::field("token", &I::token), json::field("cwd", &I::cwd), json::field("pid", &I::pid));
    }
    bool operator==(AgentServeInfo const&) const = default;
};

struct AgentServeStatus {
    bool available { false };
    // Null when no server runs.
    std::optional<AgentServeInfo> running;
    static constexpr auto json_record()
    {
        // The "running" key is written even without a server: a default status gives
        // {"available":false,"running":null}.
        return json::record("AgentServeStatus", json::Absent::Null,
            json::field("available", &AgentServeStatus::available), json::field("running", &AgentServeStatus::running));
    }
    bool operator==(AgentServeStatus const&) const = default;
};

// Numbered from 0 without gaps to match the names below: ReadDenied is 3 and pairs with
// "read_denied". The two lists have to keep the same order.
enum class FolderAccessState : uint8_t {
    Ready,
    RuntimeUnavailable,
    CheckFailed,
    ReadDenied,
    WriteDenied,
    OutsideHome,
};
inline constexpr std::array<std::string_view, 6> FOLDER_ACCESS_STATE_NAMES { "ready", "runtime_unavailable",
    "check_failed", "read_denied", "write_denied", "outside_home" };
// Chosen by the type of its argument; the value is ignored.
constexpr std::span<std::string_view const> json_names(FolderAccessState) { return FOLDER_ACCESS_STATE_NAMES; }

// By default the four flags are false while reason is Ready. The two do not follow from each
// other, so code that fills in a result sets reason along with the flags.
struct PreflightResult {
    bool supported { false };
    bool available { false };
    bool readable { false };
    bool writable { false };
    std::string platform;
    std::string cwd;
    FolderAccessState reason { FolderAccessState::Ready };
    // Null in the JSON when there is nothing to say, which differs from an empty text.
    std::optional<std::string> message;
    static constexpr auto json_record()
    {
        using R = PreflightResult;
        return json::record("PreflightResult", json::Absent::Null, json::field("supported", &R::supported),
            json::field("available", &R::available), json::field("readable", &R::readable),
            json::field("writable", &R::writable), json::field("platform", &R::platform), json::field("cwd", &R::cwd),
            json::field("reason", &R::reason), json::field("message", &R::message));
    }
    bool operator==(PreflightResult const&) const = default;
};

// The url is optional and becomes null without a value, while message is a plain text that is at
// least empty. Neither is tied to ok by the type.
struct GitPrResult {
    bool ok { false };
    std::optional<std::string> url;
    std::string message;
    static constexpr auto json_record()
    {
        return json::record("GitPrResult", json::Absent::Null, json::field("ok", &GitPrResult::ok),
            json::field("url", &GitPrResult::url), json::field("message", &GitPrResult::message));
    }
    bool operator==(GitPrResult const&) const = default;
};

// The smallest outcome: a flag and a text. The text is written on success too, as "" when nobody
// sets it.
struct ActionResult {
    bool ok { false };
    std::string message;
    static constexpr auto json_record()
    {
        return json::record("ActionResult", json::Absent::Null, json::field("ok", &ActionResult::ok),
            json::field("message", &ActionResult::message));
    }
    bool operator==(ActionResult const&) const = default;
};

// Here installed_path is a plain text, so a result without a path gives "". InstallStatus has an
// optional under the same key and gives null, so a reader of both has to handle the two forms.
struct InstallResult {
    bool ok { false };
    std::string command;
    std::string installed_path;
    std::string config_dir;
    bool on_path { false };
    std::string message;
    static constexpr auto json_record()
    {
        using R = InstallResult;
        return json::record("InstallResult", json::Absent::Null, json::field("ok", &R::ok),
            json::field("command", &R::command), json::field("installedPath", &R::installed_path),
            json::field("configDir", &R::config_dir), json::field("onPath", &R::on_path),
            json::field("message", &R::message));
    }
    bool operator==(InstallResult const&) const = default;
};

// The result as compact JSON text, without a final line break.
inline std::string serialize_install_result(InstallResult const& result) { return json::write_text(result); }

// Keeps available, installed and config_exists as separate flags, and the type allows any mix of
// them.
struct InstallStatus {
    std::string command;
    bool available { false };
    bool installed { false };
    // Null without a value; nothing here forces it to agree with installed.
    std::optional<std::string> installed_path;
    bool config_exists { false };
    static constexpr auto json_record()
    {
        using S = InstallStatus;
        return json::record("InstallStatus", json::Absent::Null, json::field("command", &S::command),
            json::field("available", &S::available), json::field("installed", &S::installed),
            json::field("installedPath", &S::installed_path), json::field("configExists", &S::config_exists));
    }
    bool operator==(InstallStatus const&) const = default;
};

// An empty map with a file_count of 0 is also what an unfilled result looks like, so readers go by
// ok to tell success from failure.
struct RepoMapResult {
    bool ok { false };
    std::string map;
    uint32_t file_count { 0 };
    std::string message;
    static constexpr auto json_record()
    {
        using R = RepoMapResult;
        return json::record("RepoMapResult", json::Absent::Null, json::field("ok", &R::ok), json::field("map", &R::map),
            json::field("fileCount", &R::file_count), json::field("message", &R::message));
    }
    bool operator==(RepoMapResult const&) const = default;
};

} // namespace zephrin::records
