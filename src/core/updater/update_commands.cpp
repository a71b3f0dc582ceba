/*
 * Turns seven shell commands into tasks that check for, download and install updates, list past
 * versions and restart the app. The check, install and rollback commands share one shape: a plain
 * begin step runs the guards and builds an Updater, the coroutine awaits the network, and a plain
 * end step turns the outcome into JSON or an Error. For a channel, data goes from the settings
 * through manifest URLs into an UpdaterBuilder, then to a PendingUpdate whose download must
 * succeed before its install. A channel check files its pending update under the calling web view
 * and hands out a rid, which install_update_keeping_app later looks up under the same label.
 */
#include "core/updater/update_commands.h"

#include "base/json/json_record.h"
#include "base/json/strict_json.h"
#include "core/process_flags/process_flags.h"
#include "core/updater/restart_wait.h"
#include "core/updater/update_resources.h"
#include "core/updater/update_waits.h"
#include "core/webview_resources/webview_resources.h"
#include "records/desktop.h"
#include "shell/app.h"
#include "shell/arguments.h"
#include "shell/command_set.h"
#include "shell/invoke.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <fmt/format.h>

namespace zephrin::updater {

namespace {

    // Applies to each address on its own, because history_request builds a new request per URL:
    // three addresses that never answer hold the command for about 45 seconds.
    constexpr auto HISTORY_TIMEOUT = std::chrono::seconds(15);
    // 16,777,216 bytes; a body above this reaches read_history as an error, which gets its own
    // wording there.
    constexpr size_t MAX_HISTORY_SIZE = 16 * 1024 * 1024;

    // Gives a std::unexpected, so the same call can be returned from a function of any ErrorOr
    // type.
    std::unexpected<Error> failure(std::string text, ErrorKind kind = ErrorKind::Failed)
    {
        return make_error(std::move(text), kind);
    }

    // A percentage that is not clamped: 300 of 512 gives 58.59375, and more bytes than the total
    // gives over 100. An unknown total counts as 0.0, while a total of zero gives nullopt.
    std::optional<double> progress_of(uint64_t downloaded, std::optional<uint64_t> total)
    {
        if (!total)
            return 0.0;
        // Floating-point division does not trap on a zero total: 0 of 0 becomes NaN and 5 of 0
        // becomes infinity, and the test below turns both into nullopt.
        double progress = static_cast<double>(downloaded) / static_cast<double>(*total) * 100.0;
        if (!std::isfinite(progress))
            return std::nullopt;
        return progress;
    }

    // Uses the settings as they stand, with no channel and no comparator of its own; the channel
    // commands go through channel_builder instead. Absent settings are NotFound, and settings that
    // cannot be read return their own error.
    ErrorOr<Updater> default_updater(UpdateContext const& context)
    {
        if (!context.settings)
            return failure("the updater is not configured", ErrorKind::NotFound);
        auto settings = TRY(UpdaterSettings::from_json(*context.settings));
        return UpdaterBuilder(context.environment(), std::move(settings)).build();
    }

    // The builder of the channel commands, with the settings' key and the given URLs.
    ErrorOr<UpdaterBuilder> channel_builder(UpdateContext const& context, std::vector<std::string> urls)
    {
        // Both callers run channel_manifest_urls first, which already refuses absent settings, so
        // the null fallback only keeps this function complete by itself.
        auto settings = UpdaterSettings::from_json(context.settings.value_or(Json()));
        if (!settings)
            return make_error(settings.error().with_context("Failed to build updater: "));
        UpdaterBuilder builder(context.environment(), std::move(*settings));
        // The builder can refuse the URLs; the prefix tells that apart from settings that could
        // not be read, and either way the command ends before the network is used.
        if (auto refused = builder.endpoints(std::move(urls)); !refused)
            return make_error(refused.error().with_context("Failed to set endpoints: "));
        return builder;
    }

    // Has the two members that read_history requires or sets, so a page handles an empty history
    // like a fetched one.
    OrderedJson empty_history(std::string const& version)
    {
        OrderedJson history = OrderedJson::object();
        history["current_version"] = version;
        history["versions"] = OrderedJson::array();
        return history;
    }

