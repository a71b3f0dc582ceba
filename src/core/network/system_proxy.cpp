#include "core/network/system_proxy.h"

#include "core/network/proxy_override.h"
#include "core/network/proxy_text.h"

#include <fmt/format.h>
#include <map>
#include <mutex>
#include <vector>

namespace zephrin::network {

using namespace std::chrono_literals;

namespace {

    constexpr std::string_view GNOME_SCHEMA = "org.gnome.system.proxy";
    // gsettings answers from a local database; a desktop that takes longer is broken.
    constexpr auto GSETTINGS_LIMIT = 3s;

    std::string ascii_lower(std::string_view text)
    {
        std::string out(text);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c + 32);
        }
        return out;
    }

    // Reads one GVariant text literal ('…' or "…" with backslash escapes) at the start
    // of `text`; moves `text` past it.
    std::optional<std::string> read_gvariant_string(std::string_view& text)
    {
        if (text.empty() || (text[0] != '\'' && text[0] != '"'))
            return std::nullopt;
        char quote = text[0];
        std::string out;
        size_t i = 1;
        while (i < text.size()) {
            char c = text[i];
            if (c == quote) {
                text.remove_prefix(i + 1);
                return out;
            }
            if (c == '\\' && i + 1 < text.size()) {
                char escaped = text[i + 1];
                i += 2;
                switch (escaped) {
                case 'n':
                    out += '\n';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'v':
                    out += '\v';
                    break;
                case 'u':
                case 'U': {
                    size_t digits = escaped == 'u' ? 4 : 8;
                    if (i + digits > text.size())
                        return std::nullopt;
                    uint32_t code = 0;
                    for (size_t k = 0; k < digits; ++k) {
                        char h = text[i + k];
                        uint32_t value = (h >= '0' && h <= '9') ? h - '0'
                            : (h >= 'a' && h <= 'f')            ? h - 'a' + 10
                            : (h >= 'A' && h <= 'F')            ? h - 'A' + 10
                                                                : 99;
                        if (value > 15)
                            return std::nullopt;
                        code = code * 16 + value;
                    }
                    i += digits;
                    if (code < 0x80) {
                        out += static_cast<char>(code);
                    } else if (code < 0x800) {
                        out += static_cast<char>(0xC0 | (code >> 6));
                        out += static_cast<char>(0x80 | (code & 0x3F));
                    } else if (code < 0x10000) {
                        out += static_cast<char>(0xE0 | (code >> 12));
                        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
                        out += static_cast<char>(0x80 | (code & 0x3F));
                    } else {
                        out += static_cast<char>(0xF0 | (code >> 18));
                        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
                        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
                        out += static_cast<char>(0x80 | (code & 0x3F));
                    }
                    break;
                }
                default:
                    out += escaped;
                    break;
                }
                continue;
            }
            out += c;
            ++i;
        }
        return std::nullopt;
    }

    std::string_view skip_blanks(std::string_view text)
    {
        while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
            text.remove_prefix(1);
        return text;
    }

    // "['a', 'b']" or "@as []".
    std::vector<std::string> read_gvariant_string_array(std::string_view text)
    {
        std::vector<std::string> items;
        text = skip_blanks(text);
        if (text.starts_with("@as"))
            text = skip_blanks(text.substr(3));
        if (!text.starts_with('['))
            return items;
        text.remove_prefix(1);
        while (true) {
            text = skip_blanks(text);
            if (text.empty() || text.front() == ']')
                return items;
            auto item = read_gvariant_string(text);
            if (!item)
                return items;
            items.push_back(std::move(*item));
            text = skip_blanks(text);
            if (text.starts_with(','))
                text.remove_prefix(1);
        }
    }

    std::string read_gvariant_scalar_string(std::string_view text)
    {
        text = skip_blanks(text);
        return read_gvariant_string(text).value_or(std::string());
    }

    int read_gvariant_int(std::string_view text)
    {
        text = skip_blanks(text);
        // Typed literals such as "int32 8080" or "uint32 8080" carry their type first.
        if (auto blank = text.rfind(' '); blank != std::string_view::npos)
            text = text.substr(blank + 1);
        int value = 0;
        for (char c : text) {
            if (c < '0' || c > '9')
                return 0;
            value = value * 10 + (c - '0');
            if (value > 65535)
                return 0;
        }
        return value;
    }

    std::string host_and_port(std::string const& host, int port)
    {
        // A bare IPv6 address needs brackets before a port can follow it.
        bool bare_ipv6 = host.find(':') != std::string::npos && !host.starts_with('[');
        std::string shown = bare_ipv6 ? "[" + host + "]" : host;
        return port > 0 ? fmt::format("{}:{}", shown, port) : shown;
    }

} // namespace

