/*
 * Renders Tiptap documents to PDF and judges the result by its bytes or by what qpdf and poppler's
 * tools report about it. `render` turns JSON text into PDF bytes, which `PdfFile` writes to disk,
 * checks and passes to a tool, while `error_of` serves the documents and fonts that must be
 * refused. Later tests take one document along several routes (parsed value or raw text in, bytes,
 * numbers or Base64 out) and require the same file or the same refusal from them. One test lowers
 * the process's limit on open files for a moment, and has to put it back before anything else
 * opens one.
 */
#include "core/pdf_export/pdf_export.h"

#include "base/json/strict_json.h"
#include "base/process/process.h"
#include "base/text/base64.h"
#include "core/pdf_export/pdf_file_checks.h"
#include "support/child_run.h"
#include "support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/resource.h>
#include <unistd.h>

using namespace zephrin;
using namespace zephrin::pdf_export;

namespace {

// The faces come from the build folder, so they must be there before these tests run. Each call
// returns a fresh set, which lets a test spoil one path without touching the others.
FontFiles built_fonts() { return FontFiles::inter_in(std::filesystem::path(ZEPHRIN_BINARY_DIR) / "fonts"); }

// Writes the file to a temporary folder of its own and asks poppler's tools about it.
// Texts are read with pdftotext -raw: its default reading order drops a single space
// after a one-letter word ("a | b" comes out "a|b") whatever wrote the file.
struct PdfFile {
    // Members are initialised in the order declared: `folder` is taken from `temp` and `path` from
    // `folder`, so this order has to stay.
    test_support::TempDir temp { "pdf-export" };
    std::filesystem::path folder = temp.path;
    std::filesystem::path path = folder / "out.pdf";

    explicit PdfFile(std::string const& bytes)
    {
        // The stream is a temporary, closed at the end of this statement, so the whole file is on
        // disk before the check on the next line opens it.
        std::ofstream(path, std::ios::binary) << bytes;
        // A failed ASSERT inside the check leaves only that function. The constructor still
        // completes and the test goes on with the failure recorded.
        test_support::expect_sound_pdf_with_embedded_fonts(path);
    }

    // Arguments passed in come before the file's path, where poppler's tools expect their options.
    // If the tool gives no output object, the test is marked failed and an empty string comes back
    // for the caller to search.
    std::string tool(std::string const& program, std::vector<std::string> arguments = {}) const
    {
        arguments.push_back(path.string());
        // Without "-" as its output name, pdftotext writes a text file beside the PDF and prints
        // nothing to read here.
        if (program == "pdftotext")
            arguments.push_back("-");
        process::RunOptions options;
        options.spawn.program = program;
        options.spawn.arguments = arguments;
        options.timeout = std::chrono::seconds(30);
        auto output = test_support::run_child(std::move(options));
        EXPECT_TRUE(output) << program;
        return output ? output->stdout_text : std::string();
    }
};

std::string render(std::string_view document)
{
    auto bytes = render_tiptap_pdf(Json::parse(document), built_fonts());
    EXPECT_TRUE(bytes) << (bytes ? "" : bytes.error().message);
    // EXPECT does not stop the test, so a failed render goes on as an empty string instead of
    // reading a value that is not there.
    return bytes.value_or("");
}

// Returns the refusal's message. If the document renders after all, the result is an empty string,
// so a comparison with an expected message fails as well.
std::string error_of(Json const& document, FontFiles const& fonts = built_fonts())
{
    auto bytes = render_tiptap_pdf(document, fonts);
    EXPECT_FALSE(bytes);
    return bytes ? std::string() : bytes.error().message;
}

// Text appears both in child text nodes and directly on a paragraph, and the marks between them
// call for all four faces; "Both" takes bold italic whichever mark is listed first. In this raw
// string the \n of the code block reaches the JSON parser as an escape, which makes two lines of
// it.
constexpr char const* MIXED = R"({"type":"doc","content":[
    {"type":"paragraph","content":[{"type":"text","text":"Hello "},{"type":"text","text":"world","marks":[{"type":"bold"}]}]},
    {"type":"paragraph","text":"Bold words","marks":[{"type":"bold"}]},
    {"type":"paragraph","text":"Italic words","marks":[{"type":"italic"}]},
    {"type":"paragraph","text":"Both","marks":[{"type":"italic"},{"type":"bold"}]},
    {"type":"bulletList","content":[{"type":"listItem","content":[{"type":"paragraph","content":[{"type":"text","text":"a"}]}]}]},
    {"type":"table","content":[{"type":"tableRow","content":[
        {"type":"tableCell","content":[{"type":"paragraph","content":[{"type":"text","text":"a"}]}]},
        {"type":"tableCell","content":[{"type":"paragraph","content":[{"type":"text","text":"b"}]}]},
        {"type":"tableCell","content":[{"type":"paragraph","content":[{"type":"text","text":"c"}]}]}]}]},
    {"type":"horizontalRule"},
    {"type":"codeBlock","content":[{"type":"text","text":"line one\nline two"}]},
    {"type":"blockquote","content":[{"type":"paragraph","content":[{"type":"text","text":"quoted"}]}]}]})";

} // namespace

