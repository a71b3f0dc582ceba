/*
 * Checks a JSON value against a schema and collects the violations as sentences.
 * tool_args_validate insists on an object and passes it to schema_validate_value, which starts
 * validate at depth 0. validate tests type, enum and const, then picks a checker by the kind of
 * the value; the array and object checkers call validate again for their children with a longer
 * path and a depth one higher. One error vector is shared by the whole walk and is only appended
 * to, so its being empty at the end means success. json_equal decides the enum and const
 * comparisons.
 */
#include "agent/tools/tool_arguments.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <optional>

namespace zephrin::agent {

namespace {

    // Tool schemas nest a few levels; anything deeper is a malformed schema, not a tool.
    constexpr size_t MAX_SCHEMA_DEPTH = 64;

    // True for signed and unsigned storage alike, since is_number_integer covers both;
    // integers_equal then sorts out the sign.
    bool is_stored_integer(Json const& value) { return value.is_number_integer(); }

    // Integers compare by value whatever their stored sign; a float never equals an integer,
    // because the model wrote it with a fraction or an exponent.
    bool integers_equal(Json const& a, Json const& b)
    {
        if (a.is_number_unsigned() && b.is_number_unsigned())
            return a.get<uint64_t>() == b.get<uint64_t>();
        // The sign test must come before the cast. Without it, -1 would be cast to
        // 18446744073709551615 and compare equal to that unsigned value.
        if (a.is_number_unsigned())
            return b.get<int64_t>() >= 0 && a.get<uint64_t>() == static_cast<uint64_t>(b.get<int64_t>());
        if (b.is_number_unsigned())
            return a.get<int64_t>() >= 0 && b.get<uint64_t>() == static_cast<uint64_t>(a.get<int64_t>());
        return a.get<int64_t>() == b.get<int64_t>();
    }

} // namespace

bool json_equal(Json const& a, Json const& b)
{
    // Numbers are handled before the type() comparison, because a 5 stored signed and a 5 stored
    // unsigned have different types and would be called unequal there.
    if (a.is_number() && b.is_number()) {
        if (is_stored_integer(a) != is_stored_integer(b))
            return false;
        if (is_stored_integer(a))
            return integers_equal(a, b);
        return a.get<double>() == b.get<double>();
    }
    if (a.type() != b.type())
        return false;
    if (a.is_array()) {
        if (a.size() != b.size())
            return false;
        for (size_t i = 0; i < a.size(); ++i) {
            if (!json_equal(a[i], b[i]))
                return false;
        }
        return true;
    }
    if (a.is_object()) {
        // With equal sizes, finding each key of a in b also proves that b has no extra key, so one
        // pass is enough.
        if (a.size() != b.size())
            return false;
        for (auto const& [key, member] : a.items()) {
            auto other = b.find(key);
            if (other == b.end() || !json_equal(member, *other))
                return false;
        }
        return true;
    }
    // Reached by values of the same type without children, such as null, booleans and strings.
    return a == b;
}

namespace {

    bool matches_type(std::string const& name, Json const& value)
    {
        if (name == "null")
            return value.is_null();
        if (name == "boolean")
            return value.is_boolean();
        // A float without a fraction passes as an integer, so 3.0 is accepted and 3.5 is not. This
        // is looser than json_equal, which keeps 3 and 3.0 apart in enum and const.
        if (name == "integer") {
            if (value.is_number_integer())
                return true;
            if (!value.is_number_float())
                return false;
            double number = value.get<double>();
            // Infinity equals its own truncation, so the finite test is needed to keep it out.
            return std::isfinite(number) && number == std::trunc(number);
        }
        if (name == "number")
            return value.is_number();
        if (name == "string")
            return value.is_string();
        if (name == "array")
            return value.is_array();
        if (name == "object")
            return value.is_object();
        // An unknown type name accepts any value, so a schema using one does not block the call.
        return true;
    }

    // A bound as it was written: integers in decimal, floats in the shortest plain decimal
    // that reads back as the same double, never with an exponent, whole ones without ".0".
    std::string bound_text(Json const& bound)
    {
        // Unsigned is asked first because is_number_integer is true for it as well, and reading a
        // value above the int64_t range as signed would print a wrong number.
        if (bound.is_number_unsigned())
            return std::to_string(bound.get<uint64_t>());
        if (bound.is_number_integer())
            return std::to_string(bound.get<int64_t>());
        double value = bound.get<double>();
        // Prints 10.0 as "10". Fractions go on to to_chars, which gives "0.1" for 0.1 and
        // "0.0000001" for 1e-7.
        if (value == std::trunc(value))
            return fmt::format("{:.0f}", value);
        // The smallest subnormal needs about 330 places in fixed notation.
        char buffer[400];
        auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
        if (error != std::errc())
            return fmt::format("{}", value);
        // to_chars writes no terminating zero, so the string has to be built from the end pointer
        // it returned.
        return std::string(buffer, end);
    }

