/*
 * Checks the two JSON files of the CLI config folder under a temporary home: both are written at
 * sign-in, settings are read and patched, and a stored key is scrubbed. Many tests put raw text in
 * place, call one of these operations and compare the bytes on disk, because layout and member
 * order are part of what is checked. A sign-in writes models.json afresh but merges into
 * settings.json, and the models come first, so they remain if the settings fail.
 */
#include "core/agent_host/cli_config.h"
#include "core/cli_install/cli_install_test_support.h"

#include <gtest/gtest.h>

using namespace zephrin;
using namespace zephrin::agent_host;
using namespace zephrin::cli_install::testing;

namespace {

struct CliConfigTest : ::testing::Test {
    TempHome home;

    fs::path models() const { return home.config() / "models.json"; }
    fs::path settings() const { return home.config() / "settings.json"; }
};

// Two-space indent, members sorted by name and no newline at the end: the file is compared with
// this text exactly, so a change of layout fails as well.
constexpr char const MODELS_FOR_PORT_9[] = R"({
  "providers": {
    "vxn": {
      "api": "openai-completions",
      "apiKey": "TAVO_API_KEY",
      "apiKeyEnv": "TAVO_API_KEY",
      "baseUrl": "http://127.0.0.1:9/api/v1",
      "compat": {
        "supportsDeveloperRole": false,
        "supportsReasoningEffort": false
      },
      "models": [
        {
          "contextWindow": 200000,
          "id": "default",
          "input": [
            "text",
            "image"
          ],
          "maxTokens": 32768,
          "name": "Veltrix",
          "reasoning": true
        }
      ]
    }
  }
})";

} // namespace

TEST_F(CliConfigTest, models_json_is_written_byte_for_byte_with_every_trailing_slash_gone)
{
    auto folder = write_cli_config("http://127.0.0.1:9///", std::nullopt);
    ASSERT_TRUE(folder) << folder.error().message;
    EXPECT_EQ(*folder, home.config());
    EXPECT_EQ(test_support::read_file_text(models()), MODELS_FOR_PORT_9);
    EXPECT_EQ(test_support::read_file_text(settings()), R"({
  "defaultModel": "default",
  "defaultProvider": "vxn",
  "enabledModels": [
    "vxn/default"
  ]
})");
}

TEST_F(CliConfigTest, an_organization_gives_the_model_its_header_and_an_empty_one_gives_none)
{
    struct Case {
        std::optional<std::string> organization;
        Json headers;
    };
    for (auto const& [organization, headers] : std::initializer_list<Case> {
             { std::nullopt, nullptr },
             { "", nullptr },
             { "org \"7\"", Json { { "x-organization-id", "org \"7\"" } } },
         }) {
        // The address ends in a space, so its slash is not a trailing one and stays in the middle
        // of the result.
        ASSERT_TRUE(write_cli_config(" http://box/ ", organization));
        auto model = Json::parse(test_support::read_file_text(models()))["providers"]["vxn"]["models"][0];
        EXPECT_EQ(model.contains("headers") ? model["headers"] : Json(nullptr), headers) << organization.value_or("-");
        // Only slashes are cut from the address, nothing else.
        EXPECT_EQ(
            Json::parse(test_support::read_file_text(models()))["providers"]["vxn"]["baseUrl"], " http://box/ /api/v1");
    }
}

TEST_F(CliConfigTest, a_sign_in_replaces_other_providers_and_the_model_choice_but_keeps_other_settings)
{
    // The models file is replaced as a whole, so the other provider goes. In the settings three
    // members are overwritten, the list of enabled models included, while zeta and disabledTools
    // stay.
    write_file_text(models(), R"({"providers":{"other":{"apiKey":"sk-1"},"vxn":{"apiKey":"sk-2"}}})");
    write_file_text(settings(),
        R"({"zeta":1,"enabledModels":["other/a","vxn/default"],"disabledTools":["bash"],"defaultModel":"a"})");
    ASSERT_TRUE(write_cli_config("http://127.0.0.1:9///", std::nullopt));
    EXPECT_EQ(test_support::read_file_text(models()), MODELS_FOR_PORT_9);
    EXPECT_EQ(test_support::read_file_text(settings()), R"({
  "defaultModel": "default",
  "defaultProvider": "vxn",
  "disabledTools": [
    "bash"
  ],
  "enabledModels": [
    "vxn/default"
  ],
  "zeta": 1
})");
}