TEST(PdfExport, a_document_becomes_an_a4_pdf_with_its_title_texts_and_embedded_faces)
{
    auto bytes = render(MIXED);
    ASSERT_TRUE(bytes.starts_with("%PDF-1.3"));
    PdfFile file(bytes);

    auto info = file.tool("pdfinfo");
    // The run of spaces is pdfinfo's own column padding and is part of the match.
    EXPECT_NE(info.find("Title:           Document Export"), std::string::npos) << info;
    EXPECT_NE(info.find("(A4)"), std::string::npos) << info;
    // The newline after the 1 keeps a count such as 10 or 12 from matching.
    EXPECT_NE(info.find("Pages:           1\n"), std::string::npos) << info;

    auto text = file.tool("pdftotext", { "-raw" });
    // "Hello world" comes from two text nodes in different faces, so finding it shows that the
    // runs stay on one line with their space kept. The three table cells read back as one line
    // joined by bars.
    for (char const* expected : { "Hello world", "\u2022 a", "a | b | c", "line one", "line two", "quoted" })
        EXPECT_NE(text.find(expected), std::string::npos) << expected << " in\n" << text;

    auto fonts = file.tool("pdffonts");
    for (char const* face : { "Inter-Regular", "Inter-Bold", "Inter-Italic", "Inter-BoldItalic" })
        EXPECT_NE(fonts.find(face), std::string::npos) << face << " in\n" << fonts;
    // Every face listed is embedded ("emb" yes).
    std::istringstream lines(fonts);
    std::string line;
    while (std::getline(lines, line)) {
        // Skips pdffonts' two heading lines, which hold no face name.
        if (line.find("Inter") != std::string::npos) {
            EXPECT_NE(line.find("CID TrueType      Identity-H       yes"), std::string::npos) << line;
        }
    }
}

TEST(PdfExport, the_object_and_the_array_forms_give_the_same_text)
{
    auto object_form = render(R"({"type":"doc","content":[{"type":"heading","attrs":{"level":2},"content":[
        {"type":"text","text":"Title"}]},{"type":"paragraph","text":"Body"}]})");
    // The array form goes by position: type, content, text, a fourth place left null here, then
    // attrs. Unused places are still written as null, because a node needs all five.
    auto array_form = render(R"(["doc",[["heading",[["text",null,"Title",null,null]],null,null,{"level":2}],
        ["paragraph",null,"Body",null,null]]])");
    EXPECT_EQ(PdfFile(object_form).tool("pdftotext"), PdfFile(array_form).tool("pdftotext"));
}

TEST(PdfExport, an_empty_document_is_one_empty_page)
{
    PdfFile file(render(R"({"type":"doc","content":[]})"));
    EXPECT_NE(file.tool("pdfinfo").find("Pages:           1\n"), std::string::npos);
    // pdftotext ends each page with a form feed, so even an empty page gives some output. Only
    // characters other than form feeds, newlines and spaces count as text.
    EXPECT_EQ(file.tool("pdftotext").find_first_not_of("\f\n "), std::string::npos);
}

