#pragma once

#include "base/async/runtime.h"
#include "base/async/task.h"
#include "base/error.h"
#include "base/json/json.h"
#include "core/updater/channel.h"
#include "core/updater/update_context.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zephrin::shell {
class Channel;
class CommandSet;
}

// The update commands of the interface: checking and installing updates, release
// channels, the version history and rollback. Each body is a step (base/async/task.h) over an
// UpdateContext that awaits the network on the runtime, holding no thread meanwhile (the
// signature check and the install step's file work go to the blocking pool); it gives
// the command's value or its error text, and writes its progress lines to standard
// output through the context. None keeps state between calls; a check on a channel
// leaves its pending update in the calling web view's resource table.
//
// Every command but restart_app and get_version_history first refuses while air-gap
// mode is on, then while the updater was left out at start-up.
namespace zephrin::updater {

// The two refusals above, in that order.
[[nodiscard]] ErrorOr<void> updater_guards();

// UpdateProgress {downloaded, total, progress}: progress is downloaded / total × 100,
// 0.0 without a total, null when not a finite number.
OrderedJson update_progress(uint64_t downloaded, std::optional<uint64_t> total);
// "downloaded 300 of Some(512) (58.6%)".
std::string progress_line(uint64_t downloaded, std::optional<uint64_t> total);

// The manifest URLs of a channel from the settings' endpoint templates, with the fresh
// query for "latest.json" and "versions.json".
[[nodiscard]] ErrorOr<std::vector<std::string>> channel_manifest_urls(
    UpdateContext const&, records::ReleaseChannel, std::string_view manifest);

// `check_for_updates`: UpdateAvailability {available, version?, body?, date?}.
Task<ErrorOr<OrderedJson>> check_for_updates(UpdateContext, Runtime&);
// `install_update`: null, reached only when the install step returns.
Task<ErrorOr<OrderedJson>> install_update(UpdateContext, Runtime&);
// `install_update_keeping_app` {rid, onEvent}: the pending update of the calling web view.
Task<ErrorOr<OrderedJson>> install_update_keeping_app(
    UpdateContext, std::string webview, uint32_t rid, shell::Channel on_event, Runtime&);
// `check_update_on_channel` {channel, timeoutMs?}: UpdateInfo or null.
Task<ErrorOr<OrderedJson>> check_update_on_channel(
    UpdateContext, std::string webview, records::ReleaseChannel, std::optional<uint64_t> timeout_ms, Runtime&);
// `get_version_history` {channel?}: the history document, members in name order.
Task<ErrorOr<OrderedJson>> get_version_history(UpdateContext, records::ReleaseChannel, Runtime&);
// `rollback_to_version` {version, channel?}: null, reached only when the install step returns.
Task<ErrorOr<OrderedJson>> rollback_to_version(UpdateContext, std::string version, records::ReleaseChannel, Runtime&);

// Binds the seven commands; `restart_app` asks the shell for a restart and never answers.
void bind_update_commands(shell::CommandSet&);

} // namespace zephrin::updater