TEST_F(CliConfigTest, stored_settings_that_are_no_object_count_as_empty)
{
    // An array, cut-off text, null, a string, and an object holding the byte FF, which is not
    // valid UTF-8. Reading gives an empty object without an error, and a sign-in then starts from
    // nothing.
    for (char const* stored : { "[1,2]", "{\"a\":", "null", "\"text\"", "{\"a\":\"\xff\"}" }) {
        write_file_text(settings(), stored);
        EXPECT_EQ(MUST(get_cli_settings()), Json::object()) << stored;
        ASSERT_TRUE(write_cli_config("http://box", std::nullopt));
        EXPECT_EQ(Json::parse(test_support::read_file_text(settings())),
            Json::parse(R"({"defaultModel":"default","defaultProvider":"vxn","enabledModels":["vxn/default"]})"))
            << stored;
    }
}

TEST_F(CliConfigTest, the_folder_and_the_files_are_private_to_the_user)
{
    ASSERT_TRUE(write_cli_config("http://box", std::nullopt));
    EXPECT_EQ(mode_of(home.home / ".veltrix"), 0700u);
    EXPECT_EQ(mode_of(home.config()), 0700u);
    EXPECT_EQ(mode_of(models()), 0600u);
    EXPECT_EQ(mode_of(settings()), 0600u);
}

TEST_F(CliConfigTest, a_folder_that_cannot_be_made_and_a_file_that_cannot_be_written_are_named)
{
    // A plain file under the folder's name makes the creation fail even for a user whom
    // permissions do not hold back.
    write_file_text(home.home / ".veltrix", "a file where the folder goes");
    auto blocked = write_cli_config("http://box", std::nullopt);
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().message.starts_with("Cannot create the CLI config directory: "))
        << blocked.error().message;
    fs::remove(home.home / ".veltrix");

    // A directory in the place of settings.json makes the write fail with EISDIR, 21 on Linux,
    // while models.json can still be written.
    fs::create_directories(settings());
    auto unwritable = write_cli_config("http://box", std::nullopt);
    ASSERT_FALSE(unwritable);
    EXPECT_TRUE(unwritable.error().message.starts_with("Cannot write settings.json: Is a directory (os error 21)"))
        << unwritable.error().message;
    // The models file was written before the settings failed, and stays.
    EXPECT_TRUE(test_support::read_file_text(models()).find("http://box/api/v1") != std::string::npos);
}

TEST(CliMergePatch, members_merge_by_key_nulls_remove_and_copied_objects_keep_their_nulls)
{
    struct Case {
        char const* target;
        char const* patch;
        char const* merged;
    };
    // A null removes a member where both sides hold an object; where the target has no object to
    // merge into, the patch is copied with its nulls. So {"z":null} inside x removes z and leaves
    // w, while {"x":{"y":null}} on an empty target keeps y as null. Arrays and scalars are
    // replaced whole.
    for (auto const& [target, patch, merged] : std::initializer_list<Case> {
             { R"({"a":1,"b":2})", R"({"a":null,"c":{"d":null}})", R"({"b":2,"c":{"d":null}})" },
             { R"({"a":1,"b":2})", R"({"a":null})", R"({"b":2})" },
             { R"({"x":{"z":2}})", R"({"x":{"y":1}})", R"({"x":{"y":1,"z":2}})" },
             { R"({"x":{"z":2,"w":1}})", R"({"x":{"z":null}})", R"({"x":{"w":1}})" },
             { R"({"x":[2,3]})", R"({"x":[1]})", R"({"x":[1]})" },
             { R"({})", R"({"x":{"y":null}})", R"({"x":{"y":null}})" },
             { R"({"x":5})", R"({"x":{"y":null,"z":1}})", R"({"x":{"y":null,"z":1}})" },
             { R"({"b":1})", R"({"a":null})", R"({"b":1})" },
             { R"({"a":1})", R"(5)", R"(5)" },
             { R"({"a":1})", R"(null)", R"(null)" },
             { R"([1])", R"({"a":null,"b":1})", R"({"a":null,"b":1})" },
         }) {
        Json value = Json::parse(target);
        merge_json_patch(value, Json::parse(patch));
        EXPECT_EQ(value, Json::parse(merged)) << target << " + " << patch;
    }
}