    // A length bound counts only when written as a non-negative integer; 3.0 or -1 is ignored.
    std::optional<uint64_t> length_bound(Json const& schema, char const* keyword)
    {
        auto bound = schema.find(keyword);
        if (bound == schema.end() || !bound->is_number_integer())
            return std::nullopt;
        // Both storages occur: parsed non-negative integers are unsigned, while a schema built in
        // C++ from an int holds a signed one. Just the signed form needs the test for negative
        // values.
        if (bound->is_number_unsigned())
            return bound->get<uint64_t>();
        int64_t value = bound->get<int64_t>();
        if (value < 0)
            return std::nullopt;
        return static_cast<uint64_t>(value);
    }

    // Parsed JSON strings are valid UTF-8, so every byte that is no continuation byte starts
    // a code point.
    uint64_t code_point_count(std::string const& text)
    {
        uint64_t count = 0;
        for (char byte : text) {
            // Continuation bytes have the bit pattern 10xxxxxx. "é" is C3 A9: C3 is counted and A9
            // is skipped, which gives a length of 1.
            if ((static_cast<unsigned char>(byte) & 0xC0) != 0x80)
                ++count;
        }
        return count;
    }

    // Appends the type text and answers true when the value matches none of the names.
    bool type_fails(Json const& type, Json const& value, std::string_view path, std::vector<std::string>& errors)
    {
        std::vector<std::string> names;
        if (type.is_string()) {
            names.push_back(type.get<std::string>());
        } else if (type.is_array()) {
            for (auto const& element : type) {
                if (element.is_string())
                    names.push_back(element.get<std::string>());
            }
        }
        // A type that is neither a string nor an array containing strings leaves no names and so
        // constrains nothing.
        if (names.empty())
            return false;
        for (auto const& name : names) {
            if (matches_type(name, value))
                return false;
        }
        // One message covers the whole list: the number 5 against ["string","null"] gives
        // "arguments/x must be string,null".
        errors.push_back(fmt::format("{} must be {}", path, fmt::join(names, ",")));
        return true;
    }

    // Expects a numeric value, which validate ensures. Both bounds are inclusive: with minimum 1,
    // the value 1 passes and 0 adds "arguments/count must be >= 1". A bound that is not a number
    // is ignored.
    void check_number(Json const& schema, Json const& value, std::string_view path, std::vector<std::string>& errors)
    {
        double number = value.get<double>();
        if (auto minimum = schema.find("minimum"); minimum != schema.end() && minimum->is_number()) {
            if (minimum->get<double>() > number)
                errors.push_back(fmt::format("{} must be >= {}", path, bound_text(*minimum)));
        }
        if (auto maximum = schema.find("maximum"); maximum != schema.end() && maximum->is_number()) {
            if (number > maximum->get<double>())
                errors.push_back(fmt::format("{} must be <= {}", path, bound_text(*maximum)));
        }
    }

    // Lengths are counted in code points, not bytes, so the limits mean the same for accented text
    // as for ASCII. A length equal to a bound passes.
    void check_string(Json const& schema, Json const& value, std::string_view path, std::vector<std::string>& errors)
    {
        uint64_t length = code_point_count(value.get_ref<std::string const&>());
        if (auto minimum = length_bound(schema, "minLength"); minimum && length < *minimum)
            errors.push_back(fmt::format("{} must NOT have fewer than {} characters", path, *minimum));
        if (auto maximum = length_bound(schema, "maxLength"); maximum && length > *maximum)
            errors.push_back(fmt::format("{} must NOT have more than {} characters", path, *maximum));
    }

    // Declared ahead because the array and object checkers below call it and it calls them.
    void validate(
        Json const& schema, Json const& value, std::string_view path, std::vector<std::string>& errors, size_t depth);

    void check_array(
        Json const& schema, Json const& value, std::string_view path, std::vector<std::string>& errors, size_t depth)
    {
        auto items = schema.find("items");
        // One schema object applies to each element; items in another form, such as an array of
        // schemas, is ignored.
        if (items == schema.end() || !items->is_object())
            return;
        // The formatted path is a temporary that lives until the call returns, which is long
        // enough for the string_view parameter. Nothing may keep that view afterwards.
        for (size_t index = 0; index < value.size(); ++index)
            validate(*items, value[index], fmt::format("{}/{}", path, index), errors, depth + 1);
    }

