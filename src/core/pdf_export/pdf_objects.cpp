/*
 * Spells PDF values out as bytes and lays finished objects end to end as a file. write_value picks
 * the form by the variant's type and calls itself for what arrays and dictionaries hold.
 * ObjectWriter gathers that text in m_buffer and hands it on once it is large, so m_written plus
 * the buffer's size is the current file offset. A number comes from reserve before object or
 * stream writes it, and finish comes last, since it turns the collected offsets into the
 * cross-reference table.
 */
#include "core/pdf_export/pdf_objects.h"

#include "base/text/unicode.h"

#include <fmt/format.h>
#include <zlib.h>

namespace zephrin::pdf_export::pdf {

namespace {

    constexpr size_t PIECE = 64 * 1024;
    constexpr char HEX_DIGITS[] = "0123456789abcdef";

    std::string deflate(std::string_view data)
    {
        // The worst-case size lets one call do; the string is then cut to the length compress2
        // reports. Even empty input packs to a few bytes, so an empty result means failure.
        uLongf size = compressBound(data.size());
        std::string out(size, '\0');
        if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<Bytef const*>(data.data()),
                data.size(), Z_DEFAULT_COMPRESSION)
            != Z_OK)
            return {};
        out.resize(size);
        return out;
    }

    bool printable_ascii(std::string_view text)
    {
        for (char c : text) {
            if (c < 0x20 || c > 0x7E)
                return false;
        }
        return true;
    }

} // namespace

String String::text(std::string_view utf8)
{
    if (printable_ascii(utf8))
        return String { std::string(utf8) };
    std::string bytes = "\xFE\xFF";
    auto unit = [&](uint32_t value) {
        bytes += static_cast<char>(value >> 8);
        bytes += static_cast<char>(value & 0xFF);
    };
    for (char32_t c : unicode::decode_utf8_code_points(unicode::decode_utf8_lossy(utf8))) {
        // Past U+FFFF a character takes a surrogate pair: U+1F600 gives 0xD7C0 + 0x7D = 0xD83D,
        // then 0xDC00 | 0x200 = 0xDE00. 0xD7C0 is 0xD800 less 0x40, which takes off the 0x10000 in
        // the same step.
        if (c > 0xFFFF) {
            unit(0xD7C0 + (c >> 10));
            unit(0xDC00 | (c & 0x3FF));
        } else {
            unit(c);
        }
    }
    return String { std::move(bytes) };
}

// Defaulted here because Entry holds a Value, which can itself hold a Dictionary, so Entry is
// still incomplete where the header declares this type.
Dictionary::Dictionary() = default;
Dictionary::~Dictionary() = default;
Dictionary::Dictionary(Dictionary const&) = default;
Dictionary::Dictionary(Dictionary&&) noexcept = default;
Dictionary& Dictionary::operator=(Dictionary const&) = default;
Dictionary& Dictionary::operator=(Dictionary&&) noexcept = default;
Dictionary::Dictionary(std::initializer_list<Entry> list)
    : entries(list)
{
}

Dictionary& Dictionary::set(std::string key, Value value)
{
    // A key already there keeps its place and gets the new value, so set does not add a duplicate.
    for (auto& entry : entries) {
        if (entry.key == key) {
            entry.value = std::move(value);
            return *this;
        }
    }
    entries.push_back({ std::move(key), std::move(value) });
    return *this;
}

void write_name(std::string& out, std::string_view bytes)
{
    out += '/';
    for (char c : bytes) {
        auto byte = static_cast<unsigned char>(c);
        if (byte == 0)
            continue;
        // The number sign is escaped too, or a reader would take it for the start of an escape: "A
        // B#" goes out as /A#20B#23.
        if (byte < 0x21 || byte > 0x7E || std::string_view("()<>[]{}/%#").contains(c)) {
            out += '#';
            out += HEX_DIGITS[byte >> 4];
            out += HEX_DIGITS[byte & 0xF];
        } else {
            out += c;
        }
    }
}

void write_string(std::string& out, std::string_view bytes)
{
    out += '(';
    for (char c : bytes) {
        auto byte = static_cast<unsigned char>(c);
        if (c == '(' || c == ')' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte == 0x7F) {
            // Octal, so an end of line inside the string is not read as one.
            out += '\\';
            // Three digits every time, so a digit that follows is not read into the escape: a line
            // feed, 10, becomes \012.
            out += static_cast<char>('0' + (byte >> 6));
            out += static_cast<char>('0' + ((byte >> 3) & 7));
            out += static_cast<char>('0' + (byte & 7));
        } else {
            out += c;
        }
    }
    out += ')';
}

void write_number(std::string& out, double value)
{
    auto text = fmt::format("{:.5f}", value);
    // Five decimals put a point in every finite number, which stops the loop: 100 ends as "100",
    // not "1".
    while (text.back() == '0')
        text.pop_back();
    if (text.back() == '.')
        text.pop_back();
    // A tiny negative such as -0.000001 rounds to "-0.00000" and is stripped to "-0".
    if (text == "-0")
        text = "0";
    out += text;
}

