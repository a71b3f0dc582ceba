// Whole texts read into values by the strict reader: as a value, as a value that keeps
// member order, with one member kept as its text, member by member, and the nesting
// depth of a text already checked.

#include "base/json/strict_json.h"
#include "base/json/strict_json_ordered.h"

#include "base/json/json_text.h"

#include <algorithm>
#include <array>
#include <memory>
#include <set>

namespace zephrin::json {

ErrorOr<Json> parse_text(std::string_view text)
{
    TextSource source(text);
    Json value;
    if (!source.read_any(value) || !source.finish())
        return std::unexpected(source.take_error());
    return value;
}

namespace {

    // read_any() with a member given twice refused. The source's own depth check bounds
    // this recursion.
    bool read_any_refusing_duplicates(TextSource& source, Json& out)
    {
        switch (source.peek()) {
        case Shape::Array: {
            out = Json::array();
            auto& array = out.get_ref<Json::array_t&>();
            size_t count = 0;
            return source.for_each_element(
                [&](size_t) {
                    array.emplace_back();
                    return read_any_refusing_duplicates(source, array.back());
                },
                count);
        }
        case Shape::Object: {
            out = Json::object();
            auto& object = out.get_ref<Json::object_t&>();
            return source.for_each_member([&](std::string_view key) {
                auto [member, inserted] = object.try_emplace(std::string(key));
                if (!inserted)
                    return source.fail(duplicate_field_text(key));
                return read_any_refusing_duplicates(source, member->second);
            });
        }
        default:
            return source.read_any(out);
        }
    }

    // read_any() into a value that keeps each object's member order; a member given
    // twice keeps its first place and its later value.
    bool read_any_ordered(TextSource& source, OrderedJson& out)
    {
        switch (source.peek()) {
        case Shape::Array: {
            out = OrderedJson::array();
            auto& array = out.get_ref<OrderedJson::array_t&>();
            size_t count = 0;
            return source.for_each_element(
                [&](size_t) {
                    array.emplace_back();
                    return read_any_ordered(source, array.back());
                },
                count);
        }
        case Shape::Object: {
            out = OrderedJson::object();
            return source.for_each_member(
                [&](std::string_view key) { return read_any_ordered(source, out[std::string(key)]); });
        }
        default: {
            Json scalar;
            if (!source.read_any(scalar))
                return false;
            out = OrderedJson(std::move(scalar));
            return true;
        }
        }
    }

} // namespace

ErrorOr<OrderedJson> parse_ordered_text(std::string_view text)
{
    TextSource source(text);
    OrderedJson value;
    if (!read_any_ordered(source, value) || !source.finish())
        return std::unexpected(source.take_error());
    return value;
}

namespace {

    // Reads as read_any_refusing_duplicates() does, with the same failures at the same
    // places, but makes no value. The names of the members seen so far in each open
    // object are kept per depth and their storage reused, so a tree of many small
    // objects costs no allocation per object.
    class StrictChecker {
    public:
        explicit StrictChecker(TextSource& source)
            : m_source(source)
        {
        }

        bool check()
        {
            switch (m_source.peek()) {
            case Shape::Array: {
                size_t count = 0;
                return m_source.for_each_element([&](size_t) { return check(); }, count);
            }
            case Shape::Object: {
                // The outermost object's names live in the checker itself, so a flat
                // object (a call's arguments) is checked without an allocation.
                if (m_depth > 0 && m_depth - 1 == m_deeper.size())
                    m_deeper.push_back(std::make_unique<Names>());
                Names& names = m_depth == 0 ? m_outermost : *m_deeper[m_depth - 1];
                names.clear();
                ++m_depth;
                bool read = m_source.for_each_member([&](std::string_view key) {
                    if (!names.insert(key))
                        return m_source.fail(duplicate_field_text(key));
                    return check();
                });
                --m_depth;
                return read;
            }
            default:
                return m_source.skip();
            }
        }