TEST(PdfExport, long_documents_and_long_lines_continue_on_new_pages)
{
    // Json::array() makes the content an empty array from the start; empty braces would make it
    // null.
    Json document = { { "type", "doc" }, { "content", Json::array() } };
    for (int i = 0; i < 3000; ++i)
        document["content"].push_back({ { "type", "paragraph" }, { "text", "Paragraph " + std::to_string(i) } });
    // One word far wider than the page, and a long sentence: both wrap instead of running off.
    document["content"].push_back({ { "type", "paragraph" }, { "text", std::string(400, 'W') } });
    std::string sentence;
    for (int i = 0; i < 200; ++i)
        sentence += "word" + std::to_string(i) + " ";
    document["content"].push_back({ { "type", "paragraph" }, { "text", sentence } });

    auto bytes = render_tiptap_pdf(document, built_fonts());
    ASSERT_TRUE(bytes) << bytes.error().message;
    PdfFile file(*bytes);
    auto info = file.tool("pdfinfo");
    // The 6 is the length of "Pages:". stoi skips the padding that follows and stops at the end of
    // the number.
    auto pages = std::stoi(info.substr(info.find("Pages:") + 6));
    EXPECT_GE(pages, 7) << info;
    // -layout keeps what stands on one line of the page on one line of text, which the width check
    // below depends on.
    auto text = file.tool("pdftotext", { "-layout" });
    EXPECT_NE(text.find("Paragraph 0\n"), std::string::npos);
    // The newline matters: without it, "Paragraph 2990" would match too.
    EXPECT_NE(text.find("Paragraph 299\n"), std::string::npos);
    // The sentence runs from word0 to word199, so finding the last word shows that it was drawn to
    // its end.
    EXPECT_NE(text.find("word199"), std::string::npos);
    // No line of the text is wider than the page allows.
    std::istringstream lines(text);
    std::string line;
    size_t widest = 0;
    while (std::getline(lines, line))
        widest = std::max(widest, line.size());
    // Left unwrapped, the single word would give a line of 400 characters and the sentence one of
    // 1,490, so either would break this bound.
    EXPECT_LT(widest, 200u);
}

TEST(PdfExport, documents_that_do_not_read_are_refused_with_the_reader_text)
{
    struct Case {
        char const* document;
        // A part of the message to look for. Where it is only the common prefix, the case asks for
        // the refusal and leaves the reader's wording open.
        char const* expected;
    };
    // Each text is well-formed JSON, so parsing succeeds and the refusal is about shape. The first
    // is a JSON string that holds a document, which is not unpacked. A null content is refused
    // rather than taken as empty. Arrays that are too short name the type and its length, and one
    // that is too long has a message of its own.
    Case const cases[] = {
        { R"("{\"type\":\"doc\"}")", "struct TiptapDocument" },
        { R"({"type":"doc"})", "missing field `content`" },
        { R"({"type":"doc","content":null})", "Failed to parse Tiptap content: " },
        { R"({"type":"doc","content":[{"type":"paragraph","content":"text"}]})", "Failed to parse Tiptap content: " },
        { R"({"type":"doc","content":[["paragraph",null,null,null]]})", "struct TiptapNode with 5 elements" },
        { R"(["doc"])", "struct TiptapDocument with 2 elements" },
        { R"({"type":"doc","content":[{"type":"paragraph","marks":[["bold"]],"text":"x"}]})",
            "struct TiptapMark with 2 elements" },
        { R"(["doc",[],1])", "fewer elements in array" },
        { R"(42)", "struct TiptapDocument" },
    };
    for (auto const& each : cases) {
        auto message = error_of(Json::parse(each.document));
        EXPECT_TRUE(message.starts_with("Failed to parse Tiptap content: ")) << message;
        EXPECT_NE(message.find(each.expected), std::string::npos) << each.document << " gave " << message;
    }
}

TEST(PdfExport, a_document_nested_beyond_the_limit_is_refused_without_overflowing_the_stack)
{
    // Far deeper than any stack would survive if it were read or rendered recursively.
    Json node = { { "type", "paragraph" }, { "text", "bottom" } };
    Json* innermost = nullptr;
    Json document = { { "type", "doc" }, { "content", Json::array() } };
    document["content"].push_back(node);
    // push_back copied `node`, so the pointer must aim at the copy inside the document for the
    // nesting to grow there.
    innermost = &document["content"][0];
    for (int i = 0; i < 200000; ++i) {
        (*innermost)["content"] = Json::array({ { { "type", "blockquote" } } });
        // Steps into the child just added. Each of these arrays gets its one element at creation
        // and is not extended later, so the pointer stays valid.
        innermost = &(*innermost)["content"][0];
    }
    EXPECT_EQ(error_of(document), "Failed to parse Tiptap content: recursion limit exceeded");

    // Nodes nested as deep as the reader allows still render.
    Json shallow = { { "type", "doc" }, { "content", Json::array() } };
    Json* leaf = &shallow["content"];
    // The document's object and array, then an object and an array per level.
    for (int depth = 2; depth + 3 < json::MAX_DEPTH; depth += 2) {
        // `depth` counts the containers already open. A turn opens two more and the closing
        // paragraph one, hence the + 3. If the limit were 128, the last turn would start at 124
        // and the paragraph would sit at 127.
        leaf->push_back({ { "type", "taskList" }, { "content", Json::array() } });
        leaf = &(*leaf)[0]["content"];
    }
    leaf->push_back({ { "type", "paragraph" }, { "text", "deep" } });
    auto bytes = render_tiptap_pdf(shallow, built_fonts());
    ASSERT_TRUE(bytes) << bytes.error().message;
    EXPECT_NE(PdfFile(*bytes).tool("pdftotext").find("deep"), std::string::npos);
}

TEST(PdfExport, a_missing_or_broken_face_names_the_face)
{
    auto fonts = built_fonts();
    // The document is empty and draws nothing, yet the face is still reported: all four must load
    // whether or not they are used.
    fonts.italic = "/nonexistent/Inter-Italic.ttf";
    auto message = error_of(Json::parse(R"({"type":"doc","content":[]})"), fonts);
    EXPECT_TRUE(message.starts_with("Failed to load italic font: ")) << message;

    // Starts again from good paths, so that the bold italic face is the only one at fault.
    fonts = built_fonts();
    // This file exists but is no font, so loading fails on its content and not on a missing path.
    fonts.bold_italic = ZEPHRIN_SOURCE_DIR "/src/core/pdf_export/make_inter_faces.py";
    message = error_of(Json::parse(R"({"type":"doc","content":[]})"), fonts);
    EXPECT_TRUE(message.starts_with("Failed to load bold italic font: ")) << message;
}

TEST(PdfExport, a_face_that_cannot_be_read_names_the_systems_reason)
{
    // Every descriptor taken: the limit is set at the lowest one free.
    struct rlimit before { };
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    // dup returns the lowest free descriptor, and closing it frees that number again. If 0, 1 and
    // 2 are open, `lowest` is 3.
    int lowest = dup(0);
    ASSERT_GE(lowest, 0);
    close(lowest);
    struct rlimit taken = before;
    // The limit is one more than the highest number allowed. With 3, only 0 to 2 may exist and all
    // are taken, so the next open fails. The hard limit is left alone, which lets the soft one be
    // raised again afterwards.
    taken.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &taken), 0);
    auto bytes = render_tiptap_pdf(Json::parse(R"({"type":"doc","content":[]})"), built_fonts());
    // Restored before the result is looked at: an ASSERT that returned earlier would leave the
    // rest of the process unable to open files.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
    ASSERT_FALSE(bytes);
    auto const& message = bytes.error().message;
    EXPECT_TRUE(message.starts_with("Failed to load regular font: ")) << message;
    EXPECT_TRUE(message.ends_with("Inter-Regular.ttf cannot be read: Too many open files (os error 24)")) << message;
}

