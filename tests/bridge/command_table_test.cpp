/*
 * Pins the contents of the command table, so that an added, dropped or altered entry shows up as a
 * changed count, key or kind. Some tests walk command_table() and tally what they find into
 * ordered maps, which are compared whole with fixed numbers; others look up single parameters
 * through the two helpers. The last one builds a CommandSet from the same table and checks that
 * each name leads back to its own index. The counts overlap, so a deliberate change to the table
 * needs matching changes in several tests at once.
 */
#include "bridge/command_table.h"
#include "records/record_kinds.h"
#include "shell/arguments.h"
#include "shell/command_set.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <string>

using namespace zephrin;
using namespace zephrin::bridge;
using namespace zephrin::shell;

namespace {

CommandSpec const& command(std::string_view name)
{
    auto table = command_table();
    auto found
        = std::find_if(table.begin(), table.end(), [&](auto const& definition) { return definition.name == name; });
    EXPECT_NE(found, table.end()) << name;
    return *found;
}

// Null means that the command has no parameter with this key, which a caller must test before
// reading the kind. Keys are checked to be unique within a command further down, so the first
// match is the only one.
Param const* param(std::string_view name, std::string_view key)
{
    for (auto const& entry : command(name).params) {
        if (entry.key == key)
            return &entry;
    }
    return nullptr;
}

} // namespace

TEST(CommandTable, holds_171_unique_commands_by_mode)
{
    auto table = command_table();
    EXPECT_EQ(table.size(), 171u);
    std::set<std::string_view> names;
    std::map<Mode, int> modes;
    for (auto const& definition : table) {
        // insert gives false in second for a name already in the set, so a duplicate is named in
        // the failure even when the total still comes to 171.
        EXPECT_TRUE(names.insert(definition.name).second) << "twice: " << definition.name;
        ++modes[definition.mode];
    }
    // The three modes add up to the whole table: 38 + 85 + 48 = 171. A command moved from one mode
    // to another keeps the total and changes two of these numbers.
    EXPECT_EQ(modes[Mode::Sync], 38);
    EXPECT_EQ(modes[Mode::Task], 85);
    EXPECT_EQ(modes[Mode::Blocking], 48);
}

TEST(CommandTable, counts_commands_by_owning_subsystem)
{
    std::map<int, int> owners;
    for (auto const& definition : command_table())
        ++owners[static_cast<int>(definition.owner)];
    // The keys are the numeric values of Owner, so renumbering its enumerators changes this map
    // although no command moved. The counts again sum to 171.
    std::map<int, int> const expected { { 1, 11 }, { 3, 1 }, { 9, 20 }, { 10, 23 }, { 11, 31 }, { 12, 16 }, { 13, 6 },
        { 14, 19 }, { 15, 8 }, { 16, 4 }, { 17, 7 }, { 18, 25 } };
    EXPECT_EQ(owners, expected);
}

TEST(CommandTable, counts_names_by_byte_length)
{
    std::map<size_t, int> lengths;
    for (auto const& definition : command_table())
        ++lengths[definition.name.size()];
    // No name has 6, 7, 9 or 33 bytes and none is longer than 34; the last test of this table uses
    // strings of such lengths as names that must not be found.
    std::map<size_t, int> const expected { { 5, 1 }, { 8, 1 }, { 10, 1 }, { 11, 4 }, { 12, 6 }, { 13, 7 }, { 14, 10 },
        { 15, 6 }, { 16, 18 }, { 17, 11 }, { 18, 12 }, { 19, 14 }, { 20, 11 }, { 21, 13 }, { 22, 10 }, { 23, 10 },
        { 24, 4 }, { 25, 10 }, { 26, 5 }, { 27, 5 }, { 28, 1 }, { 29, 3 }, { 30, 4 }, { 31, 1 }, { 32, 1 }, { 34, 2 } };
    EXPECT_EQ(lengths, expected);
}

