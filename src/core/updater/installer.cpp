/*
 * Judges an update package by its tar listing before anything is unpacked, and gives the start-up
 * two lookups: the last failure report and the program's own folder. Both listing checks walk the
 * text line by line and decode names through unquote, but they differ in strictness.
 * check_package_listing stops at the first line it cannot read or accept, while
 * check_package_layout passes over unreadable lines and only looks for two names. The layout check
 * therefore relies on the listing check having accepted the same text.
 */
#include "core/updater/installer.h"

#include "base/files/file_read.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace zephrin::updater {

namespace {

    constexpr uint64_t REPORT_LIMIT = 64 * 1024;

    // The text of a C-quoted string at `at` (just after its opening quote), its escapes
    // undone; `at` moves past the closing quote. Nothing when the string is cut or an
    // escape is not one tar writes.
    std::optional<std::string> unquote(std::string_view line, size_t& at)
    {
        std::string text;
        while (at < line.size() && line[at] != '"') {
            char c = line[at++];
            if (c != '\\') {
                text += c;
                continue;
            }
            // A backslash as the last character has nothing to escape, so the string counts as
            // cut.
            if (at >= line.size())
                return std::nullopt;
            char escaped = line[at++];
            switch (escaped) {
            case 'a':
                text += '\a';
                break;
            case 'b':
                text += '\b';
                break;
            case 'f':
                text += '\f';
                break;
            case 'n':
                text += '\n';
                break;
            case 'r':
                text += '\r';
                break;
            case 't':
                text += '\t';
                break;
            case 'v':
                text += '\v';
                break;
            case '\\':
            case '"':
            case '?':
                text += escaped;
                break;
            default: {
                if (escaped < '0' || escaped > '7')
                    return std::nullopt;
                unsigned value = static_cast<unsigned>(escaped - '0');
                // Takes at most three octal digits, the first being read already: \101 gives 65
                // ('A'), and a fourth digit would be plain text. Bytes above 127 come this way one
                // at a time, so a two-byte UTF-8 letter is two escapes.
                for (int digits = 1; digits < 3 && at < line.size() && line[at] >= '0' && line[at] <= '7'; ++digits)
                    value = value * 8 + static_cast<unsigned>(line[at++] - '0');
                // Three digits can reach 777 (511), which no byte holds; 377 (255) is the largest
                // that passes.
                if (value > 0xFF)
                    return std::nullopt;
                text += static_cast<char>(value);
            }
            }
        }
        // The loop also ends when the line runs out, and then there is no closing quote to step
        // over.
        if (at >= line.size())
            return std::nullopt;
        ++at;
        return text;
    }

    // The installer script reads names one a line, and a name with a control byte has
    // no business in a program's folder.
    bool has_control_byte(std::string_view text)
    {
        return std::any_of(text.begin(), text.end(), [](char c) {
            // Where char is signed, a byte such as 0xC3 would be negative and so below 0x20;
            // without the cast, UTF-8 names would be refused.
            auto byte = static_cast<unsigned char>(c);
            return byte < 0x20 || byte == 0x7F;
        });
    }

    // Whether a link at `name` to `target` stays inside the archive's root, resolving
    // the target's ".." against the link's own folder, lexically. The script resolves
    // every link again once unpacked, through the links the package holds.
    bool link_stays_inside(std::string_view name, std::string_view target)
    {
        if (target.empty() || target.front() == '/')
            return false;
        // The folders below the root at the current point of the walk; empty means the root
        // itself. Both walks share it, so the target continues from the folder where the name's
        // walk ended.
        std::vector<std::string_view> path;
        auto walk = [&path](std::string_view text, bool keep_last) {
            while (!text.empty()) {
                auto slash = text.find('/');
                auto part = text.substr(0, slash);
                text = slash == std::string_view::npos ? std::string_view {} : text.substr(slash + 1);
                if (!keep_last && text.empty() && slash == std::string_view::npos)
                    return true; // the link's own name
                if (part.empty() || part == ".")
                    continue;
                if (part == "..") {
                    // A ".." at the root would leave it, and the walk fails there even if later
                    // parts would come back. For a link lib/a, the target ../b pops lib and ends
                    // at b; ../../b finds the path empty at its second "..".
                    if (path.empty())
                        return false;
                    path.pop_back();
                    continue;
                }
                path.push_back(part);
            }
            return true;
        };
        // The name must be walked first, without its last part, because a relative target starts
        // from the folder that holds the link.
        return walk(name, false) && walk(target, true);
    }

    // Words for the refusal message only; '-', 'd' and 'l' never get here, since the caller
    // accepts them.
    std::string kind_of(char type)
    {
        switch (type) {
        case 'c':
            return "a character device";
        case 'b':
            return "a block device";
        case 'p':
            return "a FIFO";
        case 's':
            return "a socket";
        case 'h':
            return "a hard link";
        default:
            return fmt::format("an entry of type '{}'", type);
        }
    }

} // namespace

