#include "core/network/proxy_override.h"

#include "base/files/atomic_file.h"
#include "base/files/file_read.h"
#include "base/files/paths.h"
#include "base/json/json.h"
#include "base/json/json_record.h"
#include "base/text/ascii.h"
#include "base/text/url.h"
#include "core/network/proxy_text.h"

#include <algorithm>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <vector>

namespace zephrin::network {

namespace fs = std::filesystem;

namespace {

    constexpr std::string_view FILE_NAME = "proxy.json";
    constexpr uint64_t PROXY_FILE_LIMIT = 64 * 1024;

    bool is_decimal_byte(std::string_view segment, unsigned& value)
    {
        if (segment.starts_with('+'))
            segment.remove_prefix(1);
        if (segment.empty())
            return false;
        unsigned number = 0;
        for (char c : segment) {
            if (c < '0' || c > '9')
                return false;
            number = number * 10 + static_cast<unsigned>(c - '0');
            if (number > 255)
                return false;
        }
        value = number;
        return true;
    }

    // Cuts a bypass list at ";", "," and every white-space character.
    std::vector<std::string> bypass_entries(std::string_view list)
    {
        std::vector<std::string> entries;
        std::string current;
        auto flush = [&] {
            if (!current.empty())
                entries.push_back(std::move(current));
            current.clear();
        };
        size_t i = 0;
        while (i < list.size()) {
            // One UTF-8 sequence at a time, so multi-byte white space is seen whole.
            auto lead = static_cast<unsigned char>(list[i]);
            size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
            length = std::min(length, list.size() - i);
            auto piece = list.substr(i, length);
            bool separator = piece == ";" || piece == "," || (trim_white_space(piece).empty());
            if (separator)
                flush();
            else
                current.append(piece);
            i += length;
        }
        flush();
        return entries;
    }

    // For log lines only: when the text is no URL with a host, credentials typed before
    // an "@" are masked all the same.
    std::optional<std::string> mask_userinfo_of_text(std::string_view text)
    {
        size_t authority_start = 0;
        if (auto scheme_end = text.find("://"); scheme_end != std::string_view::npos)
            authority_start = scheme_end + 3;
        auto authority_end = text.find_first_of("/?#", authority_start);
        auto authority = text.substr(authority_start,
            authority_end == std::string_view::npos ? std::string_view::npos : authority_end - authority_start);
        auto at = authority.rfind('@');
        if (at == std::string_view::npos)
            return std::nullopt;
        return fmt::format("{}***@{}", text.substr(0, authority_start), text.substr(authority_start + at + 1));
    }

