/*
 * Checks what serve_asset answers for a request path, using a table built from a fixture folder
 * and, in the last two tests, the table embedded in the program. SetUp writes the files, builds
 * the image and loads the table; serve then passes a path on with a fixed policy and exemption
 * list. The tests compare the status, body, media type and script-src part of the policy. Expected
 * policies are put together from the table's own hash lists, so these tests cover how hashes are
 * placed in the policy, not how they are computed.
 */
#include "asset_image_builder.h"
#include "base/assets/asset_server.h"
#include "base/assets/asset_table.h"
#include "fixture_folder.h"
#include "support/content_policy.h"

#include <cstring>
#include <gtest/gtest.h>

using namespace zephrin;
using namespace zephrin::asset_gen;
using zephrin::test::FixtureFolder;

namespace {

constexpr std::string_view POLICY = test_support::PROGRAM_POLICY;
std::vector<std::string> const& EXEMPTIONS = test_support::PROGRAM_POLICY_EXEMPTIONS;

constexpr std::string_view INDEX_HTML = "<!doctype html><html><head><title>Zephrin</title>"
                                        "<script>window.one = 1;</script>"
                                        "<script type=\"module\" src=\"/index-DXdDJTqM.js\"></script>"
                                        "</head><body><script>window.two = 2;</script></body></html>";
constexpr std::string_view LAUNCH_HTML = "<html><body><script src=\"/embed-launch.js\"></script></body></html>";
constexpr std::string_view FONT_PATH = "/font/Inter/Inter-VariableFont_opsz,wght.ttf";

std::string body_text(AssetResponse const& response) { return { response.body.begin(), response.body.end() }; }

// Returns the directive from its name up to, but not including, the next semicolon, or to the end
// of the policy when it comes last; empty when there is none. For "a b; script-src 'self'; c d" it
// gives "script-src 'self'".
std::string script_src_of(std::string_view policy)
{
    size_t const start = policy.find("script-src ");
    if (start == std::string_view::npos)
        return {};
    size_t const end = policy.find(';', start);
    return std::string(policy.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

// Puts a space before each source, so the result can follow a directive directly and an empty list
// adds nothing.
std::string joined(std::vector<HashSource> const& sources)
{
    std::string text;
    for (auto const& source : sources) {
        text += ' ';
        text += source.text;
    }
    return text;
}

class AssetServing : public testing::Test {
protected:
    void SetUp() override
    {
        m_folder.write("index.html", INDEX_HTML);
        m_folder.write("embed-launch.html", LAUNCH_HTML);
        m_folder.write("embed-launch.js", "document.documentElement.dataset.ready = 'true';\n");
        m_folder.write("index-DXdDJTqM.js", "console.log('index');\n");
        m_folder.write("assets/pdfjs-B0pgYr73.js", "export const pdf = 1;\n");
        m_folder.write("assets/app-D4e5F6g7.css", "body { margin: 0; }\n");
        m_folder.write("assets/engine-AbCdEf12.wasm", std::string("\0asm\x01\0\0\0", 8));
        m_folder.write(FONT_PATH.substr(1), "font bytes");
        m_folder.write("docs/index.html", "<html><script>window.docs = 1;</script></html>");
        m_image = MUST(build_asset_image(MUST(read_interface_folder(m_folder.root()))));
        m_table = MUST(InterfaceAssetTable::from_image(m_image));
    }

    AssetResponse serve(std::string_view path) const { return serve_asset(m_table, POLICY, EXEMPTIONS, path); }

    // The order matters: the policy's own sources, the hash of each .js file in sorted order, then
    // the page's inline scripts in document order.
    std::string expected_index_script_src() const
    {
        return "script-src 'self' 'unsafe-eval'" + joined(m_table.script_hash_sources())
            + joined(*m_table.page_hash_sources("/index.html"));
    }

    FixtureFolder m_folder;
    // m_table points into these bytes, so they are declared before it and outlive it.
    std::vector<uint8_t> m_image;
    InterfaceAssetTable m_table;
};

}

TEST_F(AssetServing, the_root_and_routes_of_the_interface_serve_the_index_page_with_its_policy)
{
    ASSERT_EQ(m_table.page_hash_sources("/index.html")->size(), 2u);
    // Paths with no matching file, even one that looks like a script, get the index page with
    // status 200 rather than an error.
    for (std::string_view path : { "", "/", "/index.html", "/huddle", "/widget", "/huddle/", "/assets/x.js" }) {
        auto const response = serve(path);
        EXPECT_EQ(response.status, 200) << path;
        EXPECT_EQ(body_text(response), INDEX_HTML) << path;
        EXPECT_EQ(response.header("Content-Type"), "text/html") << path;
        auto const policy = response.header("Content-Security-Policy");
        ASSERT_TRUE(policy) << path;
        EXPECT_EQ(script_src_of(*policy), expected_index_script_src()) << path;
        // The neighbouring directive must come through unchanged, so hashes are added to
        // script-src only.
        EXPECT_NE(policy->find("; style-src 'self' 'unsafe-inline'; "), std::string_view::npos) << path;
    }
}

TEST_F(AssetServing, a_page_reached_through_the_html_fallback_carries_only_the_list)
{
    // The table has no file /embed-launch, so the name is tried with .html. That page has only a
    // script with src, hence no hashes of its own.
    auto const response = serve("/embed-launch");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(body_text(response), LAUNCH_HTML);
    auto const policy = response.header("Content-Security-Policy");
    ASSERT_TRUE(policy);
    EXPECT_EQ(script_src_of(*policy), "script-src 'self' 'unsafe-eval'" + joined(m_table.script_hash_sources()));
    // Each hash adds a space and 53 characters. The three .js files of the fixture make the policy
    // 3 * 54 = 162 characters longer.
    EXPECT_EQ(policy->size(), POLICY.size() + m_table.script_hashes.size() * 54);
}

TEST_F(AssetServing, a_folder_serves_its_own_index_page)
{
    // /docs is served from /docs/index.html, so that page's inline hash follows the list, not
    // those of the root index.
    auto const response = serve("/docs");
    EXPECT_EQ(body_text(response), "<html><script>window.docs = 1;</script></html>");
    EXPECT_EQ(script_src_of(*response.header("Content-Security-Policy")),
        "script-src 'self' 'unsafe-eval'" + joined(m_table.script_hash_sources())
            + joined(*m_table.page_hash_sources("/docs/index.html")));
}

TEST_F(AssetServing, other_files_carry_their_media_type_and_no_policy)
{
    struct Case {
        std::string_view request;
        std::string_view type;
    };
    // %2C in the font request must be decoded to a comma before the lookup, as the stored path
    // holds a plain comma.
    Case const cases[] = {
        { "/assets/app-D4e5F6g7.css", "text/css" },
        { "/assets/engine-AbCdEf12.wasm", "application/wasm" },
        { "/assets/pdfjs-B0pgYr73.js", "text/javascript" },
        { "/font/Inter/Inter-VariableFont_opsz%2Cwght.ttf", "font/ttf" },
    };
    for (auto const& c : cases) {
        auto const response = serve(c.request);
        EXPECT_EQ(response.status, 200) << c.request;
        EXPECT_EQ(response.header("content-type"), c.type) << c.request;
        EXPECT_FALSE(response.header("Content-Security-Policy")) << c.request;
        EXPECT_EQ(response.headers.size(), 1u) << c.request;
    }
    EXPECT_EQ(body_text(serve("/font/Inter/Inter-VariableFont_opsz%2Cwght.ttf")), "font bytes");
}

TEST_F(AssetServing, a_stream_that_does_not_decode_counts_as_absent)
{
    auto const stream = m_table.find_stream("/assets/app-D4e5F6g7.css");
    ASSERT_TRUE(stream);
    std::vector<uint8_t> damaged = m_image;
    // The copy has the same layout, so the stream's offset in m_image is also its offset in
    // damaged.
    size_t const at = static_cast<size_t>(stream->data() - m_image.data());
    // The first byte, where the window size is declared, stays; the rest becomes undecodable.
    std::memset(damaged.data() + at + 1, 0xff, stream->size() - 1);
    auto const table = MUST(InterfaceAssetTable::from_image(damaged));

    EXPECT_FALSE(table.read("/assets/app-D4e5F6g7.css"));
    // A failed read is handled like a missing file, so the request ends at the index page.
    auto const response = serve_asset(table, POLICY, EXEMPTIONS, "/assets/app-D4e5F6g7.css");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(body_text(response), INDEX_HTML);
}

TEST(AssetServingWithoutIndex, a_path_with_no_fallback_is_not_found)
{
    FixtureFolder folder;
    folder.write("app.js", "1;");
    auto const image = MUST(build_asset_image(MUST(read_interface_folder(folder.root()))));
    auto const table = MUST(InterfaceAssetTable::from_image(image));
    auto const response = serve_asset(table, POLICY, EXEMPTIONS, "/missing");
    EXPECT_EQ(response.status, 404);
    EXPECT_TRUE(response.body.empty());
    EXPECT_EQ(serve_asset(table, POLICY, EXEMPTIONS, "/app.js").status, 200);
}

TEST(EmbeddedInterface, the_program_carries_every_file_of_the_interface_folder)
{
    InterfaceAssetTable const& table = embedded_interface_assets();
    auto const files = MUST(read_interface_folder(ZEPHRIN_FRONTEND_DIR));
    // Equal counts together with a find for each file rule out extra entries in the program as
    // well as missing ones.
    ASSERT_EQ(table.paths().size(), files.size());
    for (auto const& file : files) {
        auto const stream = table.find_stream(file.path);
        ASSERT_TRUE(stream) << file.path;
        EXPECT_EQ(brotli_window_bits(*stream), 22) << file.path;
        EXPECT_EQ(table.read(file.path), file.contents) << file.path;
    }
    for (std::string_view page : { "/index.html", "/embed-launch.html" })
        EXPECT_TRUE(table.page_hash_sources(page)) << page;
    EXPECT_FALSE(table.page_hash_sources("/index.html")->empty());
    EXPECT_TRUE(table.page_hash_sources("/embed-launch.html")->empty());
}

TEST(EmbeddedInterface, the_start_page_is_served_with_its_inline_script_hashes)
{
    InterfaceAssetTable const& table = embedded_interface_assets();
    auto const response = serve_asset(table, POLICY, EXEMPTIONS, "/");
    ASSERT_EQ(response.status, 200);
    auto const policy = response.header("Content-Security-Policy");
    ASSERT_TRUE(policy);
    auto const page_sources = table.page_hash_sources("/index.html");
    ASSERT_TRUE(page_sources);
    // Checks only that each hash is present; order is covered by the fixture tests.
    for (auto const& source : *page_sources)
        EXPECT_NE(policy->find(source.text), std::string_view::npos);
    EXPECT_EQ(serve_asset(table, POLICY, EXEMPTIONS, "/embed-launch").header("Content-Type"), "text/html");
}
