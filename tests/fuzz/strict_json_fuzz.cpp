// Runs the strict reader over arbitrary bytes. Nothing may crash, hang or trip a
// sanitizer, and what the reader accepts must be what nlohmann's parser accepts, with the
// same value; a record that reads must write and read back unchanged, and a value built
// directly from a record or a generic value must equal its text read back.

#include "base/json/json_record.h"
#include "base/json/strict_json.h"
#include "records/client_message.h"
#include "records/desktop.h"
#include "records/record_kinds.h"
#include "records/session.h"
#include "records/signing.h"
#include "records/tunnel.h"
#include "records/upload.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

using namespace zephrin;

namespace {

[[noreturn]] void fault(char const* what, std::string_view input)
{
    std::fprintf(stderr, "strict_json_fuzz: %s for input of %zu bytes\n", what, input.size());
    std::abort();
}

// Reads a record with `read` (the reader production uses), writes it, and checks that the
// text reads back to the same text and that the record's value built directly is that
// text read back.
template<typename T>
void check_round_trip(std::string_view input, ErrorOr<T> (*read)(std::string_view) = &json::read_text<T>)
{
    auto value = read(input);
    if (!value) {
        if (value.error().message.empty())
            fault("an error without text", input);
        return;
    }
    auto text = json::write_text(*value);
    auto again = json::read_text<T>(text);
    if (!again || json::write_text(*again) != text)
        fault("a record that does not read back", input);
    if (json::to_value(*value) != MUST(json::parse_text(text)))
        fault("a record's value differs from its text read back", input);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    std::string_view input(reinterpret_cast<char const*>(data), size);

    auto generic = json::parse_text(input);
    auto reference = nlohmann::json::parse(input, nullptr, false);
    if (generic) {
        if (reference.is_discarded())
            fault("a text nlohmann refuses was accepted", input);
        if (*generic != reference)
            fault("a value differs from nlohmann's", input);
        for (auto name : { "DotZone", "DotBounds", "VaultDelete", "ShareTarget", "WifiCredentials", "ChangeWifiRequest",
                 "StaticIPConfig", "TunnelConfig", "Channel" })
            (void)records::record_check(name)(*generic);
        (void)records::deserialize_client_message(*generic);
        (void)records::tiptap_document_from_value(*generic);
        auto text = json::to_text(*generic);
        if (MUST(json::parse_text(text)) != *generic)
            fault("a generic value that does not read back", input);
        if (json::to_value(*generic) != *generic)
            fault("a generic value built again differs", input);
    }

    check_round_trip<records::PersistedSession>(input);
    check_round_trip<records::ServerBatchUploadResponse>(input, records::read_batch_upload_response);
    check_round_trip<records::PeerListReply>(input);
    check_round_trip<records::TiptapDocument>(input);
    (void)records::read_allowlist(input);
    return 0;
}