    // The client's text for an error status.
    std::string status_error_text(int status)
    {
        // The split at 500 relies on the caller passing only 400 to 599: 404 reads as "client",
        // 503 as "server".
        return fmt::format("HTTP status {} error ({})", status < 500 ? "client" : "server", status_text(status));
    }

} // namespace

// Both flags are read anew on each call. When both conditions hold, the caller gets
// PermissionDenied and not Unsupported, since the first refusal returns.
ErrorOr<void> updater_guards()
{
    if (airgap_enabled().load())
        return failure("Updater disabled: air-gapped build (VITE_AIRGAPPED)", ErrorKind::PermissionDenied);
    if (!updater_registered().load())
        return failure("Updater unavailable in this session: restart the app", ErrorKind::Unsupported);
    return {};
}

// For 300 of 512 the payload is downloaded 300, total 512, progress 58.59375; without a total it
// is downloaded 300, total null, progress 0.0.
OrderedJson update_progress(uint64_t downloaded, std::optional<uint64_t> total)
{
    OrderedJson payload = OrderedJson::object();
    payload["downloaded"] = downloaded;
    // Both branches of the conditional need one type, hence the null wrapped in OrderedJson.
    payload["total"] = total ? OrderedJson(*total) : OrderedJson(nullptr);
    auto progress = progress_of(downloaded, total);
    payload["progress"] = progress ? OrderedJson(*progress) : OrderedJson(nullptr);
    return payload;
}

// Works out the ratio itself, because progress_of folds NaN and infinity into one nullopt and this
// text tells them apart. 0 of 0 ends in "(NaN%)", 5 of 0 in "(inf%)", and 300 bytes without a
// total read "downloaded 300 of None (0.0%)".
std::string progress_line(uint64_t downloaded, std::optional<uint64_t> total)
{
    std::string total_text = total ? fmt::format("Some({})", *total) : std::string("None");
    std::string percent;
    double progress = total ? static_cast<double>(downloaded) / static_cast<double>(*total) * 100.0 : 0.0;
    if (std::isnan(progress))
        percent = "NaN";
    else if (std::isinf(progress))
        percent = progress > 0 ? "inf" : "-inf";
    else
        percent = fmt::format("{:.1f}", progress);
    return fmt::format("downloaded {} of {} ({}%)", downloaded, total_text, percent);
}

ErrorOr<std::vector<std::string>> channel_manifest_urls(
    UpdateContext const& context, records::ReleaseChannel channel, std::string_view manifest)
{
    if (!context.settings)
        return failure("Updater is not configured", ErrorKind::NotFound);
    auto urls = TRY(channel_updater_endpoints(
        *context.settings, context.platform.target, context.platform.arch, context.current_version, channel, manifest));
    // A context without a clock counts as second 0, so the URLs can still be built.
    int64_t seconds = context.seconds_since_epoch ? context.seconds_since_epoch() : 0;
    add_manifest_fresh_query(urls, manifest, seconds);
    return urls;
}

namespace {

    // The steps of check_for_updates before and after the check itself.
    ErrorOr<Updater> begin_check(UpdateContext const& context)
    {
        // A refusal returns as it is, before anything is printed and without the "Updater not
        // available" wording below.
        TRY(updater_guards());
        auto updater = default_updater(context);
        // The old message is placed inside the new sentence, which is why this uses with_message
        // where other steps add a prefix with with_context.
        if (!updater)
            return make_error(updater.error().with_message(fmt::format(
                "Updater not available: {}. This is normal in development builds.", updater.error().message)));
        context.print("Checking for updates...");
        context.print(fmt::format("Current version: {}", context.current_version));
        context.print(fmt::format("System info: target={}, arch={}", context.platform.target, context.platform.arch));
        return updater;
    }

