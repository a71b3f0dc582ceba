#include "core/agent_host/cli_config.h"

#include "base/atomic_file.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/strict_json.h"

#include <fstream>
#include <iterator>
#include <sys/stat.h>

namespace zephrin::agent_host {

namespace {

    constexpr char const KEY_VARIABLE[] = "TAVO_API_KEY";
    // A configuration file is small; anything larger is not one we wrote and is left be.
    constexpr std::uintmax_t MAX_MODELS_FILE_BYTES = 4 * 1024 * 1024;

    std::optional<std::string> read_small_file(std::filesystem::path const& path)
    {
        std::error_code error;
        auto size = std::filesystem::file_size(path, error);
        if (error || size > MAX_MODELS_FILE_BYTES)
            return std::nullopt;
        std::ifstream stream(path, std::ios::binary);
        if (!stream)
            return std::nullopt;
        std::string text((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
        if (stream.bad())
            return std::nullopt;
        return text;
    }

} // namespace

ErrorOr<std::filesystem::path> user_home_dir()
{
    auto home = paths::home_dir();
    if (home.empty())
        return make_error(NO_HOME_TEXT, ErrorKind::NotFound);
    return home;
}

ErrorOr<std::filesystem::path> cli_config_dir() { return TRY(user_home_dir()) / ".veltrix" / "agent"; }

ErrorOr<std::filesystem::path> ssh_config_path() { return TRY(cli_config_dir()) / "ssh.json"; }

void scrub_models_json_api_key()
{
    auto folder = cli_config_dir();
    if (!folder)
        return;
    auto path = *folder / "models.json";
    auto text = read_small_file(path);
    if (!text)
        return;
    // Plain JSON: a file the program rewrites is written with its keys in byte order.
    auto parsed = json::parse_text(*text, json::DuplicateMembers::KeepLater);
    if (!parsed || !parsed->is_object())
        return;
    Json& models = *parsed;
    auto providers = models.find("providers");
    if (providers == models.end() || !providers->is_object())
        return;
    auto provider = providers->find("vxn");
    if (provider == providers->end() || !provider->is_object())
        return;
    auto names_variable = [&](char const* key) {
        auto member = provider->find(key);
        return member != provider->end() && member->is_string() && member->get<std::string>() == KEY_VARIABLE;
    };
    if (names_variable("apiKey") && names_variable("apiKeyEnv"))
        return;
    (*provider)["apiKey"] = KEY_VARIABLE;
    (*provider)["apiKeyEnv"] = KEY_VARIABLE;
    (void)write_file_atomically(path, models.dump(2));
}

} // namespace zephrin::agent_host
