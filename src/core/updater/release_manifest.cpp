/*
 * Reads the JSON release manifest into a ReleaseManifest and picks the package for one machine
 * from it. parse_release_manifest() accepts two shapes, a `platforms` map or a single top-level
 * url and signature, and guarantees that one of them is filled in. select_platform() relies on
 * that guarantee when it takes the top-level pair without checking it. The date functions stand on
 * their own: parse_rfc3339() checks a date field by field at fixed positions, and date_text()
 * formats the result for display.
 */
#include "core/updater/release_manifest.h"

#include "base/json/strict_json.h"
#include "base/text/url.h"

#include <fmt/format.h>

namespace zephrin::updater {

namespace {

    std::unexpected<Error> invalid(std::string text) { return make_error(std::move(text), ErrorKind::Protocol); }

    // Reads exactly `count` digits starting at `at`, with no sign or blank allowed. The range is
    // checked before any character is touched, so callers may pass positions past the end. On
    // failure `out` may hold part of a number. Callers ask for at most four digits, so the sum
    // cannot overflow.
    bool digits(std::string_view text, size_t at, size_t count, unsigned& out)
    {
        if (at + count > text.size())
            return false;
        out = 0;
        for (size_t i = at; i < at + count; ++i) {
            if (text[i] < '0' || text[i] > '9')
                return false;
            out = out * 10 + static_cast<unsigned>(text[i] - '0');
        }
        return true;
    }

    bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