TEST(PdfExport, the_bytes_are_written_as_an_array_of_numbers)
{
    // The length is given because the text holds a NUL, at which a plain C string would end after
    // four bytes. The last byte must come out as 255, not as a negative number.
    EXPECT_EQ(bytes_as_json(std::string("%PDF\x00\xff", 6)).dump(), "[37,80,68,70,0,255]");
    std::string every_byte;
    // The counter is an int: an unsigned char would wrap from 255 to 0 and the loop would not end.
    for (int byte = 0; byte < 256; ++byte)
        every_byte += static_cast<char>(byte);
    for (std::string const& bytes : { std::string(), std::string("%PDF\x00\xff", 6), every_byte })
        EXPECT_EQ(bytes_as_json_text(bytes), bytes_as_json(bytes).dump());
}

TEST(PdfExport, the_answer_text_is_the_array_of_the_file_written_as_it_comes_out)
{
    std::string document = R"({"type":"doc","content":[)";
    for (int i = 0; i < 6000; ++i)
        document += std::string(i ? "," : "") + R"({"type":"paragraph","content":[{"type":"text","text":"Line )"
            + std::to_string(i) + R"("}]})";
    document += "]}";
    auto content = Json::parse(document);
    // The document is rendered twice, here and on the next line, so the comparison below also
    // needs equal input to give equal bytes.
    auto bytes = render_tiptap_pdf(content, built_fonts());
    auto text = render_tiptap_pdf_as_json_text(content, built_fonts());
    ASSERT_TRUE(bytes && text);
    EXPECT_GT(bytes->size(), 64u * 1024) << "the file should span several pieces";
    EXPECT_EQ(*text, bytes_as_json(*bytes).dump());
    // Both routes must refuse with the same words. "<ok>" stands in for an unexpected success, so
    // that it cannot equal the message.
    EXPECT_EQ(error_of(Json::parse(R"({"type":"doc"})")), [&] {
        auto failed = render_tiptap_pdf_as_json_text(Json::parse(R"({"type":"doc"})"), built_fonts());
        return failed ? std::string("<ok>") : failed.error().message;
    }());
}

