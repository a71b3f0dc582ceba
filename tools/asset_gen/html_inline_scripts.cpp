/*
 * Finds scripts in a single forward pass that jumps from one "<" to the next with an index into
 * the page. What follows the "<" decides the step: comments, declarations and end tags are
 * skipped, while a start tag is read attribute by attribute to learn its name and where it ends.
 * Raw text elements are then crossed in one jump to their end tag, so a "<script>" written inside
 * a textarea is not taken for an element. An unclosed construct runs to the end of the page, so
 * broken markup still ends the scan.
 */
#include "html_inline_scripts.h"

#include <algorithm>
#include <array>

namespace zephrin::asset_gen {

namespace {

    char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

    bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

    bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

    // Only `text` is lowered, so `prefix` must already be in lower case.
    bool starts_with_ignoring_case(std::string_view text, size_t at, std::string_view prefix)
    {
        // The position is checked first because the unsigned subtraction would wrap if `at` lay
        // past the end.
        if (at > text.size() || text.size() - at < prefix.size())
            return false;
        for (size_t i = 0; i < prefix.size(); ++i) {
            if (ascii_lower(text[at + i]) != prefix[i])
                return false;
        }
        return true;
    }

    // The position of the end tag "</name" (followed by a space, "/" or ">"), or npos.
    size_t find_end_tag(std::string_view html, size_t from, std::string_view name)
    {
        for (size_t at = html.find("</", from); at != std::string_view::npos; at = html.find("</", at + 2)) {
            // The character after the name must end it, so "</scripts>" does not close a script.
            // Reading html[after] is in range because the name has matched and the end of the text
            // is tested before it.
            size_t const after = at + 2 + name.size();
            if (starts_with_ignoring_case(html, at + 2, name)
                && (after == html.size() || is_html_space(html[after]) || html[after] == '/' || html[after] == '>'))
                return at;
        }
        return std::string_view::npos;
    }

    struct Tag {
        std::string name;
        bool has_src = false;
        // Position just after the closing ">" (or the end of the text).
        size_t end = 0;
    };

    // Reads a start tag whose name begins at `at`.
    Tag read_start_tag(std::string_view html, size_t at)
    {
        Tag tag;
        size_t i = at;
        while (i < html.size() && !is_html_space(html[i]) && html[i] != '/' && html[i] != '>')
            tag.name.push_back(ascii_lower(html[i++]));

        // Each round consumes at least one character, so the loop ends on malformed tags too. A
        // "/" between attributes counts as a separator: "<script/src=a>" has a src.
        while (i < html.size()) {
            while (i < html.size() && (is_html_space(html[i]) || html[i] == '/'))
                ++i;
            if (i >= html.size())
                break;
            if (html[i] == '>') {
                ++i;
                break;
            }
            // A "=" that starts a name belongs to it; any later one ends it.
            std::string attribute;
            if (html[i] == '=')
                attribute.push_back(html[i++]);
            while (i < html.size() && !is_html_space(html[i]) && html[i] != '/' && html[i] != '>' && html[i] != '=')
                attribute.push_back(ascii_lower(html[i++]));
            if (attribute == "src")
                tag.has_src = true;
            // Looks past spaces for a "=" without moving `i`, so 'src = "a"' is one attribute,
            // while in "async src" the second word is left for the next round.
            size_t j = i;
            while (j < html.size() && is_html_space(html[j]))
                ++j;
            if (j < html.size() && html[j] == '=') {
                i = j + 1;
                while (i < html.size() && is_html_space(html[i]))
                    ++i;
                // A ">" inside quotes belongs to the value and does not end the tag. The value is
                // skipped, so a "src" within it does not count as an attribute.
                if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
                    char const quote = html[i];
                    size_t const close = html.find(quote, i + 1);
                    i = close == std::string_view::npos ? html.size() : close + 1;
                } else {
                    // A "/" does not end an unquoted value, so src=/a/b.js is passed over as one
                    // piece.
                    while (i < html.size() && !is_html_space(html[i]) && html[i] != '>')
                        ++i;
                }
            }
        }
        tag.end = i;
        return tag;
    }

    // Turns both "\r\n" and a lone "\r" into one "\n": "a\r\nb\rc" becomes "a\nb\nc". Without this
    // the text would hash differently from what the browser sees.
    std::string normalize_newlines(std::string_view text)
    {
        std::string result;
        result.reserve(text.size());
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\r') {
                result.push_back('\n');
                if (i + 1 < text.size() && text[i + 1] == '\n')
                    ++i;
            } else {
                result.push_back(text[i]);
            }
        }
        return result;
    }

    // Elements whose contents are text up to their own end tag.
    constexpr std::array<std::string_view, 8> RAW_TEXT_ELEMENTS
        = { "style", "title", "textarea", "xmp", "iframe", "noembed", "noframes", "noscript" };

}

std::vector<std::string> inline_script_texts(std::string_view html)
{
    std::vector<std::string> scripts;
    size_t i = 0;
    while ((i = html.find('<', i)) != std::string_view::npos) {
        // Must come before the test for "!" below, which would end the comment at the first ">"
        // inside it.
        if (html.substr(i).starts_with("<!--")) {
            size_t const close = html.find("-->", i + 4);
            i = close == std::string_view::npos ? html.size() : close + 3;
            continue;
        }
        if (i + 1 < html.size() && (html[i + 1] == '!' || html[i + 1] == '?' || html[i + 1] == '/')) {
            size_t const close = html.find('>', i + 1);
            i = close == std::string_view::npos ? html.size() : close + 1;
            continue;
        }
        // A "<" without a letter after it is plain text, as in "a < b". Moving on by one character
        // keeps a tag that follows directly, as in "<<p>".
        if (i + 1 >= html.size() || !is_ascii_alpha(html[i + 1])) {
            ++i;
            continue;
        }
        Tag const tag = read_start_tag(html, i + 1);
        i = tag.end;
        bool const is_script = tag.name == "script";
        if (!is_script
            && std::find(RAW_TEXT_ELEMENTS.begin(), RAW_TEXT_ELEMENTS.end(), tag.name) == RAW_TEXT_ELEMENTS.end())
            continue;
        // The tag name is already in lower case, as find_end_tag needs.
        size_t const close = find_end_tag(html, i, tag.name);
        size_t const text_end = close == std::string_view::npos ? html.size() : close;
        // Other attributes are not looked at, so a script element with any "type" is listed, and
        // an empty one gives an empty string. A script with a src is left out, but its contents
        // are still jumped over.
        if (is_script && !tag.has_src)
            scripts.push_back(normalize_newlines(html.substr(i, text_end - i)));
        // Stops at the end tag, not after it; the next round skips it like any other end tag.
        i = text_end;
    }
    return scripts;
}

} // namespace zephrin::asset_gen