    // The month must already be known to lie in 1 to 12, since it indexes the table. Century years
    // need the full leap rule: 2000 has 29 days in February, 1900 has 28.
    unsigned days_in_month(int year, unsigned month)
    {
        static constexpr unsigned DAYS[] = { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
        return month == 2 && is_leap(year) ? 29 : DAYS[month - 1];
    }

    ErrorOr<PlatformEntry> read_entry(Json const& value, std::string_view where)
    {
        if (!value.is_object())
            return invalid(
                fmt::format("invalid type for `{}`: {}, expected a map", where, json::describe_value(value)));
        PlatformEntry entry;
        // Both fields pass through the same checks, each pair naming the member and where its text
        // goes. `url` comes first, so an entry lacking both is reported as missing `url`.
        for (auto [key, target] : { std::pair { "url", &entry.url }, std::pair { "signature", &entry.signature } }) {
            auto found = value.find(key);
            if (found == value.end())
                return invalid(fmt::format("missing field `{}` in `{}`", key, where));
            if (!found->is_string())
                return invalid(
                    fmt::format("invalid type for `{}`: {}, expected a string", key, json::describe_value(*found)));
            *target = found->get<std::string>();
        }
        // The URL is only checked here; the entry keeps the text as the manifest wrote it.
        if (auto url = Url::parse(entry.url); !url)
            return invalid(fmt::format("invalid value for `url`: {}", url.error().message));
        return entry;
    }

    // A member of another type counts as absent, so a numeric `notes` is dropped silently, while a
    // top-level `url` that is not a string is reported as not set.
    std::optional<std::string> optional_string(Json const& object, char const* key)
    {
        auto found = object.find(key);
        if (found == object.end() || !found->is_string())
            return std::nullopt;
        return found->get<std::string>();
    }

} // namespace

ErrorOr<OffsetDateTime> parse_rfc3339(std::string_view text)
{
    auto bad = [](std::string_view reason) { return make_error(std::string(reason), ErrorKind::InvalidInput); };
    OffsetDateTime value;
    unsigned year = 0;
    // The order matters: the length test must pass before text[4] and the later fixed positions
    // are indexed. Twenty characters is the shortest full form, as in "2025-01-02T09:05:00Z".
    if (!digits(text, 0, 4, year) || text.size() < 20 || text[4] != '-' || !digits(text, 5, 2, value.month)
        || text[7] != '-' || !digits(text, 8, 2, value.day))
        return bad("the date is not written year-month-day");
    value.year = static_cast<int>(year);
    // The month range is tested before days_in_month() is called, which would otherwise index
    // outside its table.
    if (value.month < 1 || value.month > 12 || value.day < 1 || value.day > days_in_month(value.year, value.month))
        return bad("the date does not exist");
    if (text[10] != 'T' && text[10] != 't' && text[10] != ' ')
        return bad("the date and the time are not separated by `T`");
    if (!digits(text, 11, 2, value.hour) || text[13] != ':' || !digits(text, 14, 2, value.minute) || text[16] != ':'
        || !digits(text, 17, 2, value.second))
        return bad("the time is not written hour:minute:second");
    // A second of 60 is refused, so a leap second does not parse.
    if (value.hour > 23 || value.minute > 59 || value.second > 59)
        return bad("the time does not exist");
    size_t at = 19;
    if (at < text.size() && text[at] == '.') {
        ++at;
        size_t start = at;
        // Nanoseconds that the next digit is worth. For ".25" the digits add 200,000,000 and
        // 50,000,000, giving 250,000,000. After nine digits the scale reaches 0, so further digits
        // are accepted but cut off, not rounded.
        uint32_t scale = 100'000'000;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            value.nanosecond += static_cast<uint32_t>(text[at] - '0') * scale;
            scale /= 10;
            ++at;
        }
        if (at == start)
            return bad("the fraction of the second has no digits");
    }
    if (at >= text.size())
        return bad("the offset from UTC is missing");
    if (text[at] == 'Z' || text[at] == 'z') {
        ++at;
    } else if (text[at] == '+' || text[at] == '-') {
        unsigned hours = 0, minutes = 0;
        // The bound on at + 3 is tested before the colon is read; digits() checks its own range.
        if (!digits(text, at + 1, 2, hours) || at + 3 >= text.size() || text[at + 3] != ':'
            || !digits(text, at + 4, 2, minutes))
            return bad("the offset from UTC is not written hours:minutes");
        if (hours > 23 || minutes > 59)
            return bad("the offset from UTC is out of range");
        // `at` still points at the sign here, so it must not advance earlier. "-05:30" gives
        // -(18000 + 1800) = -19800 seconds.
        value.offset_seconds = static_cast<int>(hours * 3600 + minutes * 60) * (text[at] == '-' ? -1 : 1);
        at += 6;
    } else {
        return bad("the offset from UTC is missing");
    }
    if (at != text.size())
        return bad("unexpected text after the offset from UTC");
    return value;
}

std::string date_text(OffsetDateTime const& value)
{
    // Padding to nine digits keeps the leading zeros that give the fraction its value: 250,000,000
    // becomes "25", 5,000,000 becomes "005", and 0 keeps a single "0".
    std::string fraction = fmt::format("{:09}", value.nanosecond);
    while (fraction.size() > 1 && fraction.back() == '0')
        fraction.pop_back();
    // The sign is taken off before the division, which would otherwise yield negative parts. An
    // offset of -19800 is written "-05:30:00".
    int offset = value.offset_seconds;
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0)
        offset = -offset;
    return fmt::format("{:04}-{:02}-{:02} {}:{:02}:{:02}.{} {}{:02}:{:02}:{:02}", value.year, value.month, value.day,
        value.hour, value.minute, value.second, fraction, sign, offset / 3600, offset / 60 % 60, offset % 60);
}

