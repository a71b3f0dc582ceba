/*
 * Writes real files into a temporary folder and asks serve_asset_file for them by URL, checking
 * the status, body and headers that come back. Each test starts with a Fixture whose scope grants
 * nothing, so a file has to be written, granted with allow_file and then requested, in that order,
 * before a 200 or 206 can be expected. The address helper turns a path into the URL form under
 * test. Refusals are checked as closely as successes: 403 for what the scope does not grant, 404
 * for a granted file that is gone, 413 and 416 for sizes and ranges.
 */
#include "shell/asset_protocol.h"

#include "../support/temp_dir.h"

#include <cctype>
#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace zephrin;
using namespace zephrin::shell;
using test_support::TempDir;

namespace {

std::string address(std::filesystem::path const& path)
{
    // Each byte outside the unreserved set escaped, "/" kept, as a page writes it.
    std::string url = "asset://localhost";
    // The bytes are read as unsigned char because std::isalnum is undefined for negative values,
    // which a plain char can hold for UTF-8 bytes. "take one.wav" becomes "take%20one.wav".
    for (unsigned char c : path.string()) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_')
            url += static_cast<char>(c);
        else
            url += fmt::format("%{:02X}", c);
    }
    return url;
}

// The folder and the scope are independent: writing a file grants nothing, so a test can hold
// granted and ungranted files side by side.
struct Fixture {
    TempDir folder { "asset-protocol" };
    AssetScope scope;

    std::filesystem::path write(std::string const& name, std::string const& content)
    {
        auto path = folder.path / name;
        // The unnamed stream is destroyed at the end of this statement, so the content is flushed
        // and closed before the path is returned and served.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
};

std::string header(AssetResponse const& response, std::string const& name)
{
    // A missing header reads as an empty string, so comparing with "" also checks that a header is
    // absent.
    return std::string(response.header(name).value_or(""));
}

} // namespace

TEST(AssetProtocol, an_empty_scope_refuses_an_existing_file_with_403_and_no_body)
{
    Fixture fixture;
    auto file = fixture.write("take.wav", "RIFF....");
    auto response = serve_asset_file(fixture.scope, address(file), std::nullopt);
    EXPECT_EQ(response.status, 403);
    EXPECT_TRUE(response.body.empty());
    EXPECT_TRUE(response.headers.empty());
}

TEST(AssetProtocol, a_granted_file_is_served_whole_with_its_type_in_either_address_form)
{
    Fixture fixture;
    auto file = fixture.write("take one.wav", "RIFF0123456789");
    auto other = fixture.write("other.wav", "not granted");
    ASSERT_TRUE(fixture.scope.allow_file(file));

    // Here even the slashes of the path are escaped, so the leading one arrives as %2F after the
    // literal slash that ends the host.
    std::string encoded_whole = "http://asset.localhost/";
    for (unsigned char c : file.string())
        encoded_whole += fmt::format("%{:02X}", c);
    for (std::string url : { address(file), "http://asset.localhost" + address(file).substr(17), encoded_whole,
             address(file) + "?t=3#x", "ASSET://LOCALHOST" + address(file).substr(17) }) {
        SCOPED_TRACE(url);
        auto response = serve_asset_file(fixture.scope, url, std::nullopt);
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body, "RIFF0123456789");
        EXPECT_EQ(header(response, "Content-Type"), "audio/wav");
        EXPECT_EQ(header(response, "Accept-Ranges"), "bytes");
        // "RIFF" and ten digits make 14 bytes.
        EXPECT_EQ(header(response, "Content-Length"), "14");
    }
    // One file, not its folder.
    EXPECT_EQ(serve_asset_file(fixture.scope, address(other), std::nullopt).status, 403);
    EXPECT_EQ(serve_asset_file(fixture.scope, address(fixture.folder.path), std::nullopt).status, 403);
}

TEST(AssetProtocol, byte_ranges_answer_206_with_the_exact_bytes_or_416_past_the_end)
{
    Fixture fixture;
    auto file = fixture.write("take.webm", "0123456789");
    ASSERT_TRUE(fixture.scope.allow_file(file));
    struct Case {
        std::string range;
        int status;
        std::string body;
        std::string content_range;
    };
    // The file has 10 bytes, so the last valid position is 9. A suffix range counts from the end:
    // -3 starts at 10 - 3 = 7, and -30 is cut to start at 0. An end past the file is cut to 9, as
    // with 8-100, but a start at 10 has no byte to give and yields 416.
    for (auto const& [range, status, body, content_range] : std::vector<Case> {
             { "bytes=0-3", 206, "0123", "bytes 0-3/10" },
             { "bytes=4-", 206, "456789", "bytes 4-9/10" },
             { "bytes=-3", 206, "789", "bytes 7-9/10" },
             { "bytes=-30", 206, "0123456789", "bytes 0-9/10" },
             { "bytes=8-100", 206, "89", "bytes 8-9/10" },
             { " Bytes=9-9 ", 206, "9", "bytes 9-9/10" },
             { "bytes=10-", 416, "", "bytes */10" },
             { "bytes=-0", 416, "", "bytes */10" },
             // Shapes this server does not take: the whole file, as HTTP allows.
             { "bytes=0-1,4-5", 200, "0123456789", "" },
             { "items=0-3", 200, "0123456789", "" },
             { "bytes=5-2", 200, "0123456789", "" },
             { "bytes=x-", 200, "0123456789", "" },
         }) {
        SCOPED_TRACE(range);
        auto response = serve_asset_file(fixture.scope, address(file), range);
        EXPECT_EQ(response.status, status);
        EXPECT_EQ(response.body, body);
        // The rows answered with 200 expect "" here, meaning that a whole file carries no
        // Content-Range.
        EXPECT_EQ(header(response, "Content-Range"), content_range);
    }
}