    // Three outcomes: a failed check is an error, an empty pointer is a successful answer with
    // only available=false, and a found update fills four members.
    ErrorOr<OrderedJson> end_check(
        UpdateContext const& context, ErrorOr<std::shared_ptr<PendingUpdate const>> const& checked)
    {
        if (!checked) {
            context.print(fmt::format("Update check error: {}", checked.error().message));
            // The detailed text goes only to the printed line; the caller gets the error with a
            // short prefix.
            context.print(fmt::format("Error details: {}", debug_text(checked.error())));
            return make_error(checked.error().with_context("Failed to check for updates: "));
        }
        OrderedJson answer = OrderedJson::object();
        auto const& update = *checked;
        // An empty pointer inside a successful result means that nothing is on offer, so it must
        // be tested separately from the error above.
        if (!update) {
            answer["available"] = false;
            return answer;
        }
        context.print(fmt::format("Update found: {}", update->version));
        context.print(
            fmt::format("Update details: current={}, available={}", context.current_version, update->version));
        context.print(fmt::format("Download URL: {}", update->download_url));
        answer["available"] = true;
        answer["version"] = update->version;
        // An absent body or date becomes an empty string, so a page that sees available=true finds
        // both members present.
        answer["body"] = update->body.value_or("");
        answer["date"] = update->date ? date_text(*update->date) : std::string();
        return answer;
    }

    // The steps of install_update: before the check, after it, and the download's
    // callbacks.
    ErrorOr<Updater> begin_install(UpdateContext const& context)
    {
        TRY(updater_guards());
        context.print("install_update: Starting update installation process");
        auto updater = default_updater(context);
        if (!updater) {
            context.print(fmt::format("install_update: Failed to get updater - {}", updater.error().message));
            return make_error(updater.error().with_context("Failed to get updater: "));
        }
        context.print("install_update: Checking for updates before install");
        return updater;
    }

    // Gives a pointer that is never empty, which install_update relies on when it dereferences it.
    // Unlike in end_check, having no update is an error here, because there is nothing to install.
    ErrorOr<std::shared_ptr<PendingUpdate const>> update_to_install(
        UpdateContext const& context, ErrorOr<std::shared_ptr<PendingUpdate const>> checked)
    {
        if (!checked) {
            context.print(fmt::format("install_update: Check for updates failed - {}", debug_text(checked.error())));
            return make_error(checked.error().with_context("Failed to check for updates: "));
        }
        auto const& update = *checked;
        if (!update) {
            context.print("install_update: No update available");
            return failure("No update available", ErrorKind::NotFound);
        }
        context.print(fmt::format("install_update: Update found - version {}", update->version));
        context.print(fmt::format("install_update: Download URL: {}", update->download_url));
        // Copies the shared pointer out of the by-value parameter, so the update outlives this
        // call.
        return update;
    }

    // An install also prints each step of its download; a rollback only tells the pages.
    enum class ProgressLines {
        Printed,
        Quiet,
    };

    // The running count sits behind a shared pointer because an atomic cannot be copied, and
    // copies of the callback have to add to the same count. Each call of this function starts a
    // new count at 0.
    ChunkCallback download_progress(UpdateContext const& context, ProgressLines lines)
    {
        auto downloaded = std::make_shared<std::atomic<uint64_t>>(0);
        // The context is captured by value: the callback runs during the download, after this
        // function has returned.
        return [context, downloaded, lines](uint64_t length, std::optional<uint64_t> total) {
            // fetch_add returns the value before the addition, so length is added once more:
            // chunks of 100 and 200 report 100, then 300.
            uint64_t so_far = downloaded->fetch_add(length) + length;
            context.emit("update-progress", update_progress(so_far, total));
            if (lines == ProgressLines::Printed)
                context.print(progress_line(so_far, total));
        };
    }

    FinishCallback install_finished(UpdateContext const& context)
    {
        return [context] {
            context.emit("update-download-finished", nullptr);
            context.print("download finished");
        };
    }