TEST(CommandTable, every_entry_is_well_formed)
{
    for (auto const& definition : command_table()) {
        SCOPED_TRACE(std::string(definition.name));
        EXPECT_LE(definition.params.size(), Arguments::MAX_PARAMS);
        EXPECT_TRUE(std::all_of(
            definition.name.begin(), definition.name.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; }));
        std::set<std::string_view> keys;
        bool injected_seen = false;
        for (auto const& entry : definition.params) {
            EXPECT_TRUE(keys.insert(entry.key).second) << "key twice: " << entry.key;
            // JSON keys come first, so a rejection for a missing key never depends on
            // whether a state has been registered.
            if (is_injected(entry.kind))
                injected_seen = true;
            else
                EXPECT_FALSE(injected_seen) << "JSON key after an injected value: " << entry.key;
            // These four kinds carry a type name that must lead to a record reader, because a
            // record argument without one is refused when the command is called. A managed state
            // names its state type instead, and the remaining kinds must leave the type empty.
            bool record = entry.kind == Kind::Record || entry.kind == Kind::OptionalRecord
                || entry.kind == Kind::RecordList || entry.kind == Kind::OptionalRecordList;
            if (record)
                EXPECT_NE(records::record_check(entry.type), nullptr) << "no reader for " << entry.type;
            else if (entry.kind == Kind::ManagedState)
                EXPECT_EQ(entry.type, "TunnelManager");
            else
                EXPECT_TRUE(entry.type.empty()) << entry.key;
        }
    }
}

TEST(CommandTable, counts_kinds_and_injected_values)
{
    std::map<Kind, int> kinds;
    std::map<std::string_view, int> records;
    for (auto const& definition : command_table()) {
        for (auto const& entry : definition.params) {
            ++kinds[entry.kind];
            // A managed state's type names a state, not a record, so it is kept out. The record
            // kinds below cover 7 + 3 + 1 + 1 = 12 parameters, which is also the sum of
            // expected_records. The record type "Channel" there is not Kind::Channel, whose type
            // is empty.
            if (!entry.type.empty() && entry.kind != Kind::ManagedState)
                ++records[entry.type];
        }
    }
    EXPECT_EQ(kinds[Kind::Text], 107);
    EXPECT_EQ(kinds[Kind::OptionalText], 18);
    EXPECT_EQ(kinds[Kind::Boolean], 6);
    EXPECT_EQ(kinds[Kind::OptionalBoolean], 2);
    EXPECT_EQ(kinds[Kind::Number], 2);
    EXPECT_EQ(kinds[Kind::Byte], 3);
    EXPECT_EQ(kinds[Kind::U32], 2);
    EXPECT_EQ(kinds[Kind::U64], 6);
    EXPECT_EQ(kinds[Kind::OptionalU16], 1);
    EXPECT_EQ(kinds[Kind::OptionalU64], 6);
    EXPECT_EQ(kinds[Kind::Texts], 2);
    EXPECT_EQ(kinds[Kind::OptionalTexts], 1);
    EXPECT_EQ(kinds[Kind::Bytes], 3);
    EXPECT_EQ(kinds[Kind::TextMap], 2);
    EXPECT_EQ(kinds[Kind::AnyJson], 5);
    EXPECT_EQ(kinds[Kind::OptionalAnyJson], 2);
    EXPECT_EQ(kinds[Kind::Channel], 4);
    EXPECT_EQ(kinds[Kind::Record], 7);
    EXPECT_EQ(kinds[Kind::OptionalRecord], 3);
    EXPECT_EQ(kinds[Kind::RecordList], 1);
    EXPECT_EQ(kinds[Kind::OptionalRecordList], 1);
    EXPECT_EQ(kinds[Kind::AppHandle], 52);
    EXPECT_EQ(kinds[Kind::CallingWindow], 3);
    EXPECT_EQ(kinds[Kind::CallingWebview], 4);
    EXPECT_EQ(kinds[Kind::CallingWebviewWindow], 1);
    EXPECT_EQ(kinds[Kind::ManagedState], 7);
    EXPECT_EQ(kinds[Kind::RawRequest], 1);
    std::map<std::string_view, int> const expected_records { { "Channel", 3 }, { "ChangeWifiRequest", 1 },
        { "DotBounds", 2 }, { "DotZone", 1 }, { "ShareTarget", 1 }, { "StaticIPConfig", 1 }, { "TunnelConfig", 1 },
        { "VaultDelete", 1 }, { "WifiCredentials", 1 } };
    EXPECT_EQ(records, expected_records);
}

TEST(CommandTable, channel_keys_belong_to_their_four_commands)
{
    // Keyed by command, so a second channel in one command would overwrite the first. The kinds
    // test counts four channel parameters in all; with four commands here, that leaves exactly one
    // for each.
    std::map<std::string_view, std::string_view> channels;
    for (auto const& definition : command_table()) {
        for (auto const& entry : definition.params) {
            if (entry.kind == Kind::Channel)
                channels[definition.name] = entry.key;
        }
    }
    std::map<std::string_view, std::string_view> const expected { { "agent_connect", "onMessage" },
        { "upload_session_audio", "onProgress" }, { "install_update_keeping_app", "onEvent" },
        { "start_native_screen_share", "onFrame" } };
    EXPECT_EQ(channels, expected);
}

