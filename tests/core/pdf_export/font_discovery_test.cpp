#include "core/pdf_export/pdf_font_discovery.h"

#include "base/async/runtime.h"
#include "base/log.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

#include <filesystem>
#include <fmt/format.h>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>

namespace zephrin::pdf_export {
namespace {

    using test_support::TempDir;

    constexpr char const* THAI_FONT = "/usr/share/fonts/truetype/noto/NotoSansThai-Regular.ttf";

    void make_fifo(std::filesystem::path const& path)
    {
        std::filesystem::create_directories(path.parent_path());
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
    }

    bool lists(FallbackFaces const& faces, std::filesystem::path const& file)
    {
        for (auto const& face : faces.faces(Regular)) {
            if (std::filesystem::path(face.file) == file)
                return true;
        }
        return false;
    }

    // Every place fontconfig would open holds a FIFO beside what it should read; the
    // discovery ends (a FIFO opened to read waits for a writer that never comes) and
    // lists the one real face.
    TEST(FontDiscovery, fifos_in_every_place_are_skipped_and_the_real_faces_listed)
    {
        if (!std::filesystem::is_regular_file(THAI_FONT))
            GTEST_SKIP() << "needs " << THAI_FONT << " (fonts-noto-core)";
        TempDir home;
        auto fonts = home.path / "fonts";
        std::filesystem::create_directories(fonts / "deeper");
        std::filesystem::copy_file(THAI_FONT, fonts / "deeper" / "Thai.ttf");
        make_fifo(fonts / "evil.ttf");
        make_fifo(fonts / "deeper" / "evil.otf");
        make_fifo(home.path / "fifo-folder");
        make_fifo(home.path / "fonts.conf");
        make_fifo(home.path / "conf.d" / "10-evil.conf");
        make_fifo(home.path / "cache" / "0123-le64.cache-8");
        make_fifo(home.path / "fifo-cache");

        FontPlaces places {
            .folders = { home.path / "fifo-folder", fonts },
            .configuration = { home.path / "fonts.conf", home.path / "conf.d" },
            .caches = { home.path / "cache", home.path / "fifo-cache" },
        };
        auto faces = FallbackFaces::discover(places);
        EXPECT_TRUE(lists(*faces, fonts / "deeper" / "Thai.ttf"));
        ASSERT_EQ(faces->faces(Regular).size(), 1u);
        EXPECT_TRUE(faces->has_character(Regular, 0, U'ก'));
        EXPECT_FALSE(faces->has_character(Regular, 0, U'中'));
    }

    // A folder with nothing but fonts goes to fontconfig whole, which writes its cache.
    TEST(FontDiscovery, a_clean_folder_is_listed_and_cached)
    {
        if (!std::filesystem::is_regular_file(THAI_FONT))
            GTEST_SKIP() << "needs " << THAI_FONT << " (fonts-noto-core)";
        TempDir home;
        std::filesystem::create_directories(home.path / "fonts");
        std::filesystem::copy_file(THAI_FONT, home.path / "fonts" / "Thai.ttf");
        FontPlaces places {
            .folders = { home.path / "fonts" }, .configuration = {}, .caches = { home.path / "cache" }
        };
        EXPECT_TRUE(lists(*FallbackFaces::discover(places), home.path / "fonts" / "Thai.ttf"));
        EXPECT_FALSE(std::filesystem::is_empty(home.path / "cache"));
    }

    // Links to a font and copies of it, in its folder and in others, are one face: each
    // would otherwise be read and held again, which for thousands of links to a large
    // collection is most of a gigabyte.
    TEST(FontDiscovery, links_and_copies_of_a_font_are_listed_once)
    {
        if (!std::filesystem::is_regular_file(THAI_FONT))
            GTEST_SKIP() << "needs " << THAI_FONT << " (fonts-noto-core)";
        TempDir home;
        auto fonts = home.path / "fonts";
        std::filesystem::create_directories(fonts / "links");
        std::filesystem::create_directories(home.path / "more");
        std::filesystem::copy_file(THAI_FONT, fonts / "Thai.ttf");
        for (int i = 0; i < 20; ++i) {
            std::filesystem::create_symlink(fonts / "Thai.ttf", fonts / "links" / fmt::format("link-{}.ttf", i));
            std::filesystem::create_hard_link(fonts / "Thai.ttf", fonts / fmt::format("hard-{}.ttf", i));
        }
        for (int i = 0; i < 3; ++i)
            std::filesystem::copy_file(THAI_FONT, home.path / "more" / fmt::format("copy-{}.ttf", i));
        FontPlaces places {
            .folders = { fonts, home.path / "more" }, .configuration = {}, .caches = { home.path / "cache" }
        };
        auto faces = FallbackFaces::discover(places);
        ASSERT_EQ(faces->faces(Regular).size(), 1u);
        EXPECT_TRUE(faces->has_character(Regular, 0, U'ก'));
    }