    // An install failure is printed in detail and returned with a prefix; success has no data to
    // give, so the value is JSON null.
    ErrorOr<OrderedJson> end_install(UpdateContext const& context, ErrorOr<void> const& installed)
    {
        if (!installed) {
            context.print(fmt::format("install_update: Download/install error - {}", debug_text(installed.error())));
            return make_error(installed.error().with_context("Failed to install update: "));
        }
        // With the install step that UpdateContext::for_app sets, a successful install ends the
        // process in install_and_end, so this line is reached only with a step that returns.
        context.print("install_update: Update installed successfully");
        return OrderedJson(nullptr);
    }

} // namespace

Task<ErrorOr<OrderedJson>> check_for_updates(UpdateContext context, Runtime& runtime)
{
    // The context is a by-value parameter and so lives in the coroutine frame; the reference
    // end_check receives after the wait stays valid even if the caller has long returned.
    auto updater = CO_TRY(begin_check(context));
    co_return end_check(context, co_await updater.check(runtime));
}

Task<ErrorOr<OrderedJson>> install_update(UpdateContext context, Runtime& runtime)
{
    // Runs its own check and takes nothing from an earlier check_for_updates, so it installs what
    // the manifest offers now, which may be newer than the version a page showed.
    auto updater = CO_TRY(begin_install(context));
    auto update = CO_TRY(update_to_install(context, co_await updater.check(runtime)));
    // The local update keeps the PendingUpdate alive in this frame until download and install have
    // both ended.
    co_return end_install(context,
        co_await update->download_and_install(
            runtime, download_progress(context, ProgressLines::Printed), install_finished(context)));
}

Task<ErrorOr<OrderedJson>> install_update_keeping_app(
    UpdateContext context, std::string webview, uint32_t rid, shell::Channel on_event, Runtime& runtime)
{
    // The only step here that can refuse before the lookup; no new check is made, as the update
    // was found by an earlier check_update_on_channel.
    CO_TRY(updater_guards());
    std::shared_ptr<PendingUpdateResource> entry;
    // Without a resource table the entry stays empty, so that case ends in the same invalid-id
    // error as a lookup that finds nothing.
    if (context.resources)
        entry = context.resources->get_as<PendingUpdateResource>(webview, rid);
    if (!entry)
        co_return failure(fmt::format("The resource id {} is invalid.", rid), ErrorKind::NotFound);
    // Nothing here takes the entry out of the table, so a failed download leaves it in place for
    // another try with the same rid.
    auto update = entry->update();

    // Both callbacks come from the one channel, which can be moved only once, so they are made
    // together before the download call.
    auto events = download_events(std::move(on_event));
    auto package = co_await update->download(runtime, std::move(events.progress), std::move(events.finished));
    if (!package)
        co_return make_error(package.error().with_context("Failed to download the update: "));
    // The package is not moved away, so this frame keeps it until the install returns.
    auto installed = co_await update->install(runtime, *package);
    if (!installed)
        co_return make_error(installed.error().with_context("Failed to install update: "));
    co_return OrderedJson(nullptr);
}

namespace {

    // The order matters: guards first, then the URLs of the channel, then a builder that uses
    // them. The comparator must be set before build, since the check applies it to the manifest it
    // fetches.
    ErrorOr<Updater> begin_channel_check(
        UpdateContext const& context, records::ReleaseChannel channel, std::optional<uint64_t> timeout_ms)
    {
        TRY(updater_guards());
        auto urls = TRY(channel_manifest_urls(context, channel, LATEST_MANIFEST));
        auto builder = TRY(channel_builder(context, std::move(urls)));
        // Captures the channel by value, because the comparator is called during the check, when
        // this function has already returned.
        builder.version_comparator([channel](SemVer const& current, ReleaseManifest const& release) {
            return channel_offers(channel, current, release.version);
        });
        // The channel's rule may offer a stable release older than a running pre-release;
        // the signed version is the offered one, so the rule judged what installs.
        builder.allow_older(true);
        // Without a timeoutMs the builder keeps its own setting; 5000 makes it five seconds.
        if (timeout_ms)
            builder.timeout(std::chrono::milliseconds(*timeout_ms));
        auto updater = builder.build();
        if (!updater)
            return make_error(updater.error().with_context("Failed to build updater: "));
        return updater;
    }