std::pair<std::optional<std::string>, std::optional<std::string>> parse_proxy_server(std::string_view list)
{
    std::optional<std::string> http, https, generic;
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(';', start);
        if (end == std::string_view::npos)
            end = list.size();
        auto piece = trim_white_space(list.substr(start, end - start));
        start = end + 1;
        if (piece.empty())
            continue;
        if (auto equals = piece.find('='); equals != std::string_view::npos) {
            auto scheme = trim_white_space(piece.substr(0, equals));
            if (scheme.empty())
                continue;
            auto lowered = ascii_lower(scheme);
            auto address = normalize_proxy_url(piece.substr(equals + 1));
            if (lowered == "https")
                https = address;
            else if (lowered == "http")
                http = address;
            continue;
        }
        if (!generic)
            generic = normalize_proxy_url(piece);
    }
    return { http ? http : generic, https ? https : generic };
}

SystemProxySettings parse_gnome_proxy_settings(std::string_view listing)
{
    // "schema key value" per line.
    std::map<std::string, std::string, std::less<>> values;
    size_t start = 0;
    while (start < listing.size()) {
        size_t end = listing.find('\n', start);
        if (end == std::string_view::npos)
            end = listing.size();
        auto line = listing.substr(start, end - start);
        start = end + 1;
        auto first = line.find(' ');
        if (first == std::string_view::npos)
            continue;
        auto second = line.find(' ', first + 1);
        if (second == std::string_view::npos)
            continue;
        values[std::string(line.substr(0, second))] = std::string(line.substr(second + 1));
    }
    auto value = [&](std::string_view schema, std::string_view key) -> std::string_view {
        auto found = values.find(fmt::format("{} {}", schema, key));
        return found == values.end() ? std::string_view() : std::string_view(found->second);
    };

    SystemProxySettings settings;
    auto mode = read_gvariant_scalar_string(value(GNOME_SCHEMA, "mode"));
    settings.enabled = mode == "manual";
    if (mode == "auto")
        settings.auto_config_url = read_gvariant_scalar_string(value(GNOME_SCHEMA, "autoconfig-url"));

    std::vector<std::string> servers;
    for (auto const* scheme : { "http", "https", "socks" }) {
        auto schema = fmt::format("{}.{}", GNOME_SCHEMA, scheme);
        auto host = read_gvariant_scalar_string(value(schema, "host"));
        if (host.empty())
            continue;
        servers.push_back(fmt::format("{}={}", scheme, host_and_port(host, read_gvariant_int(value(schema, "port")))));
    }
    for (auto const& server : servers) {
        if (!settings.proxy_server.empty())
            settings.proxy_server += ';';
        settings.proxy_server += server;
    }
    // The desktop honours its bypass list only while it uses a proxy; with mode "none"
    // the list is the schema's shipped default, not a choice of the user.
    if (mode != "manual" && mode != "auto")
        return settings;
    for (auto const& host : read_gvariant_string_array(value(GNOME_SCHEMA, "ignore-hosts"))) {
        if (!settings.proxy_override.empty())
            settings.proxy_override += ';';
        settings.proxy_override += host;
    }
    return settings;
}

std::string translate_libproxy_answer(std::string_view output)
{
    auto line = trim_white_space(output);
    if (auto end = line.find('\n'); end != std::string_view::npos)
        line = trim_white_space(line.substr(0, end));
    // libproxy lists the proxies to try in order; the first is the answer.
    auto first = line.substr(0, line.find(' '));
    if (first == "direct://")
        return "DIRECT";
    if (first.find("://") != std::string_view::npos)
        return fmt::format("PROXY {}", first);
    return std::string(output);
}

