/*
 * Turns endpoint templates into manifest URLs and holds the version rules that go with them.
 * channel_updater_endpoints maps the platform names once, then sends each template through
 * expand_one, which fills in the placeholders, parses the result and swaps the manifest name at
 * the end of the path. add_manifest_fresh_query runs on those finished URLs and relies on their
 * having no fragment. A name from rollback_manifest_path can serve as the manifest argument.
 * Nothing here keeps state between calls.
 */
#include "core/updater/channel.h"

#include "base/text/url.h"

#include <fmt/format.h>

namespace zephrin::updater {

namespace {

    constexpr std::string_view ENDPOINT_SHAPE_TEXT
        = "Version history requires an HTTP updater endpoint ending in /latest.json";

    void replace_all(std::string& text, std::string_view from, std::string_view to)
    {
        // The search resumes after the inserted text, so a value that contains `from` itself is
        // not expanded again without end. `from` must not be empty.
        size_t at = 0;
        while ((at = text.find(from, at)) != std::string::npos) {
            text.replace(at, from.size(), to);
            at += to.size();
        }
    }

    std::string_view mapped_target(std::string_view target) { return target == "macos" ? "darwin" : target; }

    std::string_view mapped_arch(std::string_view arch)
    {
        if (arch == "arm")
            return "armv7";
        if (arch == "x86")
            return "i686";
        return arch;
    }

    ErrorOr<std::string> expand_one(Json const& element, std::string_view target, std::string_view arch,
        std::string_view current_version, records::ReleaseChannel channel, std::string_view manifest)
    {
        if (!element.is_string())
            return make_error("Invalid updater endpoint", ErrorKind::InvalidInput);
        std::string text = element.get<std::string>();
        replace_all(text, "{{target}}", target);
        replace_all(text, "{{arch}}", arch);
        replace_all(text, "{{current_version}}", current_version);

        // Parsed only after the replacements, so the inserted values are checked as part of the
        // URL.
        auto url = Url::parse(text);
        if (!url)
            return make_error(
                fmt::format("Invalid updater endpoint: {}", url.error().message), ErrorKind::InvalidInput);
        std::string path = url->pathname();
        // The required ending also guards the resize below: the path is at least as long as the
        // name cut from it, and keeps its last slash.
        if ((url->scheme() != "http" && url->scheme() != "https") || url->has_opaque_path()
            || !path.ends_with("/latest.json"))
            return make_error(std::string(ENDPOINT_SHAPE_TEXT), ErrorKind::InvalidInput);

        // The serialisation is origin, path, query and fragment; the path is rebuilt in
        // place and the fragment dropped.
        std::string href = url->serialize();
        // An empty but present query still counts its "?", and a fragment its "#", so the lengths
        // subtracted from the serialisation add up.
        std::string search = url->query() ? "?" + *url->query() : std::string();
        std::string hash = url->fragment() ? "#" + *url->fragment() : std::string();
        std::string origin = href.substr(0, href.size() - hash.size() - search.size() - path.size());
        if (channel == records::ReleaseChannel::Nightly)
            path = "/nightly" + path;
        // For nightly and "versions.json", "/app/latest.json" has become
        // "/nightly/app/latest.json"; cutting 11 characters leaves "/nightly/app/", and the result
        // is "/nightly/app/versions.json".
        path.resize(path.size() - LATEST_MANIFEST.size());
        path += manifest;
        return origin + path + search;
    }

    bool allowed_in_version(char c)
    {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '+'
            || c == '-';
    }

} // namespace

ErrorOr<std::vector<std::string>> channel_updater_endpoints(Json const& settings, std::string_view target,
    std::string_view arch, std::string_view current_version, records::ReleaseChannel channel, std::string_view manifest)
{
    target = mapped_target(target);
    arch = mapped_arch(arch);
    if (!settings.is_object())
        return make_error("Updater endpoints are not configured", ErrorKind::NotFound);
    auto endpoints = settings.find("endpoints");
    if (endpoints == settings.end() || !endpoints->is_array() || endpoints->empty())
        return make_error("Updater endpoints are not configured", ErrorKind::NotFound);
    std::vector<std::string> urls;
    for (auto const& element : *endpoints)
        urls.push_back(TRY(expand_one(element, target, arch, current_version, channel, manifest)));
    return urls;
}

void add_manifest_fresh_query(std::vector<std::string>& urls, std::string_view manifest, int64_t seconds_since_epoch)
{
    if (manifest != LATEST_MANIFEST && manifest != HISTORY_MANIFEST)
        return;
    // Whole minutes keep a URL the same within a minute: 125 seconds gives 2, as does 179.
    int64_t minutes = seconds_since_epoch > 0 ? seconds_since_epoch / 60 : 0;
    for (auto& url : urls) {
        // The URLs come from channel_updater_endpoints, without a fragment; a query that
        // is there but empty takes the pair alone.
        size_t question = url.find('?');
        // Chosen before the bare "?" is dropped below, since that changes the size compared here.
        char separator = question == std::string::npos || question + 1 == url.size() ? '?' : '&';
        if (question != std::string::npos && question + 1 == url.size())
            url.pop_back();
        url += fmt::format("{}fresh={}", separator, minutes);
    }
}

bool channel_offers(records::ReleaseChannel channel, SemVer const& current, SemVer const& announced)
{
    if (announced > current)
        return true;
    // Lets a pre-release move to stable even when that is a lower version: 1.3.0-beta is offered
    // 1.2.0, while 1.3.0 is not.
    return channel == records::ReleaseChannel::Stable && !announced.is_prerelease() && current.is_prerelease();
}

ErrorOr<std::string> rollback_manifest_path(std::string_view version)
{
    // The dot names need their own test because "." passes the character check; "/" does not, so
    // the version stays one path segment.
    bool valid = !version.empty() && version != "." && version != "..";
    for (char c : version)
        valid = valid && allowed_in_version(c);
    if (!valid)
        return make_error("Invalid rollback version", ErrorKind::InvalidInput);
    return fmt::format("rollback/{}.json", version);
}

} // namespace zephrin::updater