    // Having no update gives JSON null here, where end_check gives an object with available=false.
    // A found update is filed in the resource table, and its rid travels in the answer.
    ErrorOr<OrderedJson> end_channel_check(UpdateContext const& context, std::string const& webview,
        ErrorOr<std::shared_ptr<PendingUpdate const>> const& checked)
    {
        if (!checked) {
            // No manifest, or none for this machine: the channel has nothing for it.
            if (checked.error().kind == ErrorKind::NotFound)
                return failure("update-channel-unavailable", ErrorKind::NotFound);
            // Other errors pass through without a prefix, unlike in end_check.
            return std::unexpected(checked.error());
        }
        auto const& update = *checked;
        if (!update)
            return OrderedJson(nullptr);

        // The date is the manifest's own pub_date text, kept as written, where end_check formats a
        // parsed date. If raw_json is no object, or pub_date is missing or not a string, the date
        // keeps its default.
        records::UpdateInfo info;
        if (update->raw_json.is_object()) {
            if (auto date = update->raw_json.find("pub_date"); date != update->raw_json.end() && date->is_string())
                info.date = date->get<std::string>();
        }
        info.current_version = update->current_version;
        info.version = update->version;
        info.body = update->body;
        info.raw_json = update->raw_json;
        // Without the table there is no rid, and install_update_keeping_app could not find the
        // update, so this is an error and not an answer with a gap.
        if (!context.resources)
            return failure("the resource table is gone");
        // The entry shares ownership of the update, which therefore survives this call. The label
        // given here must be the one used for the later lookup. Each successful find adds an entry
        // and leaves earlier ones alone.
        info.rid = context.resources->add(webview, std::make_shared<PendingUpdateResource>(update));
        return json::to_ordered_value(info);
    }

} // namespace

Task<ErrorOr<OrderedJson>> check_update_on_channel(UpdateContext context, std::string webview,
    records::ReleaseChannel channel, std::optional<uint64_t> timeout_ms, Runtime& runtime)
{
    auto updater = CO_TRY(begin_channel_check(context, channel, timeout_ms));
    co_return end_channel_check(context, webview, co_await updater.check(runtime));
}

namespace {

    // One answer of a history address: the document, or why the next address is asked.
    ErrorOr<OrderedJson> read_history(
        UpdateContext const& context, records::ReleaseChannel channel, ErrorOr<http::Response> response)
    {
        std::string const& version = context.current_version;
        if (!response) {
            // Only the message is replaced, to name the size limit that history_request sets.
            if (http::is_body_too_large(response.error()))
                return make_error(
                    std::move(response).error().with_message("the version history is larger than the updater accepts"));
            return make_error(std::move(response).error());
        }
        // Must come before the general status test. A Nightly 404 counts as a success with no
        // versions, so the loop stops there; on another channel a 404 is an error and the next
        // address is asked.
        if (channel == records::ReleaseChannel::Nightly && response->status == 404)
            return empty_history(version);
        // A status outside 400 to 599 is not judged here; its body alone decides below.
        if (response->status >= 400 && response->status <= 599)
            return make_error(status_error_text(response->status));
        auto parsed = json::parse_text(response->body);
        if (!parsed)
            return make_error(std::move(parsed).error().with_context("error decoding response body: "));
        Json& history = *parsed;
        // The tests run from left to right, so the member is looked up only in an object that has
        // it. Valid JSON of another shape, such as an object with an error message, becomes a
        // Protocol error and sends the loop to the next address.
        if (history.is_object() && history.contains("versions") && history["versions"].is_array()) {
            // Sets the running version over whatever the document carried under that name.
            history["current_version"] = version;
            // Free-form members come out in name order.
            return OrderedJson(history);
        }
        return make_error("Invalid version history response", ErrorKind::Protocol);
    }

    // Bounds both the time and the size of one answer, so an address that hangs or sends too much
    // turns into an error and get_version_history can move on.
    http::Request history_request(std::string const& url)
    {
        http::Request request;
        request.url = url;
        request.timeout = HISTORY_TIMEOUT;
        request.connect_timeout = HISTORY_TIMEOUT;
        request.max_body = MAX_HISTORY_SIZE;
        return request;
    }

