#include "core/suite_session/suite_session.h"

#include "base/files/atomic_file.h"
#include "base/files/file_read.h"
#include "base/process/process.h"
#include "base/text/unicode.h"
#include "shell/arguments.h"
#include "shell/command_set.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <pwd.h>
#include <unistd.h>

namespace zephrin::suite_session {

namespace fs = std::filesystem;

namespace {

    // The user's profile folder: $HOME, or the password database's entry when HOME is
    // unset or empty. Unlike the XDG resolver this never falls back to "/": a session
    // written at the root of the file system would be nobody's.
    std::optional<fs::path> profile_dir()
    {
        // Under the environment's lock: the proxy commands may change variables meanwhile.
        if (auto home = process::environment_variable("HOME"); home && !home->empty())
            return fs::path(*home);
        if (passwd const* entry = getpwuid(getuid()); entry && entry->pw_dir && *entry->pw_dir)
            return fs::path(entry->pw_dir);
        return std::nullopt;
    }

    // Validates JSON text without building it, so a deeply nested payload costs no
    // recursion; records the reader's message of the first error.
    class Validator final : public nlohmann::json_sax<Json> {
    public:
        std::string message;

        bool null() override { return true; }
        bool boolean(bool) override { return true; }
        bool number_integer(number_integer_t) override { return true; }
        bool number_unsigned(number_unsigned_t) override { return true; }
        bool number_float(number_float_t, string_t const&) override { return true; }
        bool string(string_t&) override { return true; }
        bool binary(binary_t&) override { return true; }
        bool start_object(std::size_t) override { return true; }
        bool key(string_t&) override { return true; }
        bool end_object() override { return true; }
        bool start_array(std::size_t) override { return true; }
        bool end_array() override { return true; }
        bool parse_error(std::size_t, std::string const&, nlohmann::detail::exception const& error) override
        {
            // Drop the library's "[json.exception.parse_error.101] " tag; the rest is the
            // reader's description with line and column.
            std::string_view text = error.what();
            if (text.starts_with('[')) {
                if (auto end = text.find("] "); end != std::string_view::npos)
                    text.remove_prefix(end + 2);
            }
            message = text;
            return false;
        }
    };

    shell::CommandResult read_command(shell::Arguments&)
    {
        auto text = suite_session_load();
        if (!text)
            return std::unexpected(std::move(text.error()));
        if (!*text)
            return Json();
        return Json(std::move(**text));
    }

    shell::CommandResult write_command(shell::Arguments& arguments)
    {
        if (auto stored = suite_session_store(arguments.text("payload")); !stored)
            return std::unexpected(std::move(stored.error()));
        return Json();
    }

} // namespace

ErrorOr<fs::path> suite_session_path()
{
    auto home = profile_dir();
    if (!home)
        return make_error("Cannot resolve the home directory.");
    return *home / ".veltrix" / "suite" / "session.json";
}

ErrorOr<std::optional<std::string>> suite_session_load() { return load_session_file(TRY(suite_session_path())); }

ErrorOr<std::optional<std::string>> load_session_file(fs::path const& path)
{
    constexpr std::string_view FAILED = "Cannot read the suite session";

    // A larger file counts as no session, and is never held in memory whole.
    auto read = read_file_at_most(path, MAX_SESSION_BYTES);
    if (!read) {
        if (read.error().os_error == ENOENT || read.error().os_error == EFBIG)
            return std::nullopt;
        return make_error(Error::from_errno(FAILED, read.error().os_error));
    }
    std::string text = std::move(*read);
    if (!unicode::is_valid_utf8(text))
        return make_error(fmt::format("{}: stream did not contain valid UTF-8", FAILED));
    return text;
}

ErrorOr<void> check_session_payload(std::string_view payload)
{
    if (payload.size() > MAX_SESSION_BYTES)
        return make_error("The suite session is too large.");
    Validator validator;
    if (!Json::sax_parse(payload, &validator))
        return make_error("Invalid suite session: " + validator.message);
    // The text is valid JSON, so its first non-blank byte tells its type.
    auto first = payload.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos || payload[first] != '{')
        return make_error("The suite session must be a JSON object.");
    return {};
}

ErrorOr<void> suite_session_store(std::string_view payload)
{
    TRY(check_session_payload(payload));
    return write_session_file(TRY(suite_session_path()), payload);
}

ErrorOr<void> write_session_file(fs::path const& target, std::string_view payload)
{
    fs::path folder = target.parent_path();
    if (folder.empty())
        return make_error("The suite session has no folder.");
    std::error_code error;
    fs::create_directories(folder, error);
    if (error)
        return make_error(fmt::format("Cannot create {}: {}", folder.string(), os_error_text(error.value())));

    auto written = write_file_atomically(target, payload, { .mode = 0644 });
    if (!written) {
        auto const& failure = written.error();
        auto text = os_error_text(failure.os_error);
        if (atomic_write_step(failure) == AtomicWriteStep::Replace)
            return make_error(failure.with_message("Cannot save the suite session: " + text));
        return make_error(failure.with_message("Cannot write the suite session: " + text));
    }
    return {};
}

void bind_suite_session_commands(shell::CommandSet& dispatcher)
{
    MUST(dispatcher.bind("suite_session_read", read_command));
    MUST(dispatcher.bind("suite_session_write", write_command));
}

} // namespace zephrin::suite_session