// Keys that share a name but not a kind across commands, where a slip in the table
// would change what the interface may send.
TEST(CommandTable, same_key_differs_by_command_where_it_should)
{
    struct Case {
        std::string_view command;
        std::string_view key;
        Kind kind;
    };
    // Several rows share a key on purpose: content is Bytes for create_temp_file, Text for
    // agent_write_project_instructions and AnyJson for generate_pdf.
    Case const cases[] = {
        { "agent_connect", "organizationId", Kind::OptionalText },
        { "agent_serve_start", "organizationId", Kind::OptionalText },
        { "install_cli", "organizationId", Kind::OptionalText },
        { "install_tavo", "organizationId", Kind::OptionalText },
        { "tunnel_connect_to_peer", "organizationId", Kind::Text },
        { "create_temp_file", "content", Kind::Bytes },
        { "append_to_temp_file", "content", Kind::Bytes },
        { "recording_vault_append", "content", Kind::Bytes },
        { "agent_write_project_instructions", "content", Kind::Text },
        { "generate_pdf", "content", Kind::AnyJson },
        { "agent_send", "message", Kind::AnyJson },
        { "agent_git_commit", "message", Kind::Text },
        { "set_cli_settings", "patch", Kind::AnyJson },
        { "set_ssh_servers", "servers", Kind::AnyJson },
        { "test_ssh_server", "server", Kind::AnyJson },
        { "set_window_theme_color", "r", Kind::Byte },
        { "place_recorder_pill", "width", Kind::Number },
        { "check_update_on_channel", "channel", Kind::Record },
        { "get_version_history", "channel", Kind::OptionalRecord },
        { "rollback_to_version", "channel", Kind::OptionalRecord },
        { "tunnel_connect_to_peer", "localProxyPort", Kind::OptionalU16 },
        { "read_system_audio_capture_pcm", "maxSamples", Kind::U32 },
        { "install_update_keeping_app", "rid", Kind::U32 },
        { "collect_chat_drop_paths", "maxFiles", Kind::U64 },
        { "collect_chat_drop_paths", "maxBytes", Kind::U64 },
        { "collect_chat_drop_paths", "maxEntries", Kind::U64 },
        { "agent_write_project_instructions", "force", Kind::Boolean },
        { "agent_git_switch_branch", "create", Kind::Boolean },
    };
    for (auto const& entry : cases) {
        auto const* found = param(entry.command, entry.key);
        // Ends the test on a missing parameter, since the next line reads through the pointer.
        ASSERT_NE(found, nullptr) << entry.command << " " << entry.key;
        EXPECT_EQ(found->kind, entry.kind) << entry.command << " " << entry.key;
    }

    // profileKey is optional for agent_serve_stop alone.
    for (auto const& definition : command_table()) {
        for (auto const& entry : definition.params) {
            if (entry.key == "profileKey") {
                EXPECT_EQ(entry.kind, definition.name == "agent_serve_stop" ? Kind::OptionalText : Kind::Text)
                    << definition.name;
            }
        }
    }
}

TEST(CommandTable, the_dispatcher_finds_every_name_and_nothing_else)
{
    // find must give back the entry's position in the table the set was built from, not merely
    // report that the name exists.
    CommandSet dispatcher(command_table());
    auto table = command_table();
    for (size_t index = 0; index < table.size(); ++index)
        EXPECT_EQ(dispatcher.find(table[index].name), index) << table[index].name;

    // These differ from a plausible name in case, in a space or newline at either end, or in
    // length. The explicit length 6 keeps the NUL in the last string; without it the string would
    // stop there and be plain "greet".
    std::string const near_misses[] = { "Greet", "GREET", "greet ", " greet", "gree", "greet\n", "suite_session_read ",
        "Suite_session_read", "", std::string(6, 'a'), std::string(7, 'a'), std::string(9, 'a'), std::string(33, 'a'),
        std::string(35, 'a'), std::string(1000, 'a'), std::string("greet\0", 6) };
    for (auto const& name : near_misses)
        EXPECT_FALSE(dispatcher.find(name)) << name;
}
