/*
 * Runs the updater's commands without a server to answer them and compares their error texts,
 * printed lines and returned JSON word for word. SetUp puts the process-wide flags and an
 * UpdateContext in a usable state, with callbacks that record into the fixture. Each fixture test
 * then changes what it is about, such as a flag, the settings or a resource id, and turns the
 * command to its end on its own thread. TearDown clears the flags, because they outlive the test.
 * The progress test needs none of this and calls two formatting functions directly.
 */
#include "core/updater/update_commands.h"

#include "core/process_flags/process_flags.h"
#include "core/updater/update_resources.h"
#include "core/webview_resources/webview_resources.h"
#include "shell/invoke.h"
#include "support/turned_runtime.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace zephrin::updater {
namespace {

    // The coroutine keeps a reference to the counter, so the counter must outlive the task; here
    // it is a member of the fixture.
    Task<ErrorOr<void>> counted_install(int& installs)
    {
        ++installs;
        co_return ErrorOr<void> {};
    }

    // A resource of another kind, so that an id can be present in the table and still not name a
    // pending update.
    class WrongResource final : public webview_resources::Resource {
    public:
        std::string_view name() const override { return "plugin-fs:file"; }
    };

    // Commands without a network: what they refuse and what they write before that.
    class UpdateCommands : public testing::Test {
    protected:
        void SetUp() override
        {
            airgap_enabled().store(false);
            updater_registered().store(true);
            context.settings = Json { { "endpoints", Json::array({ "http://127.0.0.1:9/u/latest.json" }) },
                { "pubkey", "RWS3zcnFjStBQ8dP9tVYWq8bb8AQUEXHh3yaKpxdk6d4W/sF1hIq6m7O" } };
            context.current_version = "2.4.0";
            context.platform = UpdatePlatform { "linux", "x86_64", std::nullopt };
            context.install_step = [this](Runtime&, Package, InstallOffer) { return counted_install(installs); };
            context.print = [this](std::string_view line) { lines.emplace_back(line); };
            context.emit = [this](std::string const& event, OrderedJson payload) {
                events.emplace_back(event, std::move(payload));
            };
            context.resources = std::make_shared<webview_resources::WebviewResources>();
            context.seconds_since_epoch = [] { return int64_t(1735689630); };
        }
        void TearDown() override
        {
            airgap_enabled().store(false);
            updater_registered().store(false);
        }

        // A command's step, run to its end on the test's runtime.
        ErrorOr<OrderedJson> run(Task<ErrorOr<OrderedJson>> command) { return turned.run(std::move(command)); }

        std::string error_of(Task<ErrorOr<OrderedJson>> command)
        {
            auto result = run(std::move(command));
            EXPECT_FALSE(result) << (result ? result->dump() : "");
            // A command that succeeds unexpectedly is reported with its value and gives an empty
            // text, which then fails the caller's comparison as well.
            return result ? std::string() : result.error().message;
        }

        // Must stay above runtime, which is bound to a member of this object.
        test_support::TurnedRuntime turned;
        Runtime& runtime = turned.runtime;
        UpdateContext context;
        std::vector<std::string> lines;
        std::vector<std::pair<std::string, OrderedJson>> events;
        int installs = 0;
    };

    TEST_F(UpdateCommands, air_gap_mode_refuses_every_update_command_before_anything_is_written)
    {
        airgap_enabled().store(true);
        // With the settings gone too, the expected text shows that air gap is tested first;
        // otherwise the commands would answer that the updater is not configured.
        context.settings.reset();
        shell::Channel channel;
        constexpr std::string_view AIRGAP = "Updater disabled: air-gapped build (VITE_AIRGAPPED)";
        EXPECT_EQ(error_of(check_for_updates(context, runtime)), AIRGAP);
        EXPECT_EQ(error_of(install_update(context, runtime)), AIRGAP);
        EXPECT_EQ(error_of(install_update_keeping_app(context, "main", 7, channel, runtime)), AIRGAP);
        EXPECT_EQ(
            error_of(check_update_on_channel(context, "main", records::ReleaseChannel::Stable, std::nullopt, runtime)),
            AIRGAP);
        EXPECT_EQ(error_of(rollback_to_version(context, "2.3.1", records::ReleaseChannel::Stable, runtime)), AIRGAP);
        // install_update and rollback_to_version print a starting line when they get past this
        // refusal, so an empty list shows that they stopped before it.
        EXPECT_TRUE(lines.empty());
        EXPECT_TRUE(events.empty());
    }

