/*
 * Turns the text of a package stamp into a PackageStamp. Both read() overloads fetch a bounded
 * amount of text and hand it to parse(), which goes through it line by line; a failed read gives
 * an empty stamp, not an error. of_this_program() keeps one result for the life of the process.
 */
#include "core/updater/package_stamp.h"

#include "base/files/file_read.h"
#include "base/files/paths.h"
#include "core/updater/semver.h"

namespace zephrin::updater {

namespace {

    // A stamp is a few short lines.
    constexpr uint64_t STAMP_LIMIT = 4096;

    std::string_view trimmed(std::string_view text)
    {
        auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
        while (!text.empty() && blank(text.front()))
            text.remove_prefix(1);
        while (!text.empty() && blank(text.back()))
            text.remove_suffix(1);
        return text;
    }

} // namespace

PackageStamp PackageStamp::parse(std::string_view text)
{
    PackageStamp stamp;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        // A last line without a newline is still read: the whole rest becomes the line and the
        // text is emptied, which ends the loop.
        text = end == std::string_view::npos ? std::string_view {} : text.substr(end + 1);
        auto equals = line.find('=');
        if (equals == std::string_view::npos)
            continue;
        auto key = trimmed(line.substr(0, equals));
        auto value = trimmed(line.substr(equals + 1));
        // A later valid line replaces an earlier one, while a malformed version leaves the earlier
        // value standing.
        if (key == "version" && SemVer::parse(value))
            stamp.version = std::string(value);
        else if (key == "kind" && !value.empty())
            stamp.kind = std::string(value);
    }
    return stamp;
}

PackageStamp PackageStamp::read(std::filesystem::path const& folder)
{
    auto text = read_file_at_most(folder / PACKAGE_STAMP_NAME, STAMP_LIMIT);
    if (!text)
        return {};
    return parse(*text);
}

PackageStamp PackageStamp::read(int folder)
{
    auto text = read_file_at_most(folder, std::string(PACKAGE_STAMP_NAME).c_str(), STAMP_LIMIT, FollowLinks::No);
    if (!text)
        return {};
    return parse(*text);
}

PackageStamp const& PackageStamp::of_this_program()
{
    // Initialised once even when several threads call first; a stamp changed on disk afterwards is
    // not seen.
    static PackageStamp const stamp = read(paths::executable_dir());
    return stamp;
}

} // namespace zephrin::updater