ErrorOr<ReleaseManifest> parse_release_manifest(std::string_view text)
{
    // Checked before parsing, so an oversized body costs no parsing work.
    if (text.size() > MAX_MANIFEST_SIZE)
        return invalid("the release manifest is too large");
    auto parsed = json::parse_text(text, json::DuplicateMembers::Refuse);
    if (!parsed)
        return invalid(parsed.error().message);
    Json const& object = *parsed;
    if (!object.is_object())
        return invalid(fmt::format("invalid type: {}, expected a release manifest", json::describe_value(object)));

    ReleaseManifest manifest;
    auto version = object.find("version");
    auto name = object.find("name");
    // `name` is an alias of `version`, so having both counts as giving the field twice, even when
    // the values agree.
    if (version != object.end() && name != object.end())
        return invalid("duplicate field `version`");
    if (version == object.end())
        version = name;
    if (version == object.end())
        return invalid("missing field `version`");
    if (!version->is_string())
        return invalid(
            fmt::format("invalid type for `version`: {}, expected a string", json::describe_value(*version)));
    // A view into the parsed JSON, which is why its text is copied into version_text before the
    // JSON is moved away at the end.
    std::string_view written = version->get_ref<std::string const&>();
    while (written.starts_with('v'))
        written.remove_prefix(1);
    auto semver = SemVer::parse(written);
    if (!semver)
        return invalid(fmt::format("invalid value for `version`: `{}` is not a semantic version", written));
    manifest.version = std::move(*semver);
    manifest.version_text = std::string(written);

    manifest.notes = optional_string(object, "notes");
    // A date that is not a text counts as none; a text must be a real date.
    if (auto date = optional_string(object, "pub_date")) {
        auto parsed_date = parse_rfc3339(*date);
        if (!parsed_date)
            return invalid(fmt::format("invalid value for `pub_date`: {}", parsed_date.error().message));
        manifest.pub_date = *parsed_date;
    }

    // A null `platforms` is treated as absent and leads to the top-level fields.
    if (auto platforms = object.find("platforms"); platforms != object.end() && !platforms->is_null()) {
        if (!platforms->is_object())
            return invalid(
                fmt::format("invalid type for `platforms`: {}, expected a map", json::describe_value(*platforms)));
        // Set even for an empty map, so select_platform() then reports NotFound instead of
        // reaching for a top-level url that was never read.
        manifest.platforms.emplace();
        // One malformed entry fails the whole manifest, even when it belongs to another platform.
        for (auto const& [key, entry] : platforms->items())
            manifest.platforms->emplace(key, TRY(read_entry(entry, key)));
    } else {
        manifest.url = optional_string(object, "url");
        manifest.signature = optional_string(object, "signature");
        if (!manifest.url)
            return invalid("the `url` field was not set on the updater response");
        if (!manifest.signature)
            return invalid("the `signature` field was not set on the updater response");
        if (auto url = Url::parse(*manifest.url); !url)
            return invalid(fmt::format("invalid value for `url`: {}", url.error().message));
    }
    // Must stay last: `object` and the iterators taken from it refer to this value.
    manifest.raw = std::move(*parsed);
    return manifest;
}

std::vector<std::string> platform_keys(
    std::string_view target, std::string_view arch, std::optional<std::string_view> installer_kind)
{
    std::vector<std::string> keys;
    // The more specific key goes first because select_platform() takes the first match:
    // "linux-x86_64-deb" is tried before "linux-x86_64".
    if (installer_kind)
        keys.push_back(fmt::format("{}-{}-{}", target, arch, *installer_kind));
    keys.push_back(fmt::format("{}-{}", target, arch));
    return keys;
}

ErrorOr<PlatformEntry> select_platform(ReleaseManifest const& manifest, std::vector<std::string> const& keys)
{
    if (!manifest.platforms)
        return PlatformEntry { *manifest.url, *manifest.signature };
    for (auto const& key : keys) {
        if (auto found = manifest.platforms->find(key); found != manifest.platforms->end())
            return found->second;
    }
    if (keys.size() == 1)
        return make_error(
            fmt::format("the platform `{}` was not found in the response `platforms` object", keys.front()),
            ErrorKind::NotFound);
    std::string listed;
    // Builds a list such as ["linux-x86_64-deb", "linux-x86_64"] for the message.
    for (auto const& key : keys)
        listed += fmt::format("{}\"{}\"", listed.empty() ? "[" : ", ", key);
    listed += "]";
    return make_error(
        fmt::format("None of the fallback platforms `{}` were found in the response `platforms` object", listed),
        ErrorKind::NotFound);
}

} // namespace zephrin::updater