    // A discovery that never ends holds back no export for longer than the limit, nor
    // any after the first; once it ends, its faces serve the next.
    TEST(FontDiscovery, a_discovery_that_does_not_end_is_waited_for_only_until_the_limit)
    {
        Runtime runtime;
        ManualClock clock;
        auto listed = FallbackFaces::discover({});
        std::promise<void> release;
        auto released = release.get_future().share();
        bool let_go = false;
        FallbackDiscovery discovery([&] {
            released.wait();
            return listed;
        });
        auto sequence = runtime.make_sequence();
        // On every path out of the test the discovery is let go and the runtime stopped
        // before what its work touches goes.
        std::shared_ptr<void> stop_at_end(nullptr, [&](void*) {
            if (!std::exchange(let_go, true))
                release.set_value();
            runtime.shutdown();
        });
        // Whether the wait ended with the faces found, and the faces the export then takes.
        using Answer = std::pair<bool, std::shared_ptr<FallbackFaces const>>;
        auto ask = [&] {
            auto answer = std::make_shared<std::promise<Answer>>();
            auto future = answer->get_future();
            sequence.post([&, answer] {
                discovery.ready(runtime, clock, std::chrono::seconds(20))
                    .start(
                        [&, answer](bool ready) {
                            answer->set_value({ ready, discovery.faces() });
                        },
                        [answer](std::exception_ptr failure) { answer->set_exception(failure); });
            });
            test_support::settle(sequence);
            return future;
        };

        auto first = ask();
        test_support::advance_and_settle(clock, std::chrono::seconds(19), sequence);
        EXPECT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
        test_support::advance_and_settle(clock, std::chrono::seconds(1), sequence);
        ASSERT_EQ(first.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(first.get(), Answer(false, FallbackFaces::none()));

        auto second = ask();
        ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(second.get(), Answer(false, FallbackFaces::none()));

        let_go = true;
        release.set_value();
        // The listing ends on a pool thread of its own, which the test cannot settle.
        for (int tries = 0; tries < 1000 && discovery.faces() != listed; ++tries)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(discovery.faces(), listed);
        auto third = ask();
        ASSERT_EQ(third.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(third.get(), Answer(true, listed));
    }

    // The listing runs on a pool thread of its own: a listing that throws (its
    // allocations failing under a memory limit) ends the discovery with no faces and one
    // warning, not the process.
    TEST(FontDiscovery, a_listing_that_throws_ends_with_no_faces_and_a_warning)
    {
        Runtime runtime;
        ManualClock clock;
        std::mutex mutex;
        std::vector<std::string> warnings;
        log::set_forwarder([&](log::Level level, std::string_view, std::string_view message) {
            std::lock_guard lock(mutex);
            if (level == log::Level::Warn)
                warnings.emplace_back(message);
        });
        std::shared_ptr<void> stop_at_end(nullptr, [&](void*) {
            runtime.shutdown();
            log::set_forwarder(nullptr);
        });
        FallbackDiscovery discovery([]() -> std::shared_ptr<FallbackFaces const> { throw std::bad_alloc(); });
        auto sequence = runtime.make_sequence();
        auto answer = std::make_shared<std::promise<bool>>();
        auto future = answer->get_future();
        sequence.post([&, answer] {
            discovery.ready(runtime, clock, std::chrono::seconds(20))
                .start([answer](bool ready) { answer->set_value(ready); },
                    [answer](std::exception_ptr failure) { answer->set_exception(failure); });
        });
        ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_TRUE(future.get());
        EXPECT_EQ(discovery.faces(), FallbackFaces::none());
        std::lock_guard lock(mutex);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings[0].find("could not be listed"), std::string::npos) << warnings[0];
    }

} // namespace
} // namespace zephrin::pdf_export
