/*
 * Checks how PDF objects are written, first as the exact text of single values and then as a whole
 * file that qpdf must accept and read back. Both tests put `HOSTILE` wherever a name or a string
 * can stand, since a missed escape there would end the token early. The file test reserves its
 * object numbers before writing anything, so that objects can refer to each other in any order,
 * and later finds the font and the title by those numbers in qpdf's JSON.
 */
#include "core/pdf_export/pdf_objects.h"

#include "base/process/process.h"
#include "base/text/base64.h"
#include "support/child_run.h"
#include "support/temp_dir.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace zephrin;
using namespace zephrin::pdf_export;

namespace {

using namespace std::string_literals;

// Every delimiter of the file format, a space and a NUL.
std::string const HOSTILE = "a()\\/<>[]%{}# \0\r\nz"s;

std::string written(pdf::Value const& value)
{
    std::string out;
    pdf::write_value(out, value);
    return out;
}

} // namespace

TEST(PdfObjects, each_value_escapes_what_it_writes)
{
    struct Case {
        pdf::Value value;
        std::string expected;
    };
    // Names turn a delimiter into # and two hex digits, so "(" becomes #28, while a backslash
    // stays as it is. Strings put a backslash before parentheses and backslashes, and write NUL,
    // CR and LF as three octal digits. Text beyond ASCII becomes UTF-16 after the bytes FE FF:
    // U+1F600 is D8 3D DE 00, where 3D shows as "=". Numbers keep at most five decimals here, and
    // a tiny negative one gives 0 without its sign.
    std::vector<Case> const cases {
        { pdf::name("Type"), "/Type" },
        // A NUL cannot be in a name even escaped: it is left out.
        { pdf::Name { HOSTILE }, "/a#28#29\\#2f#3c#3e#5b#5d#25#7b#7d#23#20#0d#0az" },
        { pdf::Name { "\xC3\xA9" }, "/#c3#a9" },
        { pdf::String { "plain" }, "(plain)" },
        { pdf::String { HOSTILE }, "(a\\(\\)\\\\/<>[]%{}# \\000\\015\\012z)" },
        { pdf::String::text("Export"), "(Export)" },
        { pdf::String::text("\xC3\xA9\xF0\x9F\x98\x80"), "(\xFE\xFF\\000\xE9\xD8=\xDE\\000)" },
        { 12, "12" },
        { -0.000001, "0" },
        { 595.276, "595.276" },
        { 1.0 / 3, "0.33333" },
        { pdf::Reference { 7 }, "7 0 R" },
        { pdf::Array { { 1, pdf::name("N"), pdf::String { "s" }, pdf::Array {} } }, "[1 /N (s) []]" },
        { pdf::Dictionary { { "Type", pdf::name("Font") }, { HOSTILE, true }, { "Null", {} } },
            "<< /Type /Font /a#28#29\\#2f#3c#3e#5b#5d#25#7b#7d#23#20#0d#0az true /Null null >>" },
    };
    for (auto const& [value, expected] : cases)
        EXPECT_EQ(written(value), expected);
}

TEST(PdfObjects, a_title_and_a_font_name_with_every_delimiter_keep_the_file_clean)
{
    if (!std::filesystem::exists("/usr/bin/qpdf"))
        GTEST_SKIP() << "qpdf is missing (scripts/setup installs it)";
    std::string bytes;
    // The writer hands over the file in pieces, gathered here in order. `bytes` is declared
    // outside the block, so it outlives the writer that fills it.
    auto consume = [&](std::string_view piece) { bytes.append(piece); };
    {
        pdf::ObjectWriter output(consume);
        // The six calls give the numbers 1 to 6 in this order, and the lookups of obj:4 (the font)
        // and obj:6 (the title) below depend on it. Page and page tree name each other, so at
        // least one number must be known before its object is written.
        auto catalog = output.reserve();
        auto pages = output.reserve();
        auto page = output.reserve();
        auto font = output.reserve();
        auto contents = output.reserve();
        auto info = output.reserve();
        output.object(font,
            pdf::Dictionary { { "Type", pdf::name("Font") }, { "Subtype", pdf::name("Type1") },
                { "BaseFont", pdf::Name { "Helvetica" + HOSTILE } }, { "Encoding", pdf::name("WinAnsiEncoding") } });
        std::string content = "BT ";
        // The content must select the font by the same name that the page's resources list as a
        // key. Both are built from "F" and `HOSTILE`, and the escaping has to agree for the font
        // to be found.
        pdf::write_name(content, "F" + HOSTILE);
        content += " 12 Tf 72 720 Td ";
        pdf::write_string(content, HOSTILE);
        content += " Tj ET\n";
        ASSERT_TRUE(output.stream(contents, {}, content));
        output.object(page,
            pdf::Dictionary { { "Type", pdf::name("Page") }, { "Parent", pages },
                { "MediaBox", pdf::Array { { 0, 0, 595.276, 841.89 } } },
                { "Resources", pdf::Dictionary { { "Font", pdf::Dictionary { { "F" + HOSTILE, font } } } } },
                { "Contents", contents } });
        output.object(pages,
            pdf::Dictionary { { "Type", pdf::name("Pages") }, { "Count", 1 }, { "Kids", pdf::Array { { page } } } });
        output.object(catalog, pdf::Dictionary { { "Type", pdf::name("Catalog") }, { "Pages", pages } });
        output.object(info, pdf::Dictionary { { "Title", pdf::String { HOSTILE } } });
        // Comes after all six objects, and is given the catalog and the information dictionary for
        // a reader to start from.
        output.finish(catalog, info);
    }
    test_support::TempDir temp { "pdf-objects" };
    auto path = temp.path / "hostile.pdf";
    std::ofstream(path, std::ios::binary) << bytes;

    auto run = [&](std::vector<std::string> arguments) {
        process::RunOptions options;
        options.spawn.program = "qpdf";
        options.spawn.arguments = std::move(arguments);
        options.timeout = std::chrono::seconds(30);
        return test_support::run_child(std::move(options));
    };
    auto check = run({ "--check", path.string() });
    ASSERT_TRUE(check);
    EXPECT_TRUE(check->status.success()) << check->stdout_text << check->stderr_text;
    // Success alone is not enough: qpdf must also have nothing to say on its error stream.
    EXPECT_EQ(check->stderr_text, "");

    // The title and the name come back as they were written (the name without its NUL).
    auto json = run({ "--json=2", "--json-stream-data=inline", "--decode-level=generalized", path.string(), "-" });
    ASSERT_TRUE(json && json->status.success());
    // The first element of qpdf's array describes the file and the second holds the objects, keyed
    // by number and generation.
    auto objects = nlohmann::json::parse(json->stdout_text)["qpdf"][1];
    std::string title = objects.at("obj:6 0 R").at("value").at("/Title");
    // qpdf marks a string it gives as raw bytes with "b:" and writes those bytes in hex.
    ASSERT_TRUE(title.starts_with("b:")) << title;
    std::string hex = title.substr(2);
    std::string decoded;
    // Two hex digits make one byte: "28" is 40, an opening parenthesis.
    for (size_t at = 0; at + 1 < hex.size(); at += 2)
        decoded += static_cast<char>(std::stoi(hex.substr(at, 2), nullptr, 16));
    EXPECT_EQ(decoded, HOSTILE);
    std::string base_font = objects.at("obj:4 0 R").at("value").at("/BaseFont");
    // The doubled "a" is right: "Helvetica" ends in one and `HOSTILE` starts with another.
    EXPECT_EQ(base_font, "/Helveticaa()\\/<>[]%{}# \r\nz");
}
