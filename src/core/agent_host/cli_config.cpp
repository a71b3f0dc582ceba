/*
 * Keeps settings.json and models.json in the agent's configuration folder under the user's home. A
 * full write or a patch first makes sure the folder exists, builds the JSON document in memory,
 * then replaces the file with it. Models.json gets the name of an environment variable where an
 * API key would stand, and the scrub brings a file already on disk to that same form. Reads yield
 * an object in every case, which the merging and indexing code relies on.
 */
#include "core/agent_host/cli_config.h"

#include "base/files/atomic_file.h"
#include "base/files/file_read.h"
#include "base/files/paths.h"
#include "base/json/json_text.h"
#include "base/json/strict_json.h"
#include "base/text/unicode.h"

#include <iterator>

namespace zephrin::agent_host {

namespace {

    namespace fs = std::filesystem;

    constexpr char const KEY_VARIABLE[] = "TAVO_API_KEY";
    constexpr char const PROVIDER_ID[] = "vxn";
    constexpr char const MODEL_ID[] = "default";
    // A configuration file is small; anything larger is not one we wrote and is left be.
    constexpr std::uintmax_t MAX_CONFIG_FILE_BYTES = 4 * 1024 * 1024;

    std::optional<std::string> read_small_file(fs::path const& path)
    {
        auto text = read_file_at_most(path, MAX_CONFIG_FILE_BYTES);
        if (!text)
            return std::nullopt;
        return std::move(*text);
    }