    TEST_F(UpdateCommands, an_updater_left_out_at_start_up_is_unavailable_whatever_air_gap_says_now)
    {
        // SetUp left air gap off, so this flag alone causes the refusal.
        updater_registered().store(false);
        shell::Channel channel;
        constexpr std::string_view UNAVAILABLE = "Updater unavailable in this session: restart the app";
        EXPECT_EQ(error_of(check_for_updates(context, runtime)), UNAVAILABLE);
        EXPECT_EQ(error_of(install_update(context, runtime)), UNAVAILABLE);
        EXPECT_EQ(error_of(install_update_keeping_app(context, "main", 7, channel, runtime)), UNAVAILABLE);
        EXPECT_EQ(error_of(check_update_on_channel(context, "main", records::ReleaseChannel::Nightly, 10, runtime)),
            UNAVAILABLE);
        EXPECT_EQ(
            error_of(rollback_to_version(context, "2.3.1", records::ReleaseChannel::Stable, runtime)), UNAVAILABLE);
        EXPECT_TRUE(lines.empty());
    }

    TEST_F(UpdateCommands, the_version_history_in_air_gap_mode_is_empty_without_settings_or_network)
    {
        airgap_enabled().store(true);
        context.settings.reset();
        // Unlike the other commands, the history treats air gap as an ordinary answer: the current
        // version and an empty list, not an error.
        auto history = MUST(run(get_version_history(context, records::ReleaseChannel::Nightly, runtime)));
        EXPECT_EQ(history.dump(), R"({"current_version":"2.4.0","versions":[]})");
    }

    TEST_F(UpdateCommands, a_history_no_address_gave_fails_with_the_kind_of_the_last_failure)
    {
        // The settings' endpoint is a closed loopback port.
        auto history = run(get_version_history(context, records::ReleaseChannel::Stable, runtime));
        ASSERT_FALSE(history);
        EXPECT_TRUE(history.error().message.starts_with("Failed to fetch version history: "))
            << history.error().message;
        // The message gains a prefix on its way up, but the kind and the system's error number of
        // the failed connection are kept beside it.
        EXPECT_EQ(history.error().kind, ErrorKind::Connect) << history.error().message;
        EXPECT_EQ(history.error().os_error, ECONNREFUSED);
    }

    TEST_F(UpdateCommands, a_resource_id_that_names_no_pending_update_is_invalid)
    {
        shell::Channel channel;
        // An id can be wrong in three ways here: nothing is stored under it, it names another kind
        // of resource, or it belongs to another web view. All three give the same text, so the
        // caller cannot tell which it was.
        EXPECT_EQ(error_of(install_update_keeping_app(context, "main", 7, channel, runtime)),
            "The resource id 7 is invalid.");
        uint32_t other = context.resources->add("main", std::make_shared<WrongResource>());
        EXPECT_EQ(error_of(install_update_keeping_app(context, "main", other, channel, runtime)),
            fmt::format("The resource id {} is invalid.", other));
        // Another web view's update is not this one's.
        uint32_t elsewhere = context.resources->add(
            "widget", std::make_shared<PendingUpdateResource>(std::make_shared<PendingUpdate>()));
        EXPECT_EQ(error_of(install_update_keeping_app(context, "main", elsewhere, channel, runtime)),
            fmt::format("The resource id {} is invalid.", elsewhere));
    }