std::optional<SystemProxySettings> DesktopProxySource::read_settings()
{
    process::RunOptions options;
    options.spawn.program = m_programs.gsettings;
    options.spawn.arguments = { "list-recursively", std::string(GNOME_SCHEMA) };
    options.timeout = GSETTINGS_LIMIT;
    options.stdout_limit = 256 * 1024;
    options.stderr_limit = 16 * 1024;
    auto output = process::run(options);
    // No gsettings, no GNOME schema, a broken settings database: no settings.
    if (!output || output->ending != process::Output::Ending::Completed || !output->status.success())
        return std::nullopt;
    return parse_gnome_proxy_settings(output->stdout_text);
}

SystemProxyAnswer DesktopProxySource::query(std::string const& url, std::chrono::milliseconds limit)
{
    process::RunOptions options;
    options.spawn.program = m_programs.proxy;
    // On standard input, not in the argument list, where every user of the machine
    // could read an address that carries credentials or a token.
    options.input = url + "\n";
    // libproxy would answer from these variables, which this program sets itself;
    // the question is what the desktop's settings say.
    for (auto const* name :
        { "HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy", "ALL_PROXY", "all_proxy" })
        options.spawn.environment.push_back({ name, std::nullopt });
    options.timeout = limit;
    options.stdout_limit = 64 * 1024;
    options.stderr_limit = 64 * 1024;

    SystemProxyAnswer answer;
    auto output = process::run(options);
    if (!output) {
        answer.kind = SystemProxyAnswer::Kind::StartFailed;
        answer.error = output.error().message;
        return answer;
    }
    if (output->ending != process::Output::Ending::Completed) {
        answer.kind = SystemProxyAnswer::Kind::TimedOut;
        return answer;
    }
    answer.kind = SystemProxyAnswer::Kind::Finished;
    answer.status = output->status;
    answer.stderr_text = std::move(output->stderr_text);
    answer.stdout_text
        = output->status.success() ? translate_libproxy_answer(output->stdout_text) : std::move(output->stdout_text);
    return answer;
}

namespace {

    std::mutex s_source_lock;
    std::shared_ptr<SystemProxySource> s_source;

} // namespace

SystemProxySource& system_proxy_source()
{
    std::lock_guard lock(s_source_lock);
    if (!s_source)
        s_source = std::make_shared<DesktopProxySource>();
    // Sources are put once, before any proxy code runs, and live to the end.
    return *s_source;
}

void set_system_proxy_source(std::shared_ptr<SystemProxySource> source)
{
    std::lock_guard lock(s_source_lock);
    s_source = std::move(source);
}

SystemAnswer read_system_answer(SystemProxyAnswer const& answer, std::string_view query_name)
{
    switch (answer.kind) {
    case SystemProxyAnswer::Kind::StartFailed:
        return SystemAnswerFailure { fmt::format("{} non eseguibile: {}", query_name, answer.error) };
    case SystemProxyAnswer::Kind::TimedOut:
        return SystemAnswerFailure { "timeout nella risoluzione del proxy di sistema" };
    case SystemProxyAnswer::Kind::Finished:
        break;
    }
    if (!answer.status.success()) {
        std::string status = answer.status.describe();
        // A status with its highest bit set reads better in hexadecimal.
        if (answer.status.kind == process::ExitStatus::Kind::Exited && answer.status.code < 0)
            status = fmt::format("exit code: {:#x}", static_cast<uint32_t>(answer.status.code));
        return SystemAnswerFailure { fmt::format(
            "{} ha restituito {}: {}", query_name, status, trim_white_space(decode_utf8_lossy(answer.stderr_text))) };
    }
    auto output = std::string(trim_white_space(decode_utf8_lossy(answer.stdout_text)));
    if (output == "DIRECT")
        return SystemAnswerDirect {};
    if (output.size() >= 6 && output.starts_with("PROXY ")) {
        if (auto address = normalize_proxy_url(std::string_view(output).substr(6)))
            return SystemAnswerProxy { *address };
        return SystemAnswerFailure { "proxy non interpretabile: " + output };
    }
    return SystemAnswerFailure { "risposta inattesa: " + output };
}

} // namespace zephrin::network