ErrorOr<void> check_package_listing(std::string_view listing)
{
    auto refuse = [](std::string text) { return make_error(std::move(text), ErrorKind::InvalidInput); };
    while (!listing.empty()) {
        auto end = listing.find('\n');
        auto line = listing.substr(0, end);
        // Steps past the line before it is judged, so the `continue` below cannot loop forever. A
        // last line without a newline leaves the listing empty and ends the loop.
        listing = end == std::string_view::npos ? std::string_view {} : listing.substr(end + 1);
        if (line.empty())
            continue;
        size_t at = line.find('"');
        // Ten characters are the type and the nine permission letters, so the fixed indexes 0, 3
        // and 6 used below lie within the line.
        if (line.size() < 10 || at == std::string_view::npos)
            return refuse("the package listing cannot be read");
        ++at;
        auto name = unquote(line, at);
        if (!name)
            return refuse("the package listing cannot be read");
        // Comes before the refusals that quote the name, so their messages carry no control bytes.
        if (has_control_byte(*name))
            return refuse("the package holds a name with a control character");
        char const type = line[0];
        if (type != '-' && type != 'd' && type != 'l')
            return refuse(fmt::format("the package holds {}: {}", kind_of(type), *name));
        // Set-user-id and set-group-id show in the owner's and the group's execute place.
        auto set_id = [](char c) { return c == 's' || c == 'S'; };
        // In -rwsr-xr-x, index 3 is the owner's execute place and holds 's'; index 6 is the
        // group's. A capital 'S' is the same bit without execute permission. A link's own mode
        // letters are not looked at.
        if (type != 'l' && (set_id(line[3]) || set_id(line[6])))
            return refuse(fmt::format("the package holds a set-id file: {}", *name));
        if (type == 'l') {
            constexpr std::string_view ARROW = " -> \"";
            // unquote left `at` just past the name's closing quote, so the arrow must follow at
            // once. ARROW includes the target's opening quote, which puts `at` where the next
            // unquote expects it.
            if (line.substr(at, ARROW.size()) != ARROW)
                return refuse("the package listing cannot be read");
            at += ARROW.size();
            auto target = unquote(line, at);
            if (!target)
                return refuse("the package listing cannot be read");
            if (has_control_byte(*target))
                return refuse("the package holds a name with a control character");
            if (!link_stays_inside(*name, *target))
                return refuse(fmt::format("the package holds a link that leads outside the install folder: {}", *name));
        }
    }
    // An empty listing passes here; check_package_layout is what refuses it, for lack of the two
    // files.
    return {};
}

ErrorOr<void> check_package_layout(std::string_view listing)
{
    bool program = false;
    bool stamp = false;
    while (!listing.empty()) {
        auto end = listing.find('\n');
        auto line = listing.substr(0, end);
        listing = end == std::string_view::npos ? std::string_view {} : listing.substr(end + 1);
        size_t at = line.find('"');
        if (line.empty() || at == std::string_view::npos)
            continue;
        ++at;
        auto name = unquote(line, at);
        if (!name)
            continue;
        std::string_view top = *name;
        // Archives made from "." list their entries as ./zephrin, others as zephrin; both count as
        // the top. A name such as app/zephrin keeps its folder and does not match.
        while (top.starts_with("./"))
            top.remove_prefix(2);
        // The type must be '-', so a folder or a link called zephrin does not stand in for the
        // program.
        if (line[0] == '-' && top == "zephrin")
            program = true;
        if (line[0] == '-' && top == "package-stamp")
            stamp = true;
    }
    if (program && stamp)
        return {};
    return make_error("the package is not in the installer's layout: the program (zephrin) and its stamp "
                      "(package-stamp) are not at its top",
        ErrorKind::InvalidInput);
}

std::optional<std::string> take_install_failure(std::filesystem::path const& install_dir)
{
    auto path = install_dir / FAILURE_REPORT;
    auto text = read_file_at_most(path, REPORT_LIMIT);
    // Without a readable report this returns before the removal, so a report that could not be
    // read is left in place.
    if (!text)
        return std::nullopt;
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    // Drops the line ends at the end of the text, so the reason can be shown inside a message. A
    // report of line ends alone gives an empty string, which still differs from no report.
    while (!text->empty() && (text->back() == '\n' || text->back() == '\r'))
        text->pop_back();
    return std::move(*text);
}

ErrorOr<std::filesystem::path> executable_folder()
{
    std::error_code error;
    // The kernel's link names the file this process was started from, whatever the working
    // directory or argv[0] say.
    auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return make_error(fmt::format("cannot find the program's folder: {}", error.message()), ErrorKind::Io);
    return executable.parent_path();
}

} // namespace zephrin::updater
