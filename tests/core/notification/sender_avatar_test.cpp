/*
 * Checks how a sender's picture, given as text, ends up as a file in a cache folder or as an error
 * that says why not. The tests go through picture_for, which starts the lookup on a runtime of its
 * own and hands back the path or the error. Each test that stores pictures has its own temporary
 * folder, so no cached file passes from one test to another.
 */
#include "core/notification/sender_avatar.h"
#include "support/file_text.h"
#include "support/temp_dir.h"
#include "support/turned_runtime.h"

#include <fstream>
#include <gtest/gtest.h>

using namespace zephrin;
using namespace zephrin::notification;

namespace {

constexpr std::string_view PNG_BASE64
    = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGNgYGD4DwABBAEAX+XDSwAAAABJRU5ErkJggg==";

// The picture as the command gets it, on a runtime the test's thread turns.
ErrorOr<std::filesystem::path> picture_for(std::string const& image, std::filesystem::path const& folder)
{
    test_support::TurnedRuntime turned;
    return turned.wait<ErrorOr<std::filesystem::path>>(
        [&](Sequence sequence, std::function<void(ErrorOr<std::filesystem::path>)> done) {
            sender_picture(turned.runtime, sequence, image, folder, std::move(done));
        });
}

} // namespace

TEST(SenderAvatar, the_cache_name_is_the_keyless_siphash_1_3_of_the_text_in_hex)
{
    // The name comes from the text alone, so nothing is fetched here: 16 hex digits for the 64-bit
    // hash, then the extension passed in.
    EXPECT_EQ(avatar_file_name("https://example.com/a.png", "png"), "88859d8d34cc9f98.png");
}

TEST(SenderAvatar, a_data_url_picture_is_stored_under_its_cache_name_and_reused)
{
    test_support::TempDir folder;
    std::string image = "data:image/png;base64," + std::string(PNG_BASE64);
    // The test never creates "avatars", so storing the picture has to.
    auto stored = picture_for(image, folder.path / "avatars");
    ASSERT_TRUE(stored) << stored.error().message;
    EXPECT_EQ(stored->filename(), avatar_file_name(image, "png"));
    // A PNG file starts with a non-letter byte followed by "PNG", hence the offset of 1.
    EXPECT_EQ(test_support::read_file_text(*stored).substr(1, 3), "PNG");

    // Within a day the file is used as it is, without decoding the text again.
    std::ofstream(*stored, std::ios::trunc) << "kept";
    EXPECT_EQ(test_support::read_file_text(*picture_for(image, folder.path / "avatars")), "kept");

    // A stale one is replaced.
    std::filesystem::last_write_time(*stored, std::filesystem::file_time_type::clock::now() - std::chrono::hours(25));
    // The file still held "kept", so finding "PNG" shows that it was written anew.
    EXPECT_EQ(test_support::read_file_text(*picture_for(image, folder.path / "avatars")).substr(1, 3), "PNG");
}

TEST(SenderAvatar, pictures_that_cannot_be_used_say_why)
{
    test_support::TempDir folder;
    struct Case {
        std::string image;
        std::string_view error;
    };
    Case const cases[] = {
        { "http://example.com/a.png", "Sender image must use HTTPS" },
        { "data:image/png;base64", "Invalid sender image" },
        { "data:image/png,abc", "Invalid sender image" },
        { "data:image/svg+xml;base64,PHN2Zz4=", "Unsupported sender image" },
        { "data:image/png;charset=x;base64,PHN2Zz4=", "Unsupported sender image" },
        { "data:image/png;base64,", "Invalid sender image size" },
        { "data:image/png;base64," + std::string(AVATAR_MAX_DATA_URL_PAYLOAD + 1, 'A'), "Sender image too large" },
        { "data:image/png;base64," + std::string(2'796'204, 'A'), "Invalid sender image size" },
    };
    // The last case passes the limit on text length but fails on decoded size: 2,796,204 / 4 * 3 =
    // 2,097,153 bytes, one more than 2 MiB.
    for (auto const& [image, error] : cases) {
        auto result = picture_for(image, folder.path);
        ASSERT_FALSE(result) << image.substr(0, 40);
        EXPECT_EQ(result.error().message, error) << image.substr(0, 40);
    }
    // A refused picture leaves no file behind, not even a partial one.
    EXPECT_TRUE(std::filesystem::is_empty(folder.path));
}

TEST(SenderAvatar, a_picture_of_exactly_two_mebibytes_is_accepted)
{
    test_support::TempDir folder;
    // 2 MiB of zero bytes: 699,050 groups of four "A", then two bytes in the padded last group.
    std::string payload(2'796'200, 'A');
    // The text is as long as the one refused above, 2,796,204 characters, but its padding makes it
    // one byte shorter: 699,050 * 3 + 2 = 2,097,152.
    payload += "AAA=";
    auto stored = picture_for("data:image/gif;base64," + payload, folder.path);
    ASSERT_TRUE(stored) << stored.error().message;
    EXPECT_EQ(std::filesystem::file_size(*stored), AVATAR_MAX_BYTES);
}