TEST_F(CliConfigTest, settings_are_read_without_creating_anything_and_patched_in_the_text_form)
{
    // Comes before the first write, which creates the folder: a read with no file gives an empty
    // object and must leave nothing behind.
    EXPECT_EQ(MUST(get_cli_settings()), Json::object());
    EXPECT_FALSE(fs::exists(home.home / ".veltrix"));

    write_file_text(settings(), R"({"b":2,   "a":1})");
    // An empty patch changes no value but still writes the file, which brings it into the sorted,
    // indented form.
    auto merged = set_cli_settings(Json::object());
    ASSERT_TRUE(merged) << merged.error().message;
    EXPECT_EQ(test_support::read_file_text(settings()), "{\n  \"a\": 1,\n  \"b\": 2\n}");

    // The null for a removes it, while the null inside c stays because c is new. Empty containers
    // are written on one line, and é as itself, without an escape.
    merged = set_cli_settings(Json::parse(R"({"a":null,"c":{"d":null},"e":[],"f":{},"g":"é"})"));
    ASSERT_TRUE(merged);
    EXPECT_EQ(test_support::read_file_text(settings()),
        "{\n  \"b\": 2,\n  \"c\": {\n    \"d\": null\n  },\n  \"e\": [],\n  \"f\": {},\n  \"g\": \"é\"\n}");
    EXPECT_EQ(*merged, MUST(get_cli_settings()));
}

TEST_F(CliConfigTest, a_patch_that_is_no_object_replaces_the_settings_and_reads_back_empty)
{
    // The null overwrites the stored object and is returned as the merged value. The read that
    // follows treats it as no object, so the two results differ.
    write_file_text(settings(), R"({"a":1})");
    EXPECT_EQ(MUST(set_cli_settings(Json(nullptr))), Json(nullptr));
    EXPECT_EQ(test_support::read_file_text(settings()), "null");
    EXPECT_EQ(MUST(get_cli_settings()), Json::object());
}

TEST_F(CliConfigTest, the_scrub_names_the_variable_in_both_key_fields_and_rewrites_nothing_else)
{
    struct Case {
        char const* stored;
        char const* after; // nullptr: the file is left byte for byte
    };
    // A provider without a key gets both fields all the same, and another provider's key is left
    // alone. The fourth row has a space after a comma, which a rewrite would move.
    for (auto const& [stored, after] : std::initializer_list<Case> {
             { R"({"providers":{"vxn":{}}})",
                 "{\n  \"providers\": {\n    \"vxn\": {\n      \"apiKey\": \"TAVO_API_KEY\",\n"
                 "      \"apiKeyEnv\": \"TAVO_API_KEY\"\n    }\n  }\n}" },
             { R"({"providers":{"vxn":{"apiKey":"sk-live","zz":1,"apiKeyEnv":"TAVO_API_KEY"}}})",
                 "{\n  \"providers\": {\n    \"vxn\": {\n      \"apiKey\": \"TAVO_API_KEY\",\n"
                 "      \"apiKeyEnv\": \"TAVO_API_KEY\",\n      \"zz\": 1\n    }\n  }\n}" },
             { R"({"providers":{"other":{"apiKey":"sk-live"}}})", nullptr },
             { R"({"providers":{"vxn":{"apiKey":"TAVO_API_KEY", "apiKeyEnv":"TAVO_API_KEY"}}})", nullptr },
             { R"({"providers":{"vxn":"sk-live"}})", nullptr },
         }) {
        write_file_text(models(), stored);
        scrub_models_json_api_key();
        EXPECT_EQ(test_support::read_file_text(models()), after ? after : stored) << stored;
    }
}