// The answer's text is made from the file kept in pieces: across their edges too, the
// numbers and the Base64 both give the file.
TEST(PdfExport, the_answer_in_numbers_and_in_base64_gives_a_file_of_many_pieces)
{
    std::string document = R"({"type":"doc","content":[)";
    // Gives the lines scattered numbers: 0, 7919, 15838 and so on, and at 13 the product 102,947
    // wraps to 2,944. The largest product, 316,752,081, still fits a 32-bit int.
    for (int i = 0; i < 40000; ++i)
        document += std::string(i ? "," : "") + R"({"type":"paragraph","content":[{"type":"text","text":"Line )"
            + std::to_string(i * 7919 % 100003) + " of " + std::to_string(i) + R"("}]})";
    document += "]}";
    auto fonts = built_fonts();
    auto bytes = render_tiptap_pdf(Json::parse(document), fonts);
    auto numbers = render_tiptap_text_pdf_as_json_text(document, fonts);
    auto base64 = render_tiptap_text_pdf_as_json_text(document, fonts, shell::BytesForm::Base64);
    ASSERT_TRUE(bytes && numbers && base64);
    // If the file fitted in one piece, the comparisons below would say nothing about the edges
    // between pieces.
    EXPECT_GT(bytes->size(), 768u * 1024) << "the file should span more than one piece";
    EXPECT_EQ(*numbers, bytes_as_json_text(*bytes));
    EXPECT_EQ(base64_decode(*base64), *bytes);
    // Even the smallest file must come out in whole groups of four characters, as padded Base64
    // does.
    EXPECT_EQ(
        render_tiptap_text_pdf_as_json_text(R"({"type":"doc","content":[]})", fonts, shell::BytesForm::Base64)->size()
            % 4,
        0u);
}

// A call's document is read from its text a block at a time, never whole; whatever its
// shape, that gives the file and the refusals of the same document read as a value.
TEST(PdfExport, a_document_read_from_its_text_gives_what_its_value_gives)
{
    // Blocks nested until the document is too deep to be read a block at a time.
    std::string deep = R"({"type":"doc","content":[)";
    // Collects the end of the document while `deep` grows, one "]}" for each level opened.
    std::string closing = "]}";
    for (int depth = 2; depth + 3 < json::MAX_DEPTH; depth += 2) {
        deep += R"({"type":"taskList","content":[)";
        closing += "]}";
    }
    deep += R"({"type":"paragraph","text":"deep"})" + closing;
    // Besides plain documents there are keys in reverse order with loose spacing, the array form,
    // wrong types, and faults in a second block, which are met only after a good first block has
    // been read.
    std::string const documents[] = {
        R"({"type":"doc","content":[{"type":"heading","attrs":{"level":2},"content":[{"type":"text","text":"T"}]},
            {"type":"paragraph","content":[{"type":"text","text":"a","marks":[{"type":"bold"}]}]}]})",
        R"( { "content" : [ { "text" : "b" , "type" : "paragraph" } ] , "type" : "doc" } )",
        R"({"type":"doc","content":[]})",
        R"(["doc",[["paragraph",null,"Body",null,null]]])",
        R"({"type":"doc"})",
        R"({"type":"doc","content":{}})",
        R"({"type":1,"content":[]})",
        R"({"type":"doc","content":[{"type":"paragraph","text":"x"},{"type":"paragraph","content":"text"}]})",
        R"({"type":"doc","content":[{"type":"paragraph","text":"x"},["paragraph",null,null,null]]})",
        R"("doc")",
        "null",
        deep,
    };
    auto fonts = built_fonts();
    for (auto const& document : documents) {
        auto from_value = render_tiptap_pdf_as_json_text(Json::parse(document), fonts);
        auto from_text = render_tiptap_text_pdf_as_json_text(document, fonts);
        // Fatal because the lines below read a value or an error from both results according to
        // `from_value` alone. The cut to 80 characters keeps the nested document from flooding the
        // message.
        ASSERT_EQ(from_text.has_value(), from_value.has_value()) << document.substr(0, 80);
        if (from_value)
            EXPECT_EQ(*from_text, *from_value) << document.substr(0, 80);
        else
            EXPECT_EQ(from_text.error().message, from_value.error().message) << document.substr(0, 80);
    }
}
