/*
 * Builds asset images from a small fixture folder and checks them from the outside: which inline
 * scripts are found, that the perfect hash has no collisions, that files read back unchanged, that
 * hash lists match the openssl command, and that the output is reproducible. The tests of a loaded
 * table create a BuiltInterface, which writes the folder, builds the image and loads the table
 * over it. Expected counts follow from the files that write_interface writes, so a file added or
 * removed there can change the numbers below. The openssl comparisons are skipped when the command
 * is missing.
 */
#include "asset_image_builder.h"
#include "base/assets/asset_table.h"
#include "fixture_folder.h"
#include "html_inline_scripts.h"
#include "perfect_hash_builder.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <set>

using namespace zephrin;
using namespace zephrin::asset_gen;
using zephrin::test::FixtureFolder;

namespace {

// Each script-like part tests one rule: text inside title, style and comments holds no script, a
// script with src is not inline whether or not the value is quoted, tag names match in either
// case, a > in a quoted attribute does not end the tag, and a JSON block counts like code.
constexpr std::string_view INDEX_HTML = R"(<!doctype html>
<html>
<head>
  <title>Start <script>not a script</script></title>
  <style>body::after { content: "<script>nor this</script>"; }</style>
  <script type="module" crossorigin src="/index-DXdDJTqM.js"></script>
  <!-- <script>commented out</script> -->
  <script>window.first = 1;</script>
</head>
<body>
  <SCRIPT data-x='a > b' >
    window.second = "</scrip" + "t>";
  </SCRIPT>
  <script src=/bridge.js></script>
  <script type="application/json">{"third": true}</script>
</body>
</html>
)";

// The inline scripts of INDEX_HTML, in document order.
std::vector<std::string> const INDEX_INLINE_SCRIPTS {
    "window.first = 1;",
    "\n    window.second = \"</scrip\" + \"t>\";\n  ",
    "{\"third\": true}",
};

constexpr std::string_view SHARED_SCRIPT = "export const shared = 42;\n";

// Writes 14 files, among them five .js files of which two are identical, three pages and two
// identical logos. The counts asserted below rest on this.
void write_interface(FixtureFolder const& folder)
{
    folder.write("index.html", INDEX_HTML);
    folder.write("embed-launch.html",
        "<!doctype html><html><head><title>Launch</title></head><body>"
        "<script src=\"/embed-launch.js\"></script></body></html>");
    folder.write("embed-launch.js", "document.documentElement.dataset.ready = 'true';\n");
    folder.write("index-DXdDJTqM.js", "import './assets/a-B0pgYr73.js';\n");
    folder.write("bridge.js", "window.zephrin = {};\n");
    folder.write("assets/a-B0pgYr73.js", SHARED_SCRIPT);
    folder.write("assets/b-Cq1xYz9A.js", SHARED_SCRIPT);
    folder.write("assets/app-D4e5F6g7.css", "body { margin: 0; }\n");
    // The length is given because the bytes begin with a zero, at which a plain C string would
    // end.
    folder.write("assets/engine-AbCdEf12.wasm", std::string("\0asm\x01\0\0\0", 8));
    folder.write("font/Inter/Inter-VariableFont_opsz,wght.ttf", std::string(3000, '\x17'));
    folder.write("assets/brands/default/logo.png", "\x89PNG same logo");
    folder.write("assets/brands/other/logo.png", "\x89PNG same logo");
    folder.write("docs/index.html", "<html><script>window.docs = true;</script></html>");
    folder.write("empty.txt", "");
}

std::vector<uint8_t> read_file(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

// What a developer checks a policy hash with: openssl dgst -sha256 -binary | base64.
std::optional<std::string> openssl_hash_source(std::filesystem::path const& file)
{
    std::string const command = "openssl dgst -sha256 -binary '" + file.string() + "' | base64";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return std::nullopt;
    std::string output;
    char buffer[256];
    while (size_t read = fread(buffer, 1, sizeof buffer, pipe))
        output.append(buffer, read);
    if (pclose(pipe) != 0)
        return std::nullopt;
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r'))
        output.pop_back();
    return "'sha256-" + output + "'";
}

bool have_openssl_cli() { return std::system("openssl version >/dev/null 2>&1") == 0; }

// The table reads its streams in place from image, so image must stay alive and unchanged as long
// as table is used. Members are destroyed in reverse order, so the table goes first.
struct BuiltInterface {
    FixtureFolder folder;
    std::vector<uint8_t> image;
    InterfaceAssetTable table;

    BuiltInterface()
    {
        write_interface(folder);
        image = MUST(build_asset_image(MUST(read_interface_folder(folder.root()))));
        table = MUST(InterfaceAssetTable::from_image(image));
    }
};

}

