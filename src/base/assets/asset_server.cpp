/*
 * Answers a request for the program's own origin out of the embedded asset table. serve_asset
 * turns the request path into a table key, tries that key and its fallbacks in order, and takes
 * the first entry that decodes. The media type comes from the entry found, and a page also gets a
 * content security policy, built from the configured one plus the hash sources the table holds.
 * The functions keep no state between calls; they work on their arguments and return new values.
 */
#include "base/assets/asset_server.h"

#include "base/text/ascii.h"
#include "base/text/percent.h"

#include <algorithm>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

namespace zephrin {

namespace {

    // With no destination buffer ICU only measures, so well-formed text ends in a buffer overflow
    // status (or success when empty), while an ill-formed sequence gives a different error.
    bool is_valid_utf8(std::string_view bytes)
    {
        UErrorCode status = U_ZERO_ERROR;
        int32_t length = 0;
        u_strFromUTF8(nullptr, 0, &length, bytes.data(), static_cast<int32_t>(bytes.size()), &status);
        return status == U_BUFFER_OVERFLOW_ERROR || U_SUCCESS(status);
    }

    // Invalid sequences become U+FFFD, one per maximal ill-formed subpart.
    std::string utf8_lossy(std::string bytes)
    {
        if (is_valid_utf8(bytes))
            return bytes;
        UErrorCode status = U_ZERO_ERROR;
        int32_t utf16_length = 0;
        // First of two passes: this one only learns the UTF-16 length, so the buffer can be made
        // to fit.
        u_strFromUTF8WithSub(
            nullptr, 0, &utf16_length, bytes.data(), static_cast<int32_t>(bytes.size()), 0xFFFD, nullptr, &status);
        std::u16string utf16(static_cast<size_t>(utf16_length), u'\0');
        // The measuring pass leaves an overflow status behind, and ICU functions do nothing when
        // they are handed a failed status, so it is reset before each further call.
        status = U_ZERO_ERROR;
        // The buffer has no spare unit for ICU's terminator. That yields only a warning, which
        // U_FAILURE does not count.
        u_strFromUTF8WithSub(utf16.data(), utf16_length, &utf16_length, bytes.data(),
            static_cast<int32_t>(bytes.size()), 0xFFFD, nullptr, &status);
        if (U_FAILURE(status))
            return {};
        int32_t utf8_length = 0;
        status = U_ZERO_ERROR;
        u_strToUTF8(nullptr, 0, &utf8_length, utf16.data(), utf16_length, &status);
        std::string result(static_cast<size_t>(utf8_length), '\0');
        status = U_ZERO_ERROR;
        u_strToUTF8(result.data(), utf8_length, &utf8_length, utf16.data(), utf16_length, &status);
        if (U_FAILURE(status))
            return {};
        return result;
    }

    // Both views point into the configured policy; `text` is the whole directive, its name
    // included.
    struct Directive {
        std::string_view text;
        std::string_view name;
    };

    Directive parse_directive(std::string_view text)
    {
        // A directive without sources has no blank, so `end` is npos and the name is the whole
        // text.
        size_t const end = text.find_first_of(" \t\n\r\f");
        return { text, text.substr(0, end) };
    }

    // Compares whole blank-separated tokens, so a source that merely contains the wanted text does
    // not count.
    bool has_source(std::string_view directive, std::string_view source)
    {
        std::string_view rest = directive;
        while (!rest.empty()) {
            rest = ascii::trim(rest);
            // The last token has no blank after it; the minimum turns npos into the length that is
            // left.
            size_t const end = std::min(rest.find_first_of(" \t\n\r\f"), rest.size());
            if (ascii::equals_ignoring_case(rest.substr(0, end), source))
                return true;
            rest.remove_prefix(end);
        }
        return false;
    }

    bool is_exempt(std::span<std::string const> exemptions, std::string_view name)
    {
        return std::any_of(exemptions.begin(), exemptions.end(),
            [&](std::string const& exempt) { return ascii::equals_ignoring_case(exempt, name); });
    }

