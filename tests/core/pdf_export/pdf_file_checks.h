#pragma once

// What every PDF file the export writes must pass, whatever it holds: qpdf finds its
// structure sound, and every font poppler lists is embedded, so no reader draws its
// text with a font of its own.

#include "base/process/process.h"
#include "support/child_run.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace zephrin::test_support {

inline void expect_sound_pdf_with_embedded_fonts(std::filesystem::path const& file)
{
    auto run = [&](std::string const& program, std::vector<std::string> arguments) {
        process::RunOptions options;
        options.spawn.program = program;
        options.spawn.arguments = std::move(arguments);
        options.timeout = std::chrono::seconds(60);
        return run_child(std::move(options));
    };
    auto checked = run("qpdf", { "--check", file.string() });
    ASSERT_TRUE(checked);
    EXPECT_TRUE(checked->status.success()) << file << ":\n" << checked->stdout_text << checked->stderr_text;
    auto listed = run("pdffonts", { file.string() });
    ASSERT_TRUE(listed);
    ASSERT_TRUE(listed->status.success()) << listed->stderr_text;
    // The rows below the two lines of headings end in "emb sub uni object ID".
    std::istringstream rows(listed->stdout_text);
    std::string row;
    std::regex columns(R"re(\s(yes|no)\s+(yes|no)\s+(yes|no)\s+\d+\s+\d+\s*$)re");
    for (int number = 0; std::getline(rows, row); ++number) {
        if (number < 2 || row.empty())
            continue;
        std::smatch match;
        ASSERT_TRUE(std::regex_search(row, match, columns)) << row;
        EXPECT_EQ(match[1], "yes") << "not embedded: " << row;
    }
}

} // namespace zephrin::test_support
