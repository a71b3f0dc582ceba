#pragma once

#include "base/error.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

// The values a PDF file is made of (names, strings, numbers, arrays, dictionaries,
// references to objects, streams) and the writer of the file's objects and its
// cross-reference table. Each value escapes what it writes, so no text that reaches a
// value, whatever it holds, can end a string or a name early or add an entry. Pure
// values; an ObjectWriter belongs to one file and one thread.
namespace zephrin::pdf_export::pdf {

// A name ("/Type"): any bytes; the ones a name cannot hold as they are go as #xx, and
// a NUL, which no name may hold even escaped, is left out.
struct Name {
    std::string bytes;
};

// A string ("(...)"): any bytes, the delimiters, the backslash and control bytes escaped.
struct String {
    std::string bytes;
    // A text string from UTF-8: as it is when it is printable ASCII, else UTF-16BE with
    // its byte order mark, as readers expect text outside PDFDocEncoding.
    static String text(std::string_view utf8);
};

// "N 0 R", an object of the file by its number.
struct Reference {
    int number;
};

struct Value;

struct Array {
    std::vector<Value> items;
};

struct Dictionary {
    struct Entry;
    std::vector<Entry> entries;

    Dictionary();
    ~Dictionary();
    Dictionary(Dictionary const&);
    Dictionary(Dictionary&&) noexcept;
    Dictionary& operator=(Dictionary const&);
    Dictionary& operator=(Dictionary&&) noexcept;
    Dictionary(std::initializer_list<Entry> entries);

    Dictionary& set(std::string key, Value value);
};

// Bytes written as they are: the content stream operators and the CMap programs that
// their own writers put together from these same escapes.
struct Raw {
    std::string bytes;
};

struct Value {
    std::variant<std::nullptr_t, bool, int64_t, double, Name, String, Reference, Array, Dictionary, Raw> value;

    Value()
        : value(nullptr)
    {
    }
    Value(bool b)
        : value(b)
    {
    }
    Value(int n)
        : value(static_cast<int64_t>(n))
    {
    }
    Value(unsigned n)
        : value(static_cast<int64_t>(n))
    {
    }
    Value(int64_t n)
        : value(n)
    {
    }
    Value(uint64_t n)
        : value(static_cast<int64_t>(n))
    {
    }
    Value(double n)
        : value(n)
    {
    }
    Value(float n)
        : value(static_cast<double>(n))
    {
    }
    Value(Name n)
        : value(std::move(n))
    {
    }
    Value(String s)
        : value(std::move(s))
    {
    }
    Value(Reference r)
        : value(r)
    {
    }
    Value(Array a)
        : value(std::move(a))
    {
    }
    Value(Dictionary d)
        : value(std::move(d))
    {
    }
    Value(Raw r)
        : value(std::move(r))
    {
    }
};

struct Dictionary::Entry {
    std::string key;
    Value value;
};

// A name by its bytes, for short forms at call sites: name("Font").
inline Name name(std::string_view bytes) { return Name { std::string(bytes) }; }

void write_value(std::string& out, Value const& value);
void write_name(std::string& out, std::string_view bytes);
void write_string(std::string& out, std::string_view bytes);
// At most five decimals, no trailing zeros, no "-0".
void write_number(std::string& out, double value);
// Four lower-case hex digits of a two-byte value.
void write_hex4(std::string& out, uint32_t value);

// The file as it is written: objects go out as they are finished, in pieces handed to
// `consume`, and only their offsets stay for the cross-reference table.
class ObjectWriter {
public:
    explicit ObjectWriter(std::function<void(std::string_view)> consume);

    // A number for an object written later.
    Reference reserve();
    void object(Reference object, Value const& value);
    // A stream of `data` with the entries of `dictionary` and its length, deflated.
    ErrorOr<void> stream(Reference object, Dictionary dictionary, std::string_view data);
    // The cross-reference table and the trailer: the file is complete.
    void finish(Reference catalog, Reference info);

private:
    void begin(Reference object);
    void flush_if_full();

    std::function<void(std::string_view)> m_consume;
    std::string m_buffer;
    uint64_t m_written { 0 };
    std::vector<uint64_t> m_offsets;
};

} // namespace zephrin::pdf_export::pdf