    void check_object(
        Json const& schema, Json const& value, std::string_view path, std::vector<std::string>& errors, size_t depth)
    {
        if (auto required = schema.find("required"); required != schema.end() && required->is_array()) {
            for (auto const& name : *required) {
                // Presence is enough here: a member that is null counts as given, and whether null
                // is acceptable is left to its own type.
                if (name.is_string() && !value.contains(name.get_ref<std::string const&>()))
                    errors.push_back(
                        fmt::format("{} must have required property '{}'", path, name.get_ref<std::string const&>()));
            }
        }
        auto properties = schema.find("properties");
        bool has_properties = properties != schema.end() && properties->is_object();
        // Json keeps object members in byte order, so the messages come out in that order.
        if (has_properties) {
            for (auto const& [name, property_schema] : properties->items()) {
                // An absent property is skipped without a message; a missing one is reported
                // solely through required.
                if (auto member = value.find(name); member != value.end())
                    validate(property_schema, *member, fmt::format("{}/{}", path, name), errors, depth + 1);
            }
        }
        auto additional = schema.find("additionalProperties");
        // Only a literal false closes the object. When the keyword is absent, true or a schema
        // object, extra members go unchecked.
        if (additional == schema.end() || !additional->is_boolean() || additional->get<bool>())
            return;
        for (auto const& [name, member] : value.items()) {
            // The order of this test matters: properties may be the end iterator, and
            // has_properties keeps it from being dereferenced. Without a properties object, any
            // member counts as extra.
            if (!has_properties || !properties->contains(name)) {
                errors.push_back(fmt::format("{} must NOT have additional properties", path));
                // The message does not name the member, so a second extra one would only repeat
                // the same sentence.
                return;
            }
        }
    }

    void validate(
        Json const& schema, Json const& value, std::string_view path, std::vector<std::string>& errors, size_t depth)
    {
        // A schema that is no object, including true and false, accepts any value.
        if (!schema.is_object())
            return;
        // The root has depth 0, so values up to 64 levels below it are checked and level 65 is
        // reported. Recording a violation makes the check fail instead of letting the deeper part
        // pass unexamined.
        if (depth > MAX_SCHEMA_DEPTH) {
            errors.push_back(fmt::format("{} is nested too deeply to check", path));
            return;
        }
        // A value of the wrong type says nothing useful to the other keywords.
        if (auto type = schema.find("type"); type != schema.end() && type_fails(*type, value, path, errors))
            return;
        if (auto allowed = schema.find("enum"); allowed != schema.end() && allowed->is_array()) {
            bool found = false;
            for (auto const& element : *allowed) {
                // Compares strictly, so 1.0 does not match an allowed 1, and objects match
                // whatever the order of their keys.
                if (json_equal(element, value)) {
                    found = true;
                    break;
                }
            }
            if (!found)
                errors.push_back(fmt::format("{} must be equal to one of the allowed values", path));
        }
        // A mismatch in enum or const does not end the check, so one value can collect several
        // messages.
        if (auto constant = schema.find("const"); constant != schema.end() && !json_equal(*constant, value))
            errors.push_back(fmt::format("{} must be equal to constant", path));

        // The kind of the value picks the checker, so keywords meant for another kind, such as
        // minLength on a number, have no effect. Null and booleans need nothing further.
        if (value.is_number())
            check_number(schema, value, path, errors);
        else if (value.is_string())
            check_string(schema, value, path, errors);
        else if (value.is_array())
            check_array(schema, value, path, errors, depth);
        else if (value.is_object())
            check_object(schema, value, path, errors, depth);
    }

} // namespace

void schema_validate_value(
    Json const& schema, Json const& value, std::string_view path, std::vector<std::string>& errors)
{
    // Messages are added behind those already in errors, so a caller can gather several checks in
    // one vector.
    validate(schema, value, path, errors, 0);
}

ErrorOr<void> tool_args_validate(Json const* schema, Json const& arguments)
{
    // Comes before the schema test, so a tool without a schema still receives an object.
    if (!arguments.is_object())
        return make_error("arguments must be an object", ErrorKind::InvalidInput);
    if (!schema)
        return {};
    std::vector<std::string> errors;
    // The path given here is the root of each message, as in "arguments/paths/0 must be string".
    schema_validate_value(*schema, arguments, "arguments", errors);
    if (errors.empty())
        return {};
    return make_error(fmt::format("{}", fmt::join(errors, "; ")), ErrorKind::InvalidInput);
}

} // namespace zephrin::agent