    // The steps of rollback_to_version around its check, download and install.
    ErrorOr<Updater> begin_rollback(
        UpdateContext const& context, std::string const& version, records::ReleaseChannel channel)
    {
        TRY(updater_guards());
        context.print(fmt::format("rollback_to_version: Starting rollback to version {}", version));
        // The version arrives as text from the page. rollback_manifest_path turns it into the path
        // of that version's manifest or refuses it, and a refusal ends the command before a URL is
        // formed.
        auto manifest = TRY(rollback_manifest_path(version));
        auto urls = TRY(channel_manifest_urls(context, channel, manifest));
        auto builder = TRY(channel_builder(context, std::move(urls)));
        // Any announced release may be installed again, older, equal or newer.
        builder.version_comparator([](SemVer const&, ReleaseManifest const&) { return true; });
        builder.allow_older(true);
        auto updater = builder.build();
        if (!updater)
            return make_error(updater.error().with_context("Failed to build updater: "));
        return updater;
    }

    // Like update_to_install, this never gives an empty pointer, so rollback_to_version may
    // dereference the result. Both failures name the requested version.
    ErrorOr<std::shared_ptr<PendingUpdate const>> rollback_target(
        UpdateContext const& context, std::string const& version, ErrorOr<std::shared_ptr<PendingUpdate const>> checked)
    {
        if (!checked) {
            context.print(fmt::format("rollback_to_version: Error checking version - {}", debug_text(checked.error())));
            return make_error(checked.error().with_context(fmt::format("Failed to fetch version {}: ", version)));
        }
        auto const& update = *checked;
        if (!update) {
            context.print(fmt::format("rollback_to_version: Version {} not found", version));
            return failure(fmt::format("Version {} is not available for rollback", version), ErrorKind::NotFound);
        }
        context.print(fmt::format("rollback_to_version: Found version {} for rollback", update->version));
        return update;
    }

    // Emits the same event as install_finished, so a page needs one handler for both; only the
    // printed line differs.
    FinishCallback rollback_finished(UpdateContext const& context)
    {
        return [context] {
            context.emit("update-download-finished", nullptr);
            context.print("rollback_to_version: Download finished");
        };
    }

    // Called after a failed download or after the install. The package is tested first, because in
    // the former case installed is only a default success that must not be taken for a finished
    // rollback.
    ErrorOr<OrderedJson> end_rollback(UpdateContext const& context, std::string const& version,
        ErrorOr<Package> const& package, ErrorOr<void> const& installed)
    {
        if (!package)
            return make_error(package.error().with_context(fmt::format("Failed to download version {}: ", version)));
        if (!installed)
            return make_error(installed.error().with_context(fmt::format("Failed to install version {}: ", version)));
        context.print(fmt::format("rollback_to_version: Successfully rolled back to {}", version));
        return OrderedJson(nullptr);
    }

} // namespace

Task<ErrorOr<OrderedJson>> get_version_history(UpdateContext context, records::ReleaseChannel channel, Runtime& runtime)
{
    // Answers with an empty list instead of an error. The registration flag is not consulted, so
    // the history also works in a session that started without the updater.
    if (airgap_enabled().load())
        co_return empty_history(context.current_version);
    auto urls = CO_TRY(channel_manifest_urls(context, channel, HISTORY_MANIFEST));
    // The addresses one after the other, each asked once the last has answered.
    Error last_failure;
    // The first usable answer ends the loop. Were the addresses asked at once, a later one could
    // win over an earlier one.
    for (auto const& url : urls) {
        auto answer = read_history(context, channel, co_await fetched(runtime, history_request(url)));
        if (answer)
            co_return std::move(*answer);
        // Each failure replaces the one before: if the first address times out and the second
        // answers 500, the caller hears of the 500.
        last_failure = std::move(answer).error();
    }
    co_return make_error(std::move(last_failure).with_context("Failed to fetch version history: "));
}

Task<ErrorOr<OrderedJson>> rollback_to_version(
    UpdateContext context, std::string version, records::ReleaseChannel channel, Runtime& runtime)
{
    auto updater = CO_TRY(begin_rollback(context, version, channel));
    auto update = CO_TRY(rollback_target(context, version, co_await updater.check(runtime)));
    // Download and install are separate calls here, so that end_rollback can word their failures
    // differently.
    auto package = co_await update->download(
        runtime, download_progress(context, ProgressLines::Quiet), rollback_finished(context));
    // The empty braces stand for an install that never ran; end_rollback returns the package error
    // before looking at them.
    if (!package)
        co_return end_rollback(context, version, package, {});
    // The package is passed without a move because end_rollback still reads it on the next line.
    auto installed = co_await update->install(runtime, *package);
    co_return end_rollback(context, version, package, installed);
}

namespace {

