#pragma once

#include "base/error.h"
#include "base/json/json.h"
#include "shell/invoke.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zephrin::shell {

// The one reader of a call's named arguments, for the program's own commands (the
// dispatcher decodes its table through it) and for plug-in commands alike. Every
// failure is the shell's invalid-arguments text naming the command and the key, with
// the JSON record reader's reason ("invalid type: integer `5`, expected a string"),
// so a wrong argument reads like a wrong record field. An absent key and a null
// value are the same to an optional argument. Borrows the call; any thread.
class ArgumentReader {
public:
    explicit ArgumentReader(InvokeCall const&);
    // `command` names the command in the texts; the call's own name otherwise
    // (a plug-in command's part after "|").
    ArgumentReader(InvokeCall const&, std::string_view command);

    std::string_view command() const { return m_command; }
    // Fails when the payload is raw bytes rather than a JSON object's arguments.
    ErrorOr<void> require_json(std::string_view key) const;

    // The value as sent; nothing when the key is absent. Null is returned as null.
    Json const* find(std::string_view key) const;
    // Present and not null.
    bool has(std::string_view key) const;

    ErrorOr<std::string> text(std::string_view key) const;
    ErrorOr<std::optional<std::string>> optional_text(std::string_view key) const;
    ErrorOr<bool> boolean(std::string_view key) const;
    ErrorOr<std::optional<bool>> optional_boolean(std::string_view key) const;
    ErrorOr<double> number(std::string_view key) const;
    // Refuses a value above `max`; `expected` names the type in the text ("u32").
    ErrorOr<uint64_t> unsigned_integer(
        std::string_view key, uint64_t max = UINT64_MAX, std::string_view expected = "u64") const;
    ErrorOr<std::optional<uint64_t>> optional_unsigned_integer(
        std::string_view key, uint64_t max = UINT64_MAX, std::string_view expected = "u64") const;
    ErrorOr<std::vector<std::string>> texts(std::string_view key) const;
    ErrorOr<std::optional<std::vector<std::string>>> optional_texts(std::string_view key) const;
    // An array of numbers 0..255.
    ErrorOr<std::vector<uint8_t>> bytes(std::string_view key) const;
    // The same for a value the caller found under `key` (one of several forms it takes).
    ErrorOr<std::vector<uint8_t>> bytes_value(std::string_view key, Json const& value) const;
    ErrorOr<std::map<std::string, std::string>> text_map(std::string_view key) const;
    // Request headers: absent or null is none; a map of names to texts, or a list of
    // [name, value] pairs, in the order given.
    ErrorOr<std::vector<std::pair<std::string, std::string>>> optional_headers(std::string_view key) const;
    // Any JSON value; a required key may hold null.
    ErrorOr<Json> json(std::string_view key) const;
    // The channel a page passed ({"__channel": N}).
    ErrorOr<Channel> channel(std::string_view key) const;

    // The invalid-arguments text for `key` with `reason`.
    Error invalid(std::string_view key, std::string_view reason) const;
    Error missing(std::string_view key) const;

private:
    InvokeCall const& m_call;
    Json const* m_object = nullptr;
    std::string_view m_command;
};

} // namespace zephrin::shell