TEST(AssetGenerator, inline_scripts_are_found_in_document_order)
{
    EXPECT_EQ(inline_script_texts(INDEX_HTML), INDEX_INLINE_SCRIPTS);

    struct Case {
        std::string_view html;
        std::vector<std::string> scripts;
    };
    Case const cases[] = {
        { "<script></script>", { "" } },
        { "<script src=''></script><script SRC=x></script>", {} },
        // "srcset" or "data-src" is not "src".
        { "<script data-src=x>a</script><script srcdoc>b</script>", { "a", "b" } },
        { "<textarea><script>x</script></textarea><script>y</script>", { "y" } },
        // The parser turns CR LF and lone CR into LF before the script sees its text.
        { "<script>a\r\nb\rc</script>", { "a\nb\nc" } },
        { "<script>unterminated", { "unterminated" } },
        { "<scripts>no</scripts><script >yes</script >", { "yes" } },
        { "<p title='<script>'>text</p>", {} },
    };
    for (auto const& c : cases)
        EXPECT_EQ(inline_script_texts(c.html), c.scripts) << c.html;
}

TEST(AssetGenerator, perfect_hash_gives_every_key_its_own_slot)
{
    // The sizes include both sides of a bucket boundary: 5 keys take (5 + 4) / 5 = 1 displacement,
    // 6 keys take 2, and 1725 take 345.
    for (size_t count : { 1u, 2u, 5u, 6u, 37u, 1725u }) {
        std::vector<std::string> keys;
        for (size_t i = 0; i < count; ++i)
            keys.push_back("/assets/file-" + std::to_string(i * 7919) + ".js");
        auto const layout = build_perfect_hash(keys, DEFAULT_HASH_KEY);
        ASSERT_TRUE(layout) << layout.error().message;
        EXPECT_EQ(layout->displacements.size(), (count + 4) / 5);
        // The slots must be a permutation of 0 to count - 1: count distinct values, the largest
        // below count.
        std::set<uint32_t> const distinct(layout->slots.begin(), layout->slots.end());
        EXPECT_EQ(distinct.size(), count);
        EXPECT_LT(*distinct.rbegin(), count);

        std::vector<AssetSlot> entries(count);
        // The lookup side must compute the same slot that the builder chose. Only positions are
        // compared, so the entries can stay default-made.
        PerfectHashIndex<AssetSlot> const index { layout->hash_key, layout->displacements, entries };
        for (size_t i = 0; i < count; ++i)
            EXPECT_EQ(index.slot_of(keys[i]), layout->slots[i]) << keys[i];
    }
}

TEST(AssetGenerator, duplicate_keys_are_refused)
{
    // Equal keys hash alike under any hash key, so no layout could give them separate slots.
    std::vector<std::string> const keys { "/a", "/b", "/a" };
    EXPECT_FALSE(build_perfect_hash(keys, DEFAULT_HASH_KEY));
}

TEST(AssetGenerator, every_file_reads_back_and_every_stream_declares_a_22_bit_window)
{
    BuiltInterface const built;
    auto const files = MUST(read_interface_folder(built.folder.root()));
    // Sorted to line up with read_interface_folder, which returns its files in path order.
    auto paths = built.table.paths();
    std::sort(paths.begin(), paths.end());
    ASSERT_EQ(paths.size(), files.size());
    for (size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(paths[i], files[i].path);
        auto const stream = built.table.find_stream(files[i].path);
        ASSERT_TRUE(stream) << files[i].path;
        EXPECT_EQ(brotli_window_bits(*stream), 22) << files[i].path;
        EXPECT_EQ(built.table.read(files[i].path), files[i].contents) << files[i].path;
    }
    // The empty file reads as a present, empty vector; a missing file would give no value and fail
    // the comparison.
    EXPECT_EQ(built.table.read("/empty.txt"), std::vector<uint8_t> {});
    // Lookups need the leading slash, the exact case and the whole name.
    EXPECT_FALSE(built.table.contains("index.html"));
    EXPECT_FALSE(built.table.contains("/INDEX.HTML"));
    EXPECT_FALSE(built.table.contains("/index.htm"));
}

TEST(AssetGenerator, identical_files_share_one_stream)
{
    BuiltInterface const built;
    auto const script_a = built.table.find_stream("/assets/a-B0pgYr73.js");
    auto const script_b = built.table.find_stream("/assets/b-Cq1xYz9A.js");
    ASSERT_TRUE(script_a && script_b);
    // Equal data pointers show that both paths name the same bytes in the image, not two equal
    // copies.
    EXPECT_EQ(script_a->data(), script_b->data());
    EXPECT_EQ(built.table.find_stream("/assets/brands/default/logo.png")->data(),
        built.table.find_stream("/assets/brands/other/logo.png")->data());

    std::set<uint8_t const*> distinct;
    for (auto path : built.table.paths())
        distinct.insert(built.table.find_stream(path)->data());
    // 14 paths less one for the second script and one for the second logo leave 12 streams.
    EXPECT_EQ(distinct.size(), built.table.paths().size() - 2);
}

