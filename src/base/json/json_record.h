#pragma once

#include "base/error.h"
#include "base/json/json.h"
#include "base/json/json_text.h"
#include "base/json/strict_json.h"

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

// Records with an exact JSON form. A record declares its form once, and the generic
// code here reads it (object with keys in any order, or array in field order) and
// writes it (keys in field order):
//
//   struct WifiCredentials {
//       std::string username;
//       std::string password;
//       static constexpr auto json_record()
//       {
//           return json::record("WifiCredentials", json::Absent::Null,
//               json::field("username", &WifiCredentials::username),
//               json::field("password", &WifiCredentials::password));
//       }
//   };
//
// Reading: unknown keys are skipped with their values, a field given twice is an error,
// a required field that is missing is an error (checked in field order after the whole
// object was read), an optional (std::optional) field may be missing or null, a
// defaulted field keeps its member initialiser when missing. An array needs at least
// min_array_length elements and at most one per field.
//
// Writing: one object, fields in order; an absent optional is left out (Absent::Omit)
// or written as null (Absent::Null), as the record's family asks. The same writer
// gives the text (JsonWriter) and the generic value (ValueWriter, to_value).
//
// Types that need a hand-written form specialise json::Custom<T> with
// `template<typename Source> static bool read(Source&, T&)` and/or
// `template<typename Writer> static void write(Writer&, T const&)` (Writer a JsonWriter
// for text or a ValueWriter for a generic value); enumerations written as names provide
// `constexpr std::span<std::string_view const> json_names(E)` found by argument lookup,
// the names in the order of the enumerators, which count from 0.

namespace zephrin::json {

enum class Absent : uint8_t {
    // An absent optional is left out of the object.
    Omit,
    // An absent optional is written as null; every key is always present.
    Null,
};

enum class Presence : uint8_t {
    Required,
    // std::optional member: missing or null gives no value.
    Optional,
    // Missing gives the member's initial value.
    Defaulted,
};

template<typename T> struct IsOptional : std::false_type {
};
template<typename T> struct IsOptional<std::optional<T>> : std::true_type {
};
template<typename T> struct IsVector : std::false_type {
};
template<typename T> struct IsVector<std::vector<T>> : std::true_type {
};
template<typename T> struct IsStringMap : std::false_type {
};
template<typename T> struct IsStringMap<std::map<std::string, T>> : std::true_type {
};

template<typename R, typename M> struct Field {
    std::string_view name;
    M R::*member;
    Presence presence;
    // A second key accepted on reading; never written.
    std::string_view alias {};
    // Read as a generic value first (a syntax error still fails the read), then
    // converted; a value that does not convert gives no value instead of an error.
    bool lenient { false };

    constexpr bool matches(std::string_view key) const { return key == name || (!alias.empty() && key == alias); }
};

template<typename R, typename M> constexpr Field<R, M> field(std::string_view name, M R::*member)
{
    return { name, member, IsOptional<M>::value ? Presence::Optional : Presence::Required };
}

template<typename R, typename M> constexpr Field<R, M> defaulted(std::string_view name, M R::*member)
{
    return { name, member, Presence::Defaulted };
}

template<typename R, typename M>
constexpr Field<R, M> aliased(std::string_view name, std::string_view alias, M R::*member)
{
    return { name, member, IsOptional<M>::value ? Presence::Optional : Presence::Required, alias };
}

// An optional field whose value is dropped, not refused, when it does not convert.
template<typename R, typename M>
requires IsOptional<M>::value constexpr Field<R, M> lenient(std::string_view name, M R::*member)
{
    return { name, member, Presence::Optional, {}, true };
}

template<typename... Fields> struct RecordForm {
    static constexpr size_t COUNT = sizeof...(Fields);
    static_assert(COUNT <= 32, "the reader tracks seen fields in 32 bits");

    std::string_view name;
    Absent absent;
    std::tuple<Fields...> fields;
    size_t min_elements { COUNT };
    bool array_form { true };

    // In the array form, fields from `length` on may be left out.
    constexpr RecordForm min_array_length(size_t length) const
    {
        auto copy = *this;
        copy.min_elements = length;
        return copy;
    }
    // Reads only the object form.
    constexpr RecordForm object_only() const
    {
        auto copy = *this;
        copy.array_form = false;
        return copy;
    }
};

template<typename... Fields>
constexpr RecordForm<Fields...> record(std::string_view name, Absent absent, Fields... fields)
{
    return { name, absent, std::tuple<Fields...>(fields...) };
}

template<typename T>
concept Record = requires
{
    T::json_record();
};

template<typename T> struct Custom {
};

template<typename T>
concept CustomReadable = requires
{
    &Custom<T>::template read<TextSource>;
};
template<typename T, typename Writer>
concept CustomWritable = requires(Writer& writer, T const& value)
{
    Custom<T>::write(writer, value);
};

template<typename E>
concept NamedEnum = std::is_enum_v<E> && requires(E e)
{
    {
        json_names(e)
        } -> std::convertible_to<std::span<std::string_view const>>;
};

template<typename E>
requires NamedEnum<E>
constexpr std::string_view enum_name(E value)
{
    auto names = json_names(value);
    auto index = static_cast<size_t>(value);
    return index < names.size() ? names[index] : std::string_view {};
}

template<typename T> inline constexpr bool always_false = false;

template<typename T, typename Source> [[nodiscard]] bool read_json(Source& source, T& out);

namespace detail {