    // A null value means Stable, so a page can leave the channel out of its choice.
    records::ReleaseChannel channel_argument(shell::Arguments const& arguments, std::string_view key)
    {
        Json const& value = arguments.json(key);
        if (value.is_null())
            return records::ReleaseChannel::Stable;
        return MUST(json::read_value<records::ReleaseChannel>(value));
    }

    // The restart replaces this process, so the call is never answered; should the
    // restart not come, the wait ends with null.
    Task<shell::CommandResult> restart_app(shell::App& app)
    {
        // The wait is registered before the restart is requested; in the other order, a restart
        // that ended at once could find no one to tell. The bool only completes the wait, and its
        // value is ignored.
        co_await completion_of<bool>([&app](std::function<void(bool)> done) {
            restart_waits(app).add([done = std::move(done)] { done(true); });
            app.request_restart();
        });
        co_return OrderedJson();
    }

} // namespace

void bind_update_commands(shell::CommandSet& dispatcher)
{
    // Each waits on the network without a thread: the answer comes from the step's end.
    MUST(dispatcher.bind("check_for_updates", [](shell::Arguments& arguments) -> Task<shell::CommandResult> {
        // for_app runs on each call, so settings replaced through the updater_settings control
        // apply from the next command on.
        return check_for_updates(UpdateContext::for_app(arguments.app()), arguments.app().runtime());
    }));
    MUST(dispatcher.bind("install_update", [](shell::Arguments& arguments) -> Task<shell::CommandResult> {
        return install_update(UpdateContext::for_app(arguments.app()), arguments.app().runtime());
    }));
    MUST(dispatcher.bind("install_update_keeping_app", [](shell::Arguments& arguments) -> Task<shell::CommandResult> {
        // The label comes from the caller and not from an argument: a page supplies only a rid,
        // and the lookup stays within its own web view.
        return install_update_keeping_app(UpdateContext::for_app(arguments.app()), arguments.caller().label,
            static_cast<uint32_t>(arguments.unsigned_integer("rid")), arguments.channel("onEvent"),
            arguments.app().runtime());
    }));
    MUST(dispatcher.bind("check_update_on_channel", [](shell::Arguments& arguments) -> Task<shell::CommandResult> {
        // Passes the same kind of label as install_update_keeping_app, which is what lets the rid
        // of this answer be found again.
        return check_update_on_channel(UpdateContext::for_app(arguments.app()), arguments.caller().label,
            channel_argument(arguments, "channel"), arguments.optional_unsigned_integer("timeoutMs"),
            arguments.app().runtime());
    }));
    MUST(dispatcher.bind("get_version_history", [](shell::Arguments& arguments) -> Task<shell::CommandResult> {
        return get_version_history(
            UpdateContext::for_app(arguments.app()), channel_argument(arguments, "channel"), arguments.app().runtime());
    }));
    MUST(dispatcher.bind("rollback_to_version", [](shell::Arguments& arguments) -> Task<shell::CommandResult> {
        // The lambda is no coroutine itself: it reads the arguments into by-value parameters
        // before the command starts, so the running task does not refer back to them.
        return rollback_to_version(UpdateContext::for_app(arguments.app()), arguments.text("version"),
            channel_argument(arguments, "channel"), arguments.app().runtime());
    }));
    // Needs no UpdateContext, since a restart uses neither the settings nor the network.
    MUST(dispatcher.bind("restart_app",
        [](shell::Arguments& arguments) -> Task<shell::CommandResult> { return restart_app(arguments.app()); }));
}

} // namespace zephrin::updater
