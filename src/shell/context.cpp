/*
 * Looks up windows and plug-in settings in the configuration, and converts semantic versions from
 * and to text. SemanticVersion::parse() cuts the text from its end: first the build part, then the
 * pre-release part, then the three numbers. Any malformed part fails the whole parse with an error
 * that quotes the full text.
 */
#include "shell/context.h"

#include <charconv>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace zephrin::shell {

// The first window with the label wins. The pointer refers into `windows`, so changing that list
// can invalidate it.
WindowDefinition const* Config::find_window(std::string_view label) const
{
    for (auto const& window : windows) {
        if (window.label == label)
            return &window;
    }
    return nullptr;
}

// Null means that the plug-in has no entry.
Json const* Config::plugin_settings(std::string_view name) const
{
    auto found = plugins.find(name);
    return found == plugins.end() ? nullptr : &found->second;
}

namespace {

    // A numeric identifier of a version: digits only, no leading zero unless it is "0".
    ErrorOr<uint64_t> parse_number(std::string_view text, std::string_view whole)
    {
        uint64_t value = 0;
        bool leading_zero = text.size() > 1 && text.front() == '0';
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        // from_chars() stops at the first character that is no digit, so "3x" is caught by the end
        // check, and a number beyond 64 bits by the error code. A sign is refused too, since the
        // value is unsigned.
        if (text.empty() || leading_zero || error != std::errc {} || end != text.data() + text.size())
            return make_error(fmt::format("invalid semantic version `{}`", whole));
        return value;
    }

    bool valid_identifiers(std::string_view text)
    {
        if (text.empty())
            return false;
        size_t start = 0;
        while (true) {
            size_t dot = text.find('.', start);
            std::string_view part
                = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
            // Catches leading, trailing and doubled dots: "rc." yields "rc" and then an empty
            // part.
            if (part.empty())
                return false;
            for (char c : part) {
                // The cast matters: isalnum() is undefined for a negative char, which a non-ASCII
                // byte can be.
                if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-'))
                    return false;
            }
            if (dot == std::string_view::npos)
                return true;
            start = dot + 1;
        }
    }

} // namespace

ErrorOr<SemanticVersion> SemanticVersion::parse(std::string_view text)
{
    SemanticVersion version;
    std::string_view core = text;
    // The build part must go first because it may contain a hyphen: in "1.2.3+a-b" the search for
    // a dash would otherwise find a pre-release.
    if (size_t plus = core.find('+'); plus != std::string_view::npos) {
        version.build = std::string(core.substr(plus + 1));
        if (!valid_identifiers(version.build))
            return make_error(fmt::format("invalid semantic version `{}`", text));
        core = core.substr(0, plus);
    }
    // Splits at the first dash, so later ones stay in the pre-release: "1.0.0-rc-1" gives "rc-1".
    if (size_t dash = core.find('-'); dash != std::string_view::npos) {
        version.pre_release = std::string(core.substr(dash + 1));
        if (!valid_identifiers(version.pre_release))
            return make_error(fmt::format("invalid semantic version `{}`", text));
        core = core.substr(0, dash);
    }
    size_t first = core.find('.');
    // With no first dot, `second` is also npos, so the one check below covers both.
    size_t second = first == std::string_view::npos ? first : core.find('.', first + 1);
    if (second == std::string_view::npos)
        return make_error(fmt::format("invalid semantic version `{}`", text));
    version.major = TRY(parse_number(core.substr(0, first), text));
    version.minor = TRY(parse_number(core.substr(first + 1, second - first - 1), text));
    version.patch = TRY(parse_number(core.substr(second + 1), text));
    return version;
}

std::string SemanticVersion::to_string() const
{
    std::string text = fmt::format("{}.{}.{}", major, minor, patch);
    // An empty string stands for an absent part; parse() refuses "1.2.3-", so the two cannot be
    // confused.
    if (!pre_release.empty())
        text += "-" + pre_release;
    if (!build.empty())
        text += "+" + build;
    return text;
}

} // namespace zephrin::shell