    std::string system_text(Error const& error)
    {
        // The system's text is preferred when an error number is set; otherwise the error's own
        // message is used.
        return error.os_error != 0 ? os_error_text(error.os_error) : error.message;
    }

} // namespace

ErrorOr<fs::path> user_home_dir()
{
    auto home = paths::home_dir();
    // An empty home must fail here: the folders appended by callers would otherwise form a path
    // relative to the current directory.
    if (home.empty())
        return make_error(NO_HOME_TEXT, ErrorKind::NotFound);
    return home;
}

ErrorOr<fs::path> cli_config_dir() { return TRY(user_home_dir()) / ".veltrix" / "agent"; }

ErrorOr<fs::path> ssh_config_path() { return TRY(cli_config_dir()) / "ssh.json"; }

ErrorOr<fs::path> ensure_cli_config_dir()
{
    fs::path folder = TRY(cli_config_dir());
    // The settings and model files inside hold keys.
    if (auto made = create_private_folders(folder); !made)
        return make_error(std::move(made).error().with_context("Cannot create the CLI config directory: "));
    return folder;
}

std::string cli_json_text(Json const& value)
{
    json::JsonWriter writer(json::Layout::Pretty);
    writer.value(value);
    return writer.take();
}

ErrorOr<void> write_cli_json_file(fs::path const& path, Json const& value)
{
    auto written = write_file_atomically(path, cli_json_text(value), AtomicWriteOptions { .mode = 0600 });
    // The message names only the file, not its folder; kind and system error number are carried
    // over so callers can still tell failures apart.
    if (!written)
        return make_error(Error { "Cannot write " + path.filename().string() + ": " + system_text(written.error()),
            written.error().kind, written.error().os_error });
    return {};
}

Json read_json_file_or_empty(fs::path const& path)
{
    auto text = read_small_file(path);
    if (!text || !unicode::is_valid_utf8(*text))
        return Json::object();
    // Of repeated members the later one counts: {"a":1,"a":2} reads as a = 2.
    auto parsed = json::parse_text(*text, json::DuplicateMembers::KeepLater);
    if (!parsed || !parsed->is_object())
        return Json::object();
    return std::move(*parsed);
}

// Merges objects member by member, with null meaning removal. For example {"a":{"b":1,"c":2}}
// patched with {"a":{"b":null,"d":3}} becomes {"a":{"c":2,"d":3}}.
void merge_json_patch(Json& target, Json const& patch)
{
    // Arrays and plain values are replaced whole, never joined, and this also ends the recursion.
    if (!target.is_object() || !patch.is_object()) {
        target = patch;
        return;
    }
    for (auto const& [key, value] : patch.items()) {
        if (value.is_null()) {
            target.erase(key);
            continue;
        }
        // A new member starts as null, which is no object, so the patch member is
        // copied whole below.
        merge_json_patch(target[key], value);
    }
}

Json cli_models_document(std::string_view box_address, std::optional<std::string> const& organization_id)
{
    std::string base_url(box_address);
    // All trailing slashes go, so "box//" gives "box/api/v1" and not a doubled slash.
    while (!base_url.empty() && base_url.back() == '/')
        base_url.pop_back();
    base_url += "/api/v1";

    Json model = {
        { "contextWindow", 200000 },
        { "id", MODEL_ID },
        { "input", Json::array({ "text", "image" }) },
        { "maxTokens", 32768 },
        { "name", "Veltrix" },
        { "reasoning", true },
    };
    // An empty organisation counts as none: the model then has no headers member at all.
    if (organization_id && !organization_id->empty())
        model["headers"] = Json { { "x-organization-id", *organization_id } };
    Json provider = {
        { "api", "openai-completions" },
        { "apiKey", KEY_VARIABLE },
        { "apiKeyEnv", KEY_VARIABLE },
        { "baseUrl", base_url },
        { "compat", Json { { "supportsDeveloperRole", false }, { "supportsReasoningEffort", false } } },
        { "models", Json::array({ model }) },
    };
    return Json { { "providers", Json { { PROVIDER_ID, provider } } } };
}

ErrorOr<fs::path> write_cli_config(std::string_view box_address, std::optional<std::string> const& organization_id)
{
    fs::path folder = TRY(ensure_cli_config_dir());
    Json models = cli_models_document(box_address, organization_id);
    // Starting from the stored settings keeps every member other than the three set below.
    Json settings = read_json_file_or_empty(folder / "settings.json");
    settings["defaultProvider"] = PROVIDER_ID;
    settings["defaultModel"] = MODEL_ID;
    settings["enabledModels"] = Json::array({ std::string(PROVIDER_ID) + "/" + MODEL_ID });
    // Models go first because the settings refer to the provider and model defined there; if this
    // write fails, the settings stay as they were.
    TRY(write_cli_json_file(folder / "models.json", models));
    TRY(write_cli_json_file(folder / "settings.json", settings));
    return folder;
}

// Does not create the folder; a missing file reads as {}, and only a missing home is an error.
ErrorOr<Json> get_cli_settings() { return read_json_file_or_empty(TRY(cli_config_dir()) / "settings.json"); }

ErrorOr<Json> set_cli_settings(Json const& patch)
{
    fs::path folder = TRY(ensure_cli_config_dir());
    auto path = folder / "settings.json";
    Json settings = read_json_file_or_empty(path);
    merge_json_patch(settings, patch);
    TRY(write_cli_json_file(path, settings));
    return settings;
}

// Does its work without reporting: no home, no such provider or a failed write simply ends it.
void scrub_models_json_api_key()
{
    auto folder = cli_config_dir();
    if (!folder)
        return;
    auto path = *folder / "models.json";
    Json models = read_json_file_or_empty(path);
    auto providers = models.find("providers");
    if (providers == models.end() || !providers->is_object())
        return;
    auto provider = providers->find(PROVIDER_ID);
    if (provider == providers->end() || !provider->is_object())
        return;
    // A missing member or one that is not a string counts as not naming the variable.
    auto names_variable = [&](char const* key) {
        auto member = provider->find(key);
        return member != provider->end() && member->is_string() && member->get<std::string>() == KEY_VARIABLE;
    };
    // Both members must already match to skip the write, so repeated calls leave a finished file
    // untouched.
    if (names_variable("apiKey") && names_variable("apiKeyEnv"))
        return;
    (*provider)["apiKey"] = KEY_VARIABLE;
    (*provider)["apiKeyEnv"] = KEY_VARIABLE;
    (void)write_cli_json_file(path, models);
}

} // namespace zephrin::agent_host