    private:
        // A short list while the object is small; an ordered set beyond, which hostile
        // keys cannot make slow.
        class Names {
        public:
            void clear()
            {
                m_listed = 0;
                m_set.clear();
            }
            bool insert(std::string_view name)
            {
                if (m_set.empty()) {
                    auto const listed_end = m_list.begin() + static_cast<std::ptrdiff_t>(m_listed);
                    if (std::find(m_list.begin(), listed_end, name) != listed_end)
                        return false;
                    if (m_listed < SHORT_LIST) {
                        m_list[m_listed++].assign(name);
                        return true;
                    }
                    for (auto& listed : m_list)
                        m_set.insert(std::move(listed));
                    m_listed = 0;
                }
                return m_set.emplace(name).second;
            }

        private:
            static constexpr size_t SHORT_LIST = 16;
            // In place rather than in a vector: short names fit in the strings' own storage.
            std::array<std::string, SHORT_LIST> m_list;
            size_t m_listed = 0;
            std::set<std::string, std::less<>> m_set;
        };

        TextSource& m_source;
        Names m_outermost;
        // Each on its own, so the names of the objects still open stay where they are
        // while deeper ones are added (a deque would allocate before the first).
        std::vector<std::unique_ptr<Names>> m_deeper;
        size_t m_depth = 0;
    };

} // namespace

ErrorOr<ObjectKeepingText> parse_text_keeping_member(std::string_view text, std::string_view kept)
{
    TextSource source(text);
    ObjectKeepingText result;
    if (source.peek() != Shape::Object) {
        if (!read_any_refusing_duplicates(source, result.value) || !source.finish())
            return std::unexpected(source.take_error());
        return result;
    }
    result.value = Json::object();
    auto& object = result.value.get_ref<Json::object_t&>();
    bool read = source.for_each_member([&](std::string_view key) {
        if (key == kept) {
            // The kept member never enters the object, so it is neither made nor taken out
            // again; one given twice is refused like any other member.
            if (result.kept)
                return source.fail(duplicate_field_text(key));
            if (source.peek() == Shape::Object && object.find(key) == object.end()) {
                size_t begin = source.offset();
                if (!StrictChecker(source).check())
                    return false;
                result.kept = text.substr(begin, source.offset() - begin);
                return true;
            }
        }
        auto [member, inserted] = object.try_emplace(std::string(key));
        if (!inserted)
            return source.fail(duplicate_field_text(key));
        return read_any_refusing_duplicates(source, member->second);
    });
    if (!read || !source.finish())
        return std::unexpected(source.take_error());
    return result;
}

std::vector<std::pair<std::string, std::string_view>> member_texts(std::string_view checked_object)
{
    std::vector<std::pair<std::string, std::string_view>> members;
    TextSource source(checked_object);
    if (source.peek() != Shape::Object)
        return members;
    (void)source.for_each_member([&](std::string_view key) {
        (void)source.peek();
        size_t begin = source.offset();
        if (!source.skip())
            return false;
        members.emplace_back(std::string(key), checked_object.substr(begin, source.offset() - begin));
        return true;
    });
    return members;
}

void for_each_element_text(
    std::string_view checked_array, std::function<bool(std::string_view element)> const& on_element)
{
    TextSource source(checked_array);
    if (source.peek() != Shape::Array)
        return;
    size_t count = 0;
    (void)source.for_each_element(
        [&](size_t) {
            (void)source.peek();
            size_t begin = source.offset();
            if (!source.skip())
                return false;
            return on_element(checked_array.substr(begin, source.offset() - begin));
        },
        count);
}

size_t nesting_depth(std::string_view text, size_t stop_at)
{
    size_t depth = 0;
    size_t deepest = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size() && deepest < stop_at; ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

ErrorOr<Json> parse_text(std::string_view text, DuplicateMembers duplicates)
{
    if (duplicates == DuplicateMembers::KeepLater)
        return parse_text(text);
    TextSource source(text);
    Json value;
    if (!read_any_refusing_duplicates(source, value) || !source.finish())
        return std::unexpected(source.take_error());
    return value;
}

} // namespace zephrin::json