    std::string redacted_form(Url const& url)
    {
        std::string out = url.scheme() + "://***@" + url.host_text();
        if (url.port())
            out += fmt::format(":{}", *url.port());
        return out;
    }

} // namespace

std::optional<fs::path> proxy_config_path(std::string_view identifier)
{
    auto folder = paths::AppFolders { std::string(identifier) }.config();
    if (folder.empty() || !folder.is_absolute())
        return std::nullopt;
    return folder / FILE_NAME;
}

std::optional<records::ProxyOverride> parse_proxy_override(std::string_view contents)
{
    // The reader of the stored file knows no byte-order mark.
    if (contents.starts_with("\xEF\xBB\xBF"))
        return std::nullopt;
    // Each field a text and given once, in an object (other members are skipped) or as
    // an array of exactly three.
    auto stored = json::read_text<records::ProxyOverride>(contents);
    if (!stored)
        return std::nullopt;
    return std::move(*stored);
}

records::ProxyOverride load_proxy_override(std::string_view identifier)
{
    auto path = proxy_config_path(identifier);
    if (!path)
        return {};
    // A FIFO, a device or a file far larger than any choice gives the default.
    auto contents = read_file_at_most(*path, PROXY_FILE_LIMIT);
    if (!contents)
        return {};
    return parse_proxy_override(*contents).value_or(records::ProxyOverride {});
}

std::string serialize_proxy_override(records::ProxyOverride const& value)
{
    OrderedJson record;
    record["mode"] = value.mode;
    record["url"] = value.url;
    record["noProxy"] = value.no_proxy;
    return record.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
}

ErrorOr<void> save_proxy_override(std::string_view identifier, records::ProxyOverride const& value)
{
    auto path = proxy_config_path(identifier);
    if (!path)
        return make_error("Impossibile determinare la cartella di configurazione", ErrorKind::NotFound);
    auto folder = path->parent_path();
    if (folder.empty())
        return make_error("Percorso di configurazione non valido", ErrorKind::InvalidInput);
    // The file may hold proxy credentials.
    TRY_WITH_CONTEXT(create_private_folders(folder), "Impossibile creare la cartella di configurazione: ");

    std::string contents;
    try {
        contents = serialize_proxy_override(value);
    } catch (nlohmann::json::exception const& error) {
        return make_error(
            std::string("Impossibile serializzare le impostazioni: ") + error.what(), ErrorKind::InvalidInput);
    }
    TRY_WITH_CONTEXT(
        write_file_atomically(*path, contents, { .mode = 0600 }), "Impossibile salvare le impostazioni proxy: ");
    return {};
}

std::optional<std::string> normalize_proxy_url(std::string_view address)
{
    auto trimmed = trim_white_space(address);
    if (trimmed.empty())
        return std::nullopt;
    std::string text
        = trimmed.find("://") == std::string_view::npos ? "http://" + std::string(trimmed) : std::string(trimmed);
    while (text.ends_with('/'))
        text.pop_back();
    if (text.ends_with(':'))
        return std::nullopt;
    return text;
}

ErrorOr<std::string> validate_manual_proxy(std::string_view address)
{
    if (trim_white_space(address).empty())
        return make_error("Inserisci l'indirizzo del proxy", ErrorKind::InvalidInput);
    auto normalized = normalize_proxy_url(address);
    // A control character could not travel through the process environment (NUL) or
    // would reach the proxy's request line; such an address is refused here, before
    // anything is stored.
    if (!normalized || has_control_character(*normalized))
        return make_error("Indirizzo del proxy non valido", ErrorKind::InvalidInput);
    auto url = Url::parse(*normalized);
    if (!url)
        return make_error("Indirizzo del proxy non valido", ErrorKind::InvalidInput);
    if (url->scheme() != "http" && url->scheme() != "https")
        return make_error("Il proxy deve usare http:// o https://", ErrorKind::InvalidInput);
    return *normalized;
}

std::optional<std::string> wildcard_to_cidr(std::string_view entry)
{
    if (entry.find('*') == std::string_view::npos)
        return std::nullopt;
    auto segments = ascii::split(entry, '.');
    while (!segments.empty() && segments.back() == "*")
        segments.pop_back();
    if (segments.empty() || segments.size() > 3)
        return std::nullopt;
    std::vector<unsigned> octets;
    for (auto segment : segments) {
        unsigned value = 0;
        if (!is_decimal_byte(segment, value))
            return std::nullopt;
        octets.push_back(value);
    }
    size_t given = octets.size();
    octets.resize(4, 0);
    return fmt::format("{}.{}.{}.{}/{}", octets[0], octets[1], octets[2], octets[3], 8 * given);
}

std::string normalize_no_proxy(std::string_view list)
{
    std::vector<std::string> result;
    auto append = [&](std::string entry) {
        if (entry.empty() || std::find(result.begin(), result.end(), entry) != result.end())
            return;
        result.push_back(std::move(entry));
    };
    for (auto& entry : bypass_entries(list)) {
        if (entry == "*") {
            append(entry);
        } else if (ascii::equals_ignoring_case(entry, "<local>")) {
            append("localhost");
            append("127.0.0.1");
            append("::1");
        } else if (auto cidr = wildcard_to_cidr(entry)) {
            append(*cidr);
        } else if (entry.starts_with('*')) {
            // "*.lan" becomes ".lan" and "*lan" becomes "lan": both lose the star.
            append(entry.substr(1));
        } else {
            append(entry);
        }
    }
    append("localhost");
    append("127.0.0.1");
    append("::1");
    std::string joined;
    for (auto const& entry : result) {
        if (!joined.empty())
            joined += ',';
        joined += entry;
    }
    return joined;
}

std::string redact_proxy_url(std::optional<std::string_view> address)
{
    if (!address)
        return "none";
    std::string_view text = *address;
    auto url = Url::parse(text);
    if (url && url->has_credentials())
        return redacted_form(*url);
    if (url && url->host())
        return std::string(text);
    // No URL with a host, yet a proxy address all the same: "user:secret@host:3128"
    // parses as the scheme "user" and would show its password. Read it the way the
    // HTTP clients read a proxy without a scheme, as http.
    if (text.find("://") == std::string_view::npos) {
        if (auto as_http = Url::parse("http://" + std::string(text)); as_http && as_http->has_credentials()) {
            std::string out = "***@" + as_http->host_text();
            if (as_http->port())
                out += fmt::format(":{}", *as_http->port());
            return out;
        }
    }
    if (auto masked = mask_userinfo_of_text(text))
        return *masked;
    return std::string(text);
}

} // namespace zephrin::network
