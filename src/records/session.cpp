/*
 * Writes and reads saved sessions as JSON text, reads the allowlist, and holds the helpers for
 * session ids and URI text. The text functions carry no field logic: the JSON layer follows the
 * json_record table in each struct, so a new field is added there. session_meta_to_value differs,
 * since it names its keys by hand and must be changed together with SessionMeta.
 */
#include "records/session.h"

#include "base/text/ascii.h"
#include "base/text/random.h"

#include <array>
#include <chrono>
#include <ctime>

namespace zephrin::records {

Json message_role_name(MessageRole role) { return Json(std::string(json::enum_name(role))); }

std::string session_file_text(PersistedSession const& session) { return json::write_pretty(session); }

ErrorOr<PersistedSession> read_session_file(std::string_view text) { return json::read_text<PersistedSession>(text); }

ErrorOr<std::map<std::string, StoredAllowlistEntry>> read_allowlist(std::string_view text)
{
    return json::read_text<std::map<std::string, StoredAllowlistEntry>>(text);
}

Json session_meta_to_value(SessionMeta const& meta)
{
    Json value = Json::object();
    value["id"] = meta.id;
    value["cwd"] = meta.cwd;
    value["model"] = meta.model;
    value["createdAt"] = meta.created_at;
    value["updatedAt"] = meta.updated_at;
    // An empty title still counts as present and is written as "".
    if (meta.title)
        value["title"] = *meta.title;
    return value;
}

// Refusing '.' and '/' means an accepted id can't hold a path step such as "..". Ids from
// new_session_id pass this check.
bool is_valid_session_id(std::string_view id)
{
    if (id.empty())
        return false;
    for (char c : id) {
        if (!ascii::is_alphanumeric(c) && c != '-' && c != '_')
            return false;
    }
    return true;
}

std::string new_session_id()
{
    static constexpr std::string_view ALPHABET = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc {};
    gmtime_r(&now, &utc);
    char stamp[32];
    // A colon in the time would make is_valid_session_id refuse the id. The stamp has 19
    // characters, so a whole id has 19 + 1 + 6 = 26, and ids sort as text by the second they were
    // made.
    std::strftime(stamp, sizeof(stamp), "%Y-%m-%dT%H-%M-%S", &utc);
    std::string id = stamp;
    id.push_back('-');

    // 128 bits from the kernel's generator shaped as a version-4 UUID, read as one
    // number with the first byte most significant; each character takes the number
    // shifted by one more byte, modulo the alphabet.
    std::array<unsigned char, 16> bytes {};
    fill_random(bytes);
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    unsigned __int128 number = 0;
    for (unsigned char byte : bytes)
        number = (number << 8) | byte;
    for (int i = 0; i < 6; ++i)
        id.push_back(ALPHABET[static_cast<size_t>((number >> (8 * i)) % ALPHABET.size())]);
    return id;
}

std::string encode_uri_component(std::string_view text)
{
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Where char is signed, 0xC3 would be negative and byte >> 4 would index before HEX; as
        // unsigned it gives "%C3".
        auto byte = static_cast<unsigned char>(c);
        bool keep = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9')
            || std::string_view("-_.!~*'()").find(c) != std::string_view::npos;
        if (keep) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(HEX[byte >> 4]);
            out.push_back(HEX[byte & 0xF]);
        }
    }
    return out;
}

} // namespace zephrin::records