    template<typename Form, typename F, size_t... I>
    bool with_field(Form const& form, size_t index, F&& visit, std::index_sequence<I...>)
    {
        bool result = false;
        (void)((index == I ? (result = visit(std::get<I>(form.fields)), true) : false) || ...);
        return result;
    }

    template<typename Form, size_t... I>
    int find_field(Form const& form, std::string_view key, std::index_sequence<I...>)
    {
        int found = -1;
        (void)((std::get<I>(form.fields).matches(key) ? (found = static_cast<int>(I), true) : false) || ...);
        return found;
    }

    template<typename T, typename Source> bool read_unsigned_as(Source& source, T& out, std::string_view expected)
    {
        uint64_t value = 0;
        if (!source.read_unsigned(value, std::numeric_limits<T>::max(), expected))
            return false;
        out = static_cast<T>(value);
        return true;
    }

    template<typename T, typename Source> bool read_record(Source& source, T& out)
    {
        static constexpr auto form = T::json_record();
        using Form = std::remove_cvref_t<decltype(form)>;
        constexpr auto indices = std::make_index_sequence<Form::COUNT>();
        auto read_member = [&](auto const& field) {
            auto& member = out.*(field.member);
            using Member = std::remove_cvref_t<decltype(member)>;
            if constexpr (IsOptional<Member>::value) {
                if (field.lenient) {
                    Json generic;
                    if (!source.read_any(generic))
                        return false;
                    ValueSource converter(generic);
                    Member converted {};
                    if (read_json(converter, converted))
                        member = std::move(converted);
                    else
                        member.reset();
                    return true;
                }
            }
            return read_json(source, member);
        };

        auto shape = source.peek();
        if (shape == Shape::Object) {
            uint32_t seen = 0;
            bool ok = source.for_each_member([&](std::string_view key) {
                int index = find_field(form, key, indices);
                if (index < 0)
                    return source.skip();
                uint32_t bit = uint32_t(1) << index;
                if (seen & bit) {
                    std::string_view name;
                    with_field(
                        form, static_cast<size_t>(index),
                        [&](auto const& field) {
                            name = field.name;
                            return true;
                        },
                        indices);
                    return source.fail(duplicate_field_text(name));
                }
                seen |= bit;
                return with_field(form, static_cast<size_t>(index), read_member, indices);
            });
            if (!ok)
                return false;
            bool complete = true;
            size_t index = 0;
            std::apply(
                [&](auto const&... field) {
                    auto check = [&](auto const& f) {
                        size_t i = index++;
                        if (complete && f.presence == Presence::Required && !(seen & (uint32_t(1) << i)))
                            complete = source.fail(missing_field_text(f.name));
                    };
                    (check(field), ...);
                },
                form.fields);
            return complete;
        }
        if (shape == Shape::Array && form.array_form) {
            size_t count = 0;
            bool ok = source.for_each_element(
                [&](size_t element) {
                    if (element >= Form::COUNT)
                        return source.skip();
                    return with_field(form, element, read_member, indices);
                },
                count);
            if (!ok)
                return false;
            if (count > Form::COUNT)
                return source.fail(invalid_length_text(count, "fewer elements in array"));
            if (count < form.min_elements)
                return source.fail(invalid_length_text(count, struct_length_text(form.name, Form::COUNT)));
            return true;
        }
        return source.fail_invalid_type("struct " + std::string(form.name));
    }

} // namespace detail

// Reads one value of type T from the source; false with the source's error on failure.
template<typename T, typename Source> bool read_json(Source& source, T& out)
{
    if constexpr (CustomReadable<T>) {
        return Custom<T>::read(source, out);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return source.read_string(out);
    } else if constexpr (std::is_same_v<T, bool>) {
        return source.read_bool(out);
    } else if constexpr (std::is_same_v<T, double>) {
        return source.read_double(out);
    } else if constexpr (std::is_same_v<T, uint8_t>) {
        return detail::read_unsigned_as(source, out, "u8");
    } else if constexpr (std::is_same_v<T, uint16_t>) {
        return detail::read_unsigned_as(source, out, "u16");
    } else if constexpr (std::is_same_v<T, uint32_t>) {
        return detail::read_unsigned_as(source, out, "u32");
    } else if constexpr (std::is_same_v<T, uint64_t>) {
        return detail::read_unsigned_as(source, out, "u64");
    } else if constexpr (std::is_same_v<T, Json>) {
        return source.read_any(out);
    } else if constexpr (IsOptional<T>::value) {
        bool was_null = false;
        if (!source.take_null(was_null))
            return false;
        if (was_null) {
            out.reset();
            return true;
        }
        return read_json(source, out.emplace());
    } else if constexpr (IsVector<T>::value) {
        if (source.peek() != Shape::Array)
            return source.fail_invalid_type("a sequence");
        out.clear();
        size_t count = 0;
        return source.for_each_element([&](size_t) { return read_json(source, out.emplace_back()); }, count);
    } else if constexpr (IsStringMap<T>::value) {
        if (source.peek() != Shape::Object)
            return source.fail_invalid_type("a map");
        out.clear();
        return source.for_each_member([&](std::string_view key) {
            // A key given twice keeps its later value.
            typename T::mapped_type value {};
            if (!read_json(source, value))
                return false;
            out.insert_or_assign(std::string(key), std::move(value));
            return true;
        });
    } else if constexpr (NamedEnum<T>) {
        if (source.peek() != Shape::String)
            return source.fail_invalid_type("variant identifier");
        std::string text;
        if (!source.read_string(text))
            return false;
        auto names = json_names(T {});
        for (size_t i = 0; i < names.size(); ++i) {
            if (names[i] == text) {
                out = static_cast<T>(i);
                return true;
            }
        }
        return source.fail(unknown_variant_text(text, names));
    } else if constexpr (Record<T>) {
        return detail::read_record(source, out);
    } else {
        static_assert(always_false<T>, "no JSON reader for this type");
    }
}

template<typename T, typename Writer> void write_json(Writer& writer, T const& value);

// Writes a record's members into an object the caller has opened (for records that
// another record carries flattened into its own object).
template<typename T, typename Writer>
requires Record<T>
void write_members(Writer& writer, T const& value)
{
    static constexpr auto form = T::json_record();
    std::apply(
        [&](auto const&... field) {
            auto write_one = [&](auto const& f) {
                auto const& member = value.*(f.member);
                if constexpr (IsOptional<std::remove_cvref_t<decltype(member)>>::value) {
                    if (!member.has_value() && form.absent == Absent::Omit)
                        return;
                }
                writer.key(f.name);
                write_json(writer, member);
            };
            (write_one(field), ...);
        },
        form.fields);
}

template<typename T, typename Writer> void write_json(Writer& writer, T const& value)
{
    if constexpr (CustomWritable<T, Writer>) {
        Custom<T>::write(writer, value);
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
        writer.string(value);
    } else if constexpr (std::is_same_v<T, bool>) {
        writer.boolean(value);
    } else if constexpr (std::is_floating_point_v<T>) {
        writer.floating(static_cast<double>(value));
    } else if constexpr (std::is_same_v<T, unsigned __int128>) {
        writer.unsigned_integer(value);
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
        writer.unsigned_integer(static_cast<uint64_t>(value));
    } else if constexpr (std::is_integral_v<T>) {
        writer.signed_integer(static_cast<int64_t>(value));
    } else if constexpr (std::is_same_v<T, Json> || std::is_same_v<T, OrderedJson>) {
        writer.value(value);
    } else if constexpr (IsOptional<T>::value) {
        if (value.has_value())
            write_json(writer, *value);
        else
            writer.null();
    } else if constexpr (IsVector<T>::value) {
        writer.begin_array();
        for (auto const& element : value)
            write_json(writer, element);
        writer.end_array();
    } else if constexpr (IsStringMap<T>::value) {
        writer.begin_object();
        for (auto const& [key, element] : value) {
            writer.key(key);
            write_json(writer, element);
        }
        writer.end_object();
    } else if constexpr (NamedEnum<T>) {
        writer.string(enum_name(value));
    } else if constexpr (Record<T>) {
        writer.begin_object();
        write_members(writer, value);
        writer.end_object();
    } else {
        static_assert(always_false<T>, "no JSON writer for this type");
    }
}

// One value from a whole JSON text (only white space may follow it); errors carry the
// line and column.
template<typename T> ErrorOr<T> read_text(std::string_view text)
{
    TextSource source(text);
    T value {};
    if (!read_json(source, value) || !source.finish())
        return std::unexpected(source.take_error());
    return value;
}

// One value from an already parsed JSON value.
template<typename T> ErrorOr<T> read_value(Json const& json)
{
    ValueSource source(json);
    T value {};
    if (!read_json(source, value))
        return std::unexpected(source.take_error());
    return value;
}

// Compact JSON text.
template<typename T> std::string write_text(T const& value)
{
    JsonWriter writer;
    write_json(writer, value);
    return writer.take();
}

// Pretty JSON text: two spaces per level, no line break at the end.
template<typename T> std::string write_pretty(T const& value)
{
    JsonWriter writer(Layout::Pretty);
    write_json(writer, value);
    return writer.take();
}

// The value as a generic JSON value, built by the same writer as its text and equal to
// that text read back: the same members, objects with their keys in byte order.
template<typename T> Json to_value(T const& value)
{
    ValueWriter<Json> writer;
    write_json(writer, value);
    return writer.take();
}

// The same as a generic value that keeps the record's member order.
template<typename T> OrderedJson to_ordered_value(T const& value)
{
    ValueWriter<OrderedJson> writer;
    write_json(writer, value);
    return writer.take();
}

} // namespace zephrin::json
