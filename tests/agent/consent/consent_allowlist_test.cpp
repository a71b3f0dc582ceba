#include "agent/consent/consent_allowlist.h"

#include "consent_fixture.h"
#include "support/no_new_descriptors.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace zephrin::agent {
namespace {

    using Allowlist = testing::AllowlistFolder;
    using Strings = std::vector<std::string>;

    TEST_F(Allowlist, the_first_grant_creates_the_folder_and_a_byte_exact_file)
    {
        EXPECT_TRUE(allowlist_entry_for("/tmp/ws", m_folder).tools.empty());
        ASSERT_TRUE(allowlist_add_grant("/tmp/ws", "bash", std::nullopt, m_folder));
        EXPECT_EQ(read(),
            "{\n"
            "  \"-tmp-ws-40884622fba0c3c6\": {\n"
            "    \"bashPrefixes\": [],\n"
            "    \"cwd\": \"/tmp/ws\",\n"
            "    \"tools\": [\n"
            "      \"bash\"\n"
            "    ]\n"
            "  }\n"
            "}");
        EXPECT_FALSE(std::filesystem::exists(m_folder / ("allowlist.json." + std::to_string(getpid()) + ".tmp")));
    }

    TEST_F(Allowlist, entries_of_the_wrong_shape_give_only_their_non_empty_texts)
    {
        struct Case {
            std::string file;
            Strings tools;
            Strings prefixes;
        };
        std::vector<Case> const cases {
            { R"({"-tmp-ws-40884622fba0c3c6":{"tools":["bash","",5,null],"bashPrefixes":"git"}})", { "bash" }, {} },
            { R"({"-tmp-ws-40884622fba0c3c6":{"tools":"bash","bashPrefixes":["git log",1]}})", {}, { "git log" } },
            { R"({"-tmp-ws-40884622fba0c3c6":["bash"]})", {}, {} },
            { R"({"-tmp-ws-40884622fba0c3c6":{"tools":["a"]},"-tmp-ws-40884622fba0c3c6":{"tools":["b"]}})", { "b" },
                {} },
            { R"(["bash"])", {}, {} },
            { "\xEF\xBB\xBF{\"-tmp-ws-40884622fba0c3c6\":{\"tools\":[\"bash\"]}}", {}, {} },
            { "{\"-tmp-ws-40884622fba0c3c6\":{\"tools\":[\"b\xFF\"]}}", {}, {} },
            { R"({"-tmp-ws-40884622fba0c3c6":{"tools":["bash"]})", {}, {} },
            { std::string(200, '[') + std::string(200, ']'), {}, {} },
        };
        for (auto const& c : cases) {
            write(c.file);
            auto entry = allowlist_entry_for("/tmp/ws", m_folder);
            EXPECT_EQ(entry.tools, c.tools) << "file: " << c.file;
            EXPECT_EQ(entry.bash_prefixes, c.prefixes) << "file: " << c.file;
        }
    }

    TEST_F(Allowlist, adding_a_tool_twice_keeps_one_and_other_folders_stay_as_read)
    {
        write(
            R"({"other":{"cwd":"/elsewhere","extra":1,"tools":["x"]},"-tmp-ws-40884622fba0c3c6":{"note":true,"bashPrefixes":["git log"]}})");
        ASSERT_TRUE(allowlist_add_grant("/tmp/ws", "bash", std::nullopt, m_folder));
        ASSERT_TRUE(allowlist_add_grant("/tmp/ws", "bash", std::nullopt, m_folder));
        auto map = allowlist_read(m_folder);
        EXPECT_EQ(map["other"], Json::parse(R"({"cwd":"/elsewhere","extra":1,"tools":["x"]})"));
        EXPECT_EQ(map["-tmp-ws-40884622fba0c3c6"],
            Json::parse(R"({"bashPrefixes":["git log"],"cwd":"/tmp/ws","tools":["bash"]})"));
    }

    TEST_F(Allowlist, a_file_that_is_no_object_is_replaced_by_one_holding_only_the_new_entry)
    {
        write(R"(["bash"])");
        ASSERT_TRUE(allowlist_add_grant("/tmp/ws", "edit_file", std::nullopt, m_folder));
        auto map = allowlist_read(m_folder);
        ASSERT_EQ(map.size(), 1u);
        EXPECT_EQ(allowlist_entry_for("/tmp/ws", m_folder).tools, Strings { "edit_file" });
    }

    TEST_F(Allowlist, spellings_of_one_folder_share_an_entry_whose_cwd_is_the_last_writer)
    {
        ASSERT_TRUE(allowlist_add_grant("/tmp/ws/", "bash", std::nullopt, m_folder));
        ASSERT_TRUE(allowlist_add_grant("/tmp/./ws", "edit_file", std::nullopt, m_folder));
        auto map = allowlist_read(m_folder);
        ASSERT_EQ(map.size(), 1u);
        EXPECT_EQ(map.begin()->at("cwd"), "/tmp/./ws");
        EXPECT_EQ(allowlist_entry_for("/tmp/ws", m_folder).tools, (Strings { "bash", "edit_file" }));
    }

    TEST_F(Allowlist, grants_stored_at_once_from_many_threads_all_survive)
    {
        std::vector<std::jthread> writers;
        for (int i = 0; i < 8; ++i) {
            writers.emplace_back([this, i] {
                for (int j = 0; j < 5; ++j)
                    EXPECT_TRUE(allowlist_add_grant(
                        "/ws/" + std::to_string(i), "tool" + std::to_string(j), std::nullopt, m_folder));
            });
        }
        writers.clear();
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(allowlist_entry_for("/ws/" + std::to_string(i), m_folder).tools.size(), 5u) << "folder " << i;
    }

    TEST_F(Allowlist, a_failed_write_leaves_the_old_file_whole)
    {
        ASSERT_TRUE(allowlist_add_grant("/tmp/ws", "bash", std::nullopt, m_folder));
        auto before = read();
        // No descriptor left for the temporary file makes the write fail, for root too.
        {
            test_support::NoNewDescriptors exhausted;
            EXPECT_FALSE(allowlist_add_grant("/tmp/ws", "edit_file", std::nullopt, m_folder));
        }
        EXPECT_EQ(read(), before);

        // A file where the folder should be.
        EXPECT_FALSE(allowlist_add_grant("/tmp/ws", "bash", std::nullopt, file() / "below"));
    }

    TEST(AllowlistPrefix, a_prefix_covers_commands_that_start_with_its_words)
    {
        Strings const prefixes { "npm run" };
        struct Case {
            std::string command;
            bool covered;
        };
        std::vector<Case> const cases {
            { "npm run build", true },
            { "npm   run\ttest", true },
            { "  npm run  ", true },
            { "npm install", false },
            { "npm", false },
            { "npm runner", false },
            { "npm run build && rm -rf x", false },
            { "npm run build | tee", false },
            { "npm run $(evil)", false },
            { "NPM run build", false },
            { "", false },
        };
        for (auto const& c : cases)
            EXPECT_EQ(allowlist_prefix_match(c.command, prefixes), c.covered) << "command: " << c.command;
    }

    TEST(AllowlistPrefix, a_prefix_of_white_space_only_covers_nothing)
    {
        EXPECT_FALSE(allowlist_prefix_match("ls", Strings { "  \t" }));
        EXPECT_FALSE(allowlist_prefix_match("ls", Strings {}));
        EXPECT_TRUE(allowlist_prefix_match("git log --oneline", Strings { " ", "git  log" }));
    }

} // namespace
} // namespace zephrin::agent
