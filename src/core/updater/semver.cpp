/*
 * Parses semantic versions and orders them. SemVer::parse() cuts the build metadata and then the
 * pre-release part off the text, validates each, and reads the three numbers left over.
 * compare_precedence() ranks by numbers and pre-release; operator<=> adds build metadata as a
 * tie-breaker, and equality is defined through it so the two cannot disagree.
 */
#include "core/updater/semver.h"

#include "base/text/ascii.h"

#include <charconv>
#include <fmt/format.h>
#include <vector>

namespace zephrin::updater {

namespace {

    bool is_digit(char c) { return c >= '0' && c <= '9'; }
    bool is_identifier_char(char c)
    {
        return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    }
    // False for an empty text, so parse_number() refuses an empty part.
    bool all_digits(std::string_view text)
    {
        for (char c : text) {
            if (!is_digit(c))
                return false;
        }
        return !text.empty();
    }

    // Accepts "0" but not "01", and refuses a number too large for 64 bits instead of wrapping it.
    std::optional<uint64_t> parse_number(std::string_view text)
    {
        if (!all_digits(text) || (text.size() > 1 && text[0] == '0'))
            return std::nullopt;
        uint64_t value = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error != std::errc() || end != text.data() + text.size())
            return std::nullopt;
        return value;
    }

    // Dot-separated identifiers, none empty; numeric pre-release identifiers without
    // leading zeros.
    bool valid_identifiers(std::string_view text, bool numeric_without_leading_zero)
    {
        for (auto part : ascii::split(text, '.')) {
            if (part.empty())
                return false;
            for (char c : part) {
                if (!is_identifier_char(c))
                    return false;
            }
            // Applies to pre-release parts only: "rc.01" is refused there, while build metadata
            // may hold "01". An identifier such as "0a" passes because it is not all digits.
            if (numeric_without_leading_zero && all_digits(part) && part.size() > 1 && part[0] == '0')
                return false;
        }
        return true;
    }

    // Works on the text without converting it, so identifiers of any length compare without
    // overflow. "10" outranks "9" by length; "007" and "7" match once stripped, and the longer
    // original then ranks higher.
    std::strong_ordering compare_numeric_text(std::string_view a, std::string_view b)
    {
        // Without leading zeros the longer number is the larger; build metadata may have
        // them, so they are skipped first and the length decides last.
        std::string_view x = a, y = b;
        while (x.size() > 1 && x[0] == '0')
            x.remove_prefix(1);
        while (y.size() > 1 && y[0] == '0')
            y.remove_prefix(1);
        if (auto order = x.size() <=> y.size(); order != 0)
            return order;
        // With equal lengths, byte order is the same as numeric order.
        if (auto order = x.compare(y) <=> 0; order != 0)
            return order;
        return a.size() <=> b.size();
    }

    // Identifiers compared one by one: numbers numerically and below text, text by
    // bytes; a list that is a prefix of the other ranks lower.
    std::strong_ordering compare_identifiers(std::string_view a, std::string_view b)
    {
        auto left = ascii::split(a, '.');
        auto right = ascii::split(b, '.');
        for (size_t i = 0; i < left.size() && i < right.size(); ++i) {
            bool left_numeric = all_digits(left[i]);
            bool right_numeric = all_digits(right[i]);
            std::strong_ordering order = std::strong_ordering::equal;
            if (left_numeric && right_numeric)
                order = compare_numeric_text(left[i], right[i]);
            else if (left_numeric != right_numeric)
                order = left_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
            else
                order = left[i].compare(right[i]) <=> 0;
            if (order != 0)
                return order;
        }
        // Reached when all shared positions are equal: "alpha" ranks below "alpha.1".
        return left.size() <=> right.size();
    }

} // namespace

std::optional<SemVer> SemVer::parse(std::string_view text)
{
    SemVer version;
    // The "+" is looked for first because build metadata may contain "-": "1.2.3+a-b" has no
    // pre-release part. Only the first "-" splits after that, so "1.0.0-rc-1" has the pre-release
    // "rc-1".
    size_t plus = text.find('+');
    if (plus != std::string_view::npos) {
        std::string_view build = text.substr(plus + 1);
        if (!valid_identifiers(build, false))
            return std::nullopt;
        version.build = std::string(build);
        text = text.substr(0, plus);
    }
    size_t dash = text.find('-');
    if (dash != std::string_view::npos) {
        std::string_view pre = text.substr(dash + 1);
        if (!valid_identifiers(pre, true))
            return std::nullopt;
        version.pre = std::string(pre);
        text = text.substr(0, dash);
    }
    auto numbers = ascii::split(text, '.');
    if (numbers.size() != 3)
        return std::nullopt;
    auto major = parse_number(numbers[0]);
    auto minor = parse_number(numbers[1]);
    auto patch = parse_number(numbers[2]);
    if (!major || !minor || !patch)
        return std::nullopt;
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    return version;
}

std::string SemVer::to_string() const
{
    std::string text = fmt::format("{}.{}.{}", major, minor, patch);
    if (!pre.empty())
        text += "-" + pre;
    if (!build.empty())
        text += "+" + build;
    return text;
}

std::strong_ordering compare_precedence(SemVer const& a, SemVer const& b)
{
    if (auto order = a.major <=> b.major; order != 0)
        return order;
    if (auto order = a.minor <=> b.minor; order != 0)
        return order;
    if (auto order = a.patch <=> b.patch; order != 0)
        return order;
    // Compares two bools, with false below true, so the version without a pre-release part ranks
    // higher: 1.0.0 is above 1.0.0-rc.1. Two releases come out equal.
    if (a.pre.empty() || b.pre.empty())
        return a.pre.empty() <=> b.pre.empty();
    return compare_identifiers(a.pre, b.pre);
}

std::strong_ordering operator<=>(SemVer const& a, SemVer const& b)
{
    if (auto order = compare_precedence(a, b); order != 0)
        return order;
    // The opposite direction from the pre-release rule: 1.0.0 ranks below 1.0.0+1.
    if (a.build.empty() || b.build.empty())
        return a.build.empty() ? (b.build.empty() ? std::strong_ordering::equal : std::strong_ordering::less)
                               : std::strong_ordering::greater;
    return compare_identifiers(a.build, b.build);
}

bool operator==(SemVer const& a, SemVer const& b) { return (a <=> b) == 0; }

} // namespace zephrin::updater