    TEST_F(UpdateCommands, an_invalid_rollback_version_is_refused_after_the_starting_line)
    {
        EXPECT_EQ(error_of(rollback_to_version(context, "../2.3.1", records::ReleaseChannel::Stable, runtime)),
            "Invalid rollback version");
        // The starting line is printed before the version is validated, so it carries the refused
        // text unchanged.
        EXPECT_EQ(lines, std::vector<std::string> { "rollback_to_version: Starting rollback to version ../2.3.1" });
    }

    TEST_F(UpdateCommands, missing_settings_give_each_command_its_own_text)
    {
        context.settings.reset();
        EXPECT_EQ(error_of(check_for_updates(context, runtime)),
            "Updater not available: the updater is not configured. This is normal in development builds.");
        EXPECT_EQ(
            error_of(check_update_on_channel(context, "main", records::ReleaseChannel::Stable, std::nullopt, runtime)),
            "Updater is not configured");
        EXPECT_EQ(error_of(get_version_history(context, records::ReleaseChannel::Stable, runtime)),
            "Updater is not configured");
        EXPECT_EQ(error_of(install_update(context, runtime)), "Failed to get updater: the updater is not configured");
        // The lines gather over the whole test, so these two also show that the three commands run
        // before install_update printed nothing.
        EXPECT_EQ(lines,
            (std::vector<std::string> { "install_update: Starting update installation process",
                "install_update: Failed to get updater - the updater is not configured" }));
    }

    TEST_F(UpdateCommands, channel_manifest_urls_come_from_the_settings_with_the_fresh_query)
    {
        // The fresh value is the fixture's time in whole minutes: 1735689630 / 60 = 28928160.5,
        // cut to 28928160, so the address changes once a minute. The channel's name becomes the
        // first part of the path and the asked file replaces the last one: /u/latest.json turns
        // into /nightly/u/versions.json.
        auto urls = MUST(channel_manifest_urls(context, records::ReleaseChannel::Nightly, "versions.json"));
        EXPECT_EQ(urls, std::vector<std::string> { "http://127.0.0.1:9/nightly/u/versions.json?fresh=28928160" });
    }

    TEST(UpdateProgress, payloads_and_console_lines_follow_the_download)
    {
        // The progress is downloaded / total * 100. For 300 of 512 that is 58.59375, which the
        // payload keeps in full and the line rounds to 58.6. It is not capped, so 600 of 512 gives
        // 117.1875. An unknown total counts as 0.0. A total of zero gives NaN for 0 / 0 and
        // infinity for 5 / 0; JSON has no such numbers, so the payload says null while the line
        // prints them.
        struct Case {
            uint64_t downloaded;
            std::optional<uint64_t> total;
            std::string_view payload;
            std::string_view line;
        } cases[] = {
            { 300, 512, R"({"downloaded":300,"total":512,"progress":58.59375})",
                "downloaded 300 of Some(512) (58.6%)" },
            { 512, 512, R"({"downloaded":512,"total":512,"progress":100.0})", "downloaded 512 of Some(512) (100.0%)" },
            { 600, 512, R"({"downloaded":600,"total":512,"progress":117.1875})",
                "downloaded 600 of Some(512) (117.2%)" },
            { 10, std::nullopt, R"({"downloaded":10,"total":null,"progress":0.0})", "downloaded 10 of None (0.0%)" },
            { 0, 0, R"({"downloaded":0,"total":0,"progress":null})", "downloaded 0 of Some(0) (NaN%)" },
            { 5, 0, R"({"downloaded":5,"total":0,"progress":null})", "downloaded 5 of Some(0) (inf%)" },
        };
        for (auto const& test : cases) {
            SCOPED_TRACE(test.line);
            EXPECT_EQ(update_progress(test.downloaded, test.total).dump(), test.payload);
            EXPECT_EQ(progress_line(test.downloaded, test.total), test.line);
        }
    }

} // namespace
} // namespace zephrin::updater