void write_hex4(std::string& out, uint32_t value)
{
    for (int shift = 12; shift >= 0; shift -= 4)
        out += HEX_DIGITS[(value >> shift) & 0xF];
}

void write_value(std::string& out, Value const& value)
{
    std::visit(
        [&](auto const& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>) {
                out += "null";
            } else if constexpr (std::is_same_v<T, bool>) {
                out += v ? "true" : "false";
            } else if constexpr (std::is_same_v<T, int64_t>) {
                fmt::format_to(std::back_inserter(out), "{}", v);
            } else if constexpr (std::is_same_v<T, double>) {
                write_number(out, v);
            } else if constexpr (std::is_same_v<T, Name>) {
                write_name(out, v.bytes);
            } else if constexpr (std::is_same_v<T, String>) {
                write_string(out, v.bytes);
            } else if constexpr (std::is_same_v<T, Reference>) {
                fmt::format_to(std::back_inserter(out), "{} 0 R", v.number);
            } else if constexpr (std::is_same_v<T, Array>) {
                out += '[';
                for (size_t i = 0; i < v.items.size(); ++i) {
                    if (i > 0)
                        out += ' ';
                    write_value(out, v.items[i]);
                }
                out += ']';
            } else if constexpr (std::is_same_v<T, Dictionary>) {
                out += "<<";
                for (auto const& entry : v.entries) {
                    out += ' ';
                    write_name(out, entry.key);
                    out += ' ';
                    write_value(out, entry.value);
                }
                out += " >>";
            } else {
                out += v.bytes;
            }
        },
        value.value);
}

ObjectWriter::ObjectWriter(std::function<void(std::string_view)> consume)
    : m_consume(std::move(consume))
{
    // The comment of high bytes tells transfer programs the file is binary.
    m_buffer = "%PDF-1.3\n%\xE2\xE3\xCF\xD3\n";
    // Entry 0 heads the table's free list, so the first reserved number is 1 and a number indexes
    // its own offset.
    m_offsets.push_back(0);
}

Reference ObjectWriter::reserve()
{
    m_offsets.push_back(0);
    return { static_cast<int>(m_offsets.size() - 1) };
}

void ObjectWriter::object(Reference object, Value const& value)
{
    begin(object);
    write_value(m_buffer, value);
    m_buffer += "\nendobj\n";
    flush_if_full();
}

ErrorOr<void> ObjectWriter::stream(Reference object, Dictionary dictionary, std::string_view data)
{
    std::string packed = deflate(data);
    // Checked before begin, so a failure leaves the buffer and the object's offset as they were.
    if (packed.empty() && !data.empty())
        return make_error("could not compress a stream");
    dictionary.set("Length", packed.size());
    dictionary.set("Filter", name("FlateDecode"));
    begin(object);
    write_value(m_buffer, dictionary);
    m_buffer += "\nstream\n";
    m_buffer += packed;
    m_buffer += "\nendstream\nendobj\n";
    flush_if_full();
    return {};
}

void ObjectWriter::finish(Reference catalog, Reference info)
{
    // Taken before the table is appended, since startxref has to give the offset of the word
    // "xref".
    uint64_t xref = m_written + m_buffer.size();
    fmt::format_to(std::back_inserter(m_buffer), "xref\n0 {}\n0000000000 65535 f \n", m_offsets.size());
    // Each entry is exactly 20 bytes, the space before the line feed included, because readers
    // find entry n by multiplying.
    for (size_t i = 1; i < m_offsets.size(); ++i)
        fmt::format_to(std::back_inserter(m_buffer), "{:010} 00000 n \n", m_offsets[i]);
    m_buffer += "trailer\n";
    write_value(m_buffer, Dictionary { { "Size", m_offsets.size() }, { "Root", catalog }, { "Info", info } });
    fmt::format_to(std::back_inserter(m_buffer), "\nstartxref\n{}\n%%EOF\n", xref);
    for (size_t at = 0; at < m_buffer.size(); at += PIECE)
        m_consume(std::string_view(m_buffer).substr(at, PIECE));
    m_written += m_buffer.size();
    m_buffer.clear();
}

void ObjectWriter::begin(Reference object)
{
    // Bytes handed on plus bytes waiting: the first object begun, after the 15 bytes of the
    // header, gets offset 15.
    m_offsets[static_cast<size_t>(object.number)] = m_written + m_buffer.size();
    fmt::format_to(std::back_inserter(m_buffer), "{} 0 obj\n", object.number);
}

void ObjectWriter::flush_if_full()
{
    // Runs after a whole object, so a large stream goes out as one piece longer than PIECE.
    // m_written has to grow before the buffer is cleared, or later offsets would fall short.
    if (m_buffer.size() < PIECE)
        return;
    m_consume(m_buffer);
    m_written += m_buffer.size();
    m_buffer.clear();
}

} // namespace zephrin::pdf_export::pdf
