#pragma once

#include "agent/tools/agent_tool.h"
#include "agent/tools/tool_result_view.h"
#include "support/file_text.h"
#include "support/temp_dir.h"

#include "base/files/fd.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

// A temporary folder holding a workspace "ws" (the session's root and working folder) and
// a folder "outside" beside it, for the tests of the file tools.
class FileToolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_top = m_temp.path;
        std::filesystem::create_directories(ws());
        std::filesystem::create_directories(outside());
    }

    // The temporary folder that holds both.
    std::filesystem::path const& top() const { return m_top; }
    std::filesystem::path ws() const { return m_top / "ws"; }
    std::filesystem::path outside() const { return m_top / "outside"; }

    static void write(std::filesystem::path const& file, std::string_view bytes)
    {
        zephrin::test_support::write_file_text(file, bytes);
    }
    // "ok " and the result text, or "err " and the error text.
    std::string run(zephrin::agent::FileTool const& tool, zephrin::Json const& arguments,
        std::filesystem::path const& cwd = {}) const
    {
        zephrin::agent::ToolContext context;
        context.root = ws().string();
        context.cwd = cwd.empty() ? ws().string() : cwd.string();
        auto outcome = zephrin::agent::test::model_view(tool.execute(arguments, context));
        return outcome ? "ok " + *outcome : "err " + outcome.error();
    }

private:
    zephrin::test_support::TempDir m_temp { "zephrin-filetools" };
    std::filesystem::path m_top;
};

// Trades the places of two entries of a folder (renameat2 with RENAME_EXCHANGE, so each
// name always holds one of them) over and over on a thread of its own, until destroyed.
class EntrySwapper {
public:
    EntrySwapper(std::filesystem::path const& folder, std::string first, std::string second)
        : m_folder(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC))
        , m_first(std::move(first))
        , m_second(std::move(second))
        , m_thread([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                if (::renameat2(m_folder.get(), m_first.c_str(), m_folder.get(), m_second.c_str(), RENAME_EXCHANGE)
                    == 0)
                    ++m_swaps;
            }
        })
    {
    }

    int swaps() const { return m_swaps.load(); }

private:
    zephrin::UniqueFd m_folder;
    std::string m_first;
    std::string m_second;
    std::atomic<int> m_swaps = 0;
    std::jthread m_thread;
};
