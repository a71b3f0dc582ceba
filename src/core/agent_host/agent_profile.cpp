/*
 * Turns a profile key into a folder path under the agent root. The key is checked, then hashed, so
 * its own characters, such as "/" or "..", never reach the path. The root is worked out anew on
 * each call, so a changed TAVO_HOME moves later lookups.
 */
#include "core/agent_host/agent_profile.h"

#include "base/process/process.h"
#include "base/text/unicode.h"
#include "base/x509/x509.h"
#include "core/agent_host/cli_config.h"

#include <cstdlib>

namespace zephrin::agent_host {

namespace {

    bool is_valid_key(std::string_view key)
    {
        // The limit counts bytes, so 2049 two-byte characters (4098 bytes) already fail.
        return key.size() <= MAX_PROFILE_KEY_BYTES && !unicode::trim_white_space(key).empty();
    }

    ErrorOr<std::filesystem::path> agent_root_folder()
    {
        // Under the environment's lock: the proxy commands may change variables meanwhile.
        if (auto value = process::environment_variable("TAVO_HOME")) {
            std::string_view text(*value);
            // Trimming only tests for blankness; the path keeps the value's own spaces.
            if (unicode::is_valid_utf8(text) && !unicode::trim_white_space(text).empty())
                return std::filesystem::path(text);
        }
        auto home = user_home_dir();
        if (!home)
            return make_error(NO_PROFILE_FOLDER_TEXT);
        return *home / ".veltrix" / "harness";
    }

} // namespace

ErrorOr<std::string> agent_profile_id(std::string_view profile_key)
{
    if (!is_valid_key(profile_key))
        return make_error(INVALID_PROFILE_TEXT, ErrorKind::InvalidInput);
    return x509::sha256_hex(profile_key);
}

ErrorOr<std::filesystem::path> agent_profile_dir(std::string_view profile_key)
{
    auto folder = TRY(agent_root_folder()) / "profiles";
    auto id = TRY(agent_profile_id(profile_key));
    return folder / id;
}

} // namespace zephrin::agent_host