TEST(AssetGenerator, script_hash_list_is_sorted_keeps_duplicates_and_matches_openssl)
{
    BuiltInterface const built;
    auto const list = built.table.script_hash_sources();
    ASSERT_EQ(list.size(), 5u);
    EXPECT_TRUE(std::is_sorted(
        list.begin(), list.end(), [](HashSource const& a, HashSource const& b) { return a.text < b.text; }));
    EXPECT_EQ(
        std::set<std::string_view>({ list[0].text, list[1].text, list[2].text, list[3].text, list[4].text }).size(),
        4u);
    for (auto const& source : list) {
        EXPECT_EQ(source.kind, HashSourceKind::Script);
        // A SHA-256 digest is 32 bytes, which base64 writes as 44 characters ending in one =. With
        // 'sha256- (8) and the closing quote that makes 53.
        EXPECT_EQ(source.text.size(), 53u);
        EXPECT_TRUE(source.text.starts_with("'sha256-") && source.text.ends_with("='"));
    }

    if (!have_openssl_cli())
        GTEST_SKIP() << "the openssl command is missing";
    // Multisets, since a plain set would hide a lost duplicate.
    std::multiset<std::string> expected;
    for (auto const& file : MUST(read_interface_folder(built.folder.root()))) {
        // The path loses its leading slash because joining an absolute path to the root would
        // replace the root.
        if (file.path.ends_with(".js"))
            expected.insert(*openssl_hash_source(built.folder.root() / file.path.substr(1)));
    }
    std::multiset<std::string> actual;
    for (auto const& source : list)
        actual.emplace(source.text);
    EXPECT_EQ(actual, expected);
}

TEST(AssetGenerator, page_hash_table_lists_inline_scripts_in_document_order)
{
    BuiltInterface const built;
    auto const index = built.table.page_hash_sources("/index.html");
    ASSERT_TRUE(index);
    ASSERT_EQ(index->size(), INDEX_INLINE_SCRIPTS.size());
    // A page without inline scripts has an empty list, while a path that is not a page has no list
    // at all.
    auto const launch = built.table.page_hash_sources("/embed-launch.html");
    ASSERT_TRUE(launch);
    EXPECT_TRUE(launch->empty());
    EXPECT_EQ(built.table.page_hash_sources("/docs/index.html")->size(), 1u);
    EXPECT_FALSE(built.table.page_hash_sources("/embed-launch.js"));
    EXPECT_FALSE(built.table.page_hash_sources("index.html"));

    if (!have_openssl_cli())
        GTEST_SKIP() << "the openssl command is missing";
    FixtureFolder scratch;
    for (size_t i = 0; i < INDEX_INLINE_SCRIPTS.size(); ++i) {
        // Each script text goes to a file of its own so the command hashes exactly those bytes,
        // line breaks and indentation included.
        auto const file = scratch.write("script-" + std::to_string(i), INDEX_INLINE_SCRIPTS[i]);
        EXPECT_EQ((*index)[i].text, *openssl_hash_source(file)) << i;
    }
}

TEST(AssetGenerator, the_same_folder_gives_the_same_bytes)
{
    FixtureFolder folder;
    write_interface(folder);
    auto const first = MUST(build_asset_image(MUST(read_interface_folder(folder.root()))));
    auto reversed = MUST(read_interface_folder(folder.root()));
    std::reverse(reversed.begin(), reversed.end());
    EXPECT_EQ(MUST(build_asset_image(std::move(reversed))), first);

    // The generator program too: two runs leave the same three files.
    FixtureFolder output;
    auto const run = [&] {
        std::string const command = std::string(ZEPHRIN_ASSET_GEN) + " '" + folder.root().string() + "' '"
            + output.root().string() + "' interface_assets";
        EXPECT_EQ(std::system(command.c_str()), 0);
        std::vector<std::vector<uint8_t>> files;
        for (auto name : { "interface_assets.bin", "interface_assets.S", "interface_assets.cpp" })
            files.push_back(read_file(output.root() / name));
        return files;
    };
    auto const first_run = run();
    // The .bin file must equal the image built in this process, and the second run overwrites the
    // first in the same folder.
    EXPECT_EQ(first_run[0], first);
    EXPECT_EQ(run(), first_run);
}
