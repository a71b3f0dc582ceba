#pragma once

#include "base/error.h"
#include "base/json/json.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The command-line configuration folder that the terminal command, the assistant
// executable and the in-process host share, and the files the program writes there.
// Everything here blocks on the file system and keeps no state: each call reads the
// files again, and concurrent writers of one file are not serialised (the last write
// wins, never a torn file).
namespace zephrin::agent_host {

inline constexpr char const NO_HOME_TEXT[] = "Cannot resolve the home directory.";

// The user's profile folder.
[[nodiscard]] ErrorOr<std::filesystem::path> user_home_dir();

// ~/.veltrix/agent; not created.
[[nodiscard]] ErrorOr<std::filesystem::path> cli_config_dir();

// "ssh.json" in the configuration folder.
[[nodiscard]] ErrorOr<std::filesystem::path> ssh_config_path();

// The configuration folder, created with its missing parents, each new one private to
// the user (the folder holds the SSH server list and, from older installs, keys).
// Fails with "Cannot create the CLI config directory: <OS error>".
[[nodiscard]] ErrorOr<std::filesystem::path> ensure_cli_config_dir();

// The text form of every JSON file the program writes for the command-line programs:
// two spaces a level, one member or element a line, keys in byte order, no final
// line break.
std::string cli_json_text(Json const&);

// Writes a file of the configuration folder in that form, whole, private to the user.
// Fails with "Cannot write <file name>: <OS error>".
[[nodiscard]] ErrorOr<void> write_cli_json_file(std::filesystem::path const&, Json const&);

// The file's JSON object; an empty object when the file is missing, unreadable, too
// large to be a configuration file, not UTF-8, not JSON or not an object. Never fails.
Json read_json_file_or_empty(std::filesystem::path const&);

// Merges `patch` into `target`: between objects a null member removes the key and any
// other member merges into the member of that key; an object brought where the target
// holds none is copied whole, nulls included (unlike RFC 7386, which would drop them);
// anything else replaces the target.
void merge_json_patch(Json& target, Json const& patch);

// What a sign-in writes for the command-line programs: "models.json" with the single
// appliance provider (its key named only by an environment variable, never a
// credential), and the default model in "settings.json", other settings kept. Gives
// the configuration folder.
[[nodiscard]] ErrorOr<std::filesystem::path> write_cli_config(
    std::string_view box_address, std::optional<std::string> const& organization_id);

// The "models.json" document that write_cli_config writes.
Json cli_models_document(std::string_view box_address, std::optional<std::string> const& organization_id);

// The stored settings object; creates nothing.
[[nodiscard]] ErrorOr<Json> get_cli_settings();

// Merges the patch into the stored settings, writes them and gives what was written.
[[nodiscard]] ErrorOr<Json> set_cli_settings(Json const& patch);

// Makes sure "models.json" names the appliance provider's key only by its environment
// variable, so that no literal key stays on disk. Blocks on the file; every failure is
// ignored.
void scrub_models_json_api_key();

} // namespace zephrin::agent_host