TEST(AssetProtocol, a_long_range_is_answered_in_part_and_a_whole_large_file_is_refused)
{
    Fixture fixture;
    auto file = fixture.folder.path / "long.mp4";
    {
        // Sparse: the size without the disk.
        std::ofstream(file).close();
        // One byte over the limit is the smallest size that has to be refused as a whole. The
        // stream above creates the file first because resize_file needs an existing one.
        std::filesystem::resize_file(file, MAX_ASSET_BODY + 1);
    }
    ASSERT_TRUE(fixture.scope.allow_file(file));
    auto part = serve_asset_file(fixture.scope, address(file), "bytes=0-");
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body.size(), MAX_ASSET_RANGE);
    // Both ends of a Content-Range are inclusive, so MAX_ASSET_RANGE bytes from 0 end at
    // MAX_ASSET_RANGE - 1. The total after the slash is still the full file size, which lets the
    // caller ask for the rest.
    EXPECT_EQ(header(part, "Content-Range"), fmt::format("bytes 0-{}/{}", MAX_ASSET_RANGE - 1, MAX_ASSET_BODY + 1));
    EXPECT_EQ(serve_asset_file(fixture.scope, address(file), std::nullopt).status, 413);
}

TEST(AssetProtocol, paths_are_judged_after_their_links_resolve)
{
    Fixture fixture;
    auto granted = fixture.write("granted.wav", "granted");
    auto secret = fixture.write("secret.txt", "secret");
    ASSERT_TRUE(fixture.scope.allow_file(granted));

    // A link to the granted file reaches it: the file is what is granted, not a name.
    std::filesystem::create_symlink(granted, fixture.folder.path / "alias.wav");
    EXPECT_EQ(serve_asset_file(fixture.scope, address(fixture.folder.path / "alias.wav"), std::nullopt).status, 200);
    // Dot segments through the granted name lead elsewhere.
    auto dotted = address(fixture.folder.path) + "/granted.wav/../secret.txt";
    EXPECT_EQ(serve_asset_file(fixture.scope, dotted, std::nullopt).status, 403);

    // The granted file replaced by a link to another file: that file is not granted.
    std::filesystem::remove(granted);
    // The name has to be removed first, since create_symlink fails on an existing one. The address
    // is the same one that was granted, but it now resolves to secret.txt, which the scope does
    // not hold.
    std::filesystem::create_symlink(secret, granted);
    auto response = serve_asset_file(fixture.scope, address(granted), std::nullopt);
    EXPECT_EQ(response.status, 403);
    EXPECT_TRUE(response.body.empty());
}

TEST(AssetProtocol, missing_files_are_404_only_inside_the_scope)
{
    Fixture fixture;
    auto granted = fixture.write("gone.wav", "x");
    ASSERT_TRUE(fixture.scope.allow_file(granted));
    // The grant outlives the file, so the request passes the scope and only then finds nothing to
    // open.
    std::filesystem::remove(granted);
    EXPECT_EQ(serve_asset_file(fixture.scope, address(granted), std::nullopt).status, 404);
    // Nothing tells whether a file outside the scope exists.
    EXPECT_EQ(serve_asset_file(fixture.scope, address(fixture.folder.path / "never.wav"), std::nullopt).status, 403);
}

TEST(AssetProtocol, a_nul_a_relative_path_a_fifo_and_foreign_addresses_are_refused)
{
    Fixture fixture;
    auto file = fixture.write("take.wav", "x");
    ASSERT_TRUE(fixture.scope.allow_file(file));
    auto fifo = fixture.folder.path / "pipe.wav";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Granting the pipe and the folder succeeds, so the 403 expected for them below has to come
    // from serving, which takes only regular files. Opening a pipe for reading would otherwise
    // block until a writer appears.
    ASSERT_TRUE(fixture.scope.allow_file(fifo));
    ASSERT_TRUE(fixture.scope.allow_file(fixture.folder.path));

    // Decoded, the first address holds a NUL after "take.wav"; a C file call would stop there and
    // open the granted file. The second has no slash after "localhost", so no absolute path
    // follows the prefix.
    for (std::string url : { address(file) + "%00.txt", std::string("asset://localhost") + "relative/take.wav",
             address(fifo), address(fixture.folder.path) }) {
        SCOPED_TRACE(url);
        auto response = serve_asset_file(fixture.scope, url, std::nullopt);
        EXPECT_EQ(response.status, 403);
        EXPECT_TRUE(response.body.empty());
    }
    // Each of these carries the path of a granted file, so only the scheme or host can be the
    // reason for refusal. The second one begins with an accepted host and runs on, which a bare
    // prefix comparison would let through.
    for (std::string url : { "asset://elsewhere" + file.string(), "http://asset.localhost.example" + file.string(),
             "https://asset.localhost" + file.string(), "file://" + file.string() }) {
        SCOPED_TRACE(url);
        EXPECT_FALSE(asset_url_path(url));
        EXPECT_EQ(serve_asset_file(fixture.scope, url, std::nullopt).status, 403);
    }

    EXPECT_FALSE(fixture.scope.allow_file("relative/take.wav"));
    // The length of 8 is given because a string built from the literal alone would end at the NUL
    // and become "/tmp/a".
    EXPECT_FALSE(fixture.scope.allow_file(std::string("/tmp/a\0b", 8)));
}