    // Puts one space before each source, so `directive` must already hold at least its name. Order
    // and duplicates are kept.
    void append_sources(std::string& directive, std::span<HashSource const> sources, HashSourceKind kind)
    {
        for (auto const& source : sources) {
            if (source.kind != kind)
                continue;
            directive += ' ';
            directive += source.text;
        }
    }

}

// The returned view points into `headers` and lasts only as long as that entry is left unchanged.
std::optional<std::string_view> AssetResponse::header(std::string_view name) const
{
    for (auto const& [header_name, value] : headers) {
        if (ascii::equals_ignoring_case(header_name, name))
            return value;
    }
    return std::nullopt;
}

std::string asset_key_for_request_path(std::string_view request_path)
{
    // "/" becomes empty here and so ends up as "/index.html".
    if (request_path.ends_with('/'))
        request_path.remove_suffix(1);
    // Decoding comes before splitting, so an escaped separator divides components like a literal
    // one: "/docs%2Fa%20b/" gives the key "/docs/a b".
    std::string path = utf8_lossy(percent_decode(request_path));
    if (path.empty())
        path = "index.html";
    else if (path.front() == '/')
        path.erase(0, 1);

    std::string key;
    key.reserve(path.size() + 1);
    for (auto component : ascii::split_non_empty(path, "/\\")) {
        key += '/';
        key += component;
    }
    // Reached when the path held nothing but separators, such as "///".
    if (key.empty())
        key = "/";
    return key;
}

std::string_view mime_type_for_path(std::string_view path)
{
    // Each extension starts with its only dot, so at most one entry can match and the order does
    // not matter: "app.mjs" does not end in ".js", and "app.js.map" matches only ".map".
    static constexpr std::pair<std::string_view, std::string_view> TYPES[] = {
        { ".html", "text/html" },
        { ".htm", "text/html" },
        { ".js", "text/javascript" },
        { ".mjs", "text/javascript" },
        { ".css", "text/css" },
        { ".json", "application/json" },
        { ".webmanifest", "application/manifest+json" },
        { ".map", "application/json" },
        { ".wasm", "application/wasm" },
        { ".svg", "image/svg+xml" },
        { ".png", "image/png" },
        { ".jpg", "image/jpeg" },
        { ".jpeg", "image/jpeg" },
        { ".gif", "image/gif" },
        { ".webp", "image/webp" },
        { ".avif", "image/avif" },
        { ".ico", "image/x-icon" },
        { ".woff2", "font/woff2" },
        { ".woff", "font/woff" },
        { ".ttf", "font/ttf" },
        { ".otf", "font/otf" },
        { ".txt", "text/plain" },
        { ".mp3", "audio/mpeg" },
        { ".wav", "audio/wav" },
        { ".ogg", "audio/ogg" },
        { ".mp4", "video/mp4" },
        { ".webm", "video/webm" },
        { ".pdf", "application/pdf" },
    };
    size_t const slash = path.rfind('/');
    std::string_view const name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    for (auto const& [extension, type] : TYPES) {
        if (ascii::ends_with_ignoring_case(name, extension))
            return type;
    }
    return "application/octet-stream";
}

// For example, "default-src 'self'; style-src 'self'" with one script source S and one style
// source T becomes "default-src 'self'; style-src 'self' T; script-src 'self' S".
std::string policy_with_hash_sources(
    std::string_view configured_policy, std::span<std::string const> exemptions, std::span<HashSource const> sources)
{
    bool saw_script = false;

    std::string policy;
    auto const add_directive = [&](std::string_view text) {
        if (!policy.empty())
            policy += "; ";
        policy += text;
    };

    for (auto piece : ascii::split(configured_policy, ';')) {
        std::string_view const text = ascii::trim(piece);
        // A trailing or doubled ";" leaves empty pieces, which would otherwise put stray
        // separators into the result.
        if (text.empty())
            continue;
        Directive const directive = parse_directive(text);
        bool const is_script = ascii::equals_ignoring_case(directive.name, "script-src");
        bool const is_style = ascii::equals_ignoring_case(directive.name, "style-src");
        // Noted before the exemption check, so that a directive already present is not added a
        // second time after the loop.
        saw_script |= is_script;
        if ((is_script || is_style) && !is_exempt(exemptions, directive.name)) {
            std::string extended(directive.text);
            // Only the part after the name is searched for the source.
            if (is_script && !has_source(directive.text.substr(directive.name.size()), "'self'"))
                extended += " 'self'";
            append_sources(extended, sources, is_script ? HashSourceKind::Script : HashSourceKind::Style);
            add_directive(extended);
        } else {
            add_directive(directive.text);
        }
    }

    // A policy without the directive would fall back to "default-src", which the
    // inline scripts' hashes do not reach; give it one of its own. Style hashes get no
    // such directive: on its own it would shut out the style sheets that the fallback
    // lets in.
    if (!saw_script && !is_exempt(exemptions, "script-src")) {
        std::string directive = "script-src 'self'";
        append_sources(directive, sources, HashSourceKind::Script);
        add_directive(directive);
    }
    return policy;
}

AssetResponse serve_asset(InterfaceAssetTable const& table, std::string_view configured_policy,
    std::span<std::string const> exemptions, std::string_view request_path)
{
    std::string const key = asset_key_for_request_path(request_path);
    // "/docs" tries "/docs", "/docs.html", "/docs/index.html" and then "/index.html". The last
    // entry means that an unknown path receives the start page with status 200.
    std::string const candidates[] = { key, key + ".html", key + "/index.html", "/index.html" };

    AssetResponse response;
    for (auto const& candidate : candidates) {
        auto body = table.read(candidate);
        // An entry whose stream does not decode also reads as nothing, so the search moves on to
        // the next candidate.
        if (!body)
            continue;
        response.body.assign(body->begin(), body->end());
        // The type follows the candidate, not the request: a missing "/logo.png" answered by
        // "/index.html" is sent as "text/html".
        response.headers.emplace_back("Content-Type", std::string(mime_type_for_path(candidate)));
        if (candidate.ends_with(".html")) {
            // The table-wide script list applies to every page, even one without an entry of its
            // own. The page's sources may be of both kinds; policy_with_hash_sources sorts them
            // into their directives.
            std::vector<HashSource> sources = table.script_hash_sources();
            if (auto page_sources = table.page_hash_sources(candidate))
                sources.insert(sources.end(), page_sources->begin(), page_sources->end());
            response.headers.emplace_back(
                "Content-Security-Policy", policy_with_hash_sources(configured_policy, exemptions, sources));
        }
        return response;
    }
    // Reached only when "/index.html" could not be read either; headers and body are still empty.
    response.status = 404;
    return response;
}

} // namespace zephrin
