#pragma once

#include "base/error.h"
#include "base/json/json.h"
#include "base/json/json_record.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Smart-card tokens, the court e-filing proxy's answer and the rich-text document that
// the PDF export takes. Core family.

namespace zephrin::records {

struct TokenCertificate {
    // The certificate object's id bytes as lower-case hexadecimal; empty without an id.
    std::string id;
    std::string label;
    // DER in base64.
    std::string der;
    static constexpr auto json_record()
    {
        return json::record("TokenCertificate", json::Absent::Null, json::field("id", &TokenCertificate::id),
            json::field("label", &TokenCertificate::label), json::field("der", &TokenCertificate::der));
    }
    bool operator==(TokenCertificate const&) const = default;
};

struct Pkcs11Token {
    std::string module;
    uint64_t slot { 0 };
    std::string label;
    std::string manufacturer;
    std::string model;
    std::string serial;
    std::vector<TokenCertificate> certificates;
    static constexpr auto json_record()
    {
        using T = Pkcs11Token;
        return json::record("Pkcs11Token", json::Absent::Null, json::field("module", &T::module),
            json::field("slot", &T::slot), json::field("label", &T::label),
            json::field("manufacturer", &T::manufacturer), json::field("model", &T::model),
            json::field("serial", &T::serial), json::field("certificates", &T::certificates));
    }
    bool operator==(Pkcs11Token const&) const = default;
};

struct PctProxyResponse {
    uint16_t status { 0 };
    std::string body;
    static constexpr auto json_record()
    {
        return json::record("PctProxyResponse", json::Absent::Null, json::field("status", &PctProxyResponse::status),
            json::field("body", &PctProxyResponse::body));
    }
    bool operator==(PctProxyResponse const&) const = default;
};

struct TiptapMark {
    std::string type;
    // Any JSON value, kept as given.
    std::optional<Json> attrs;
    static constexpr auto json_record()
    {
        return json::record("TiptapMark", json::Absent::Null, json::field("type", &TiptapMark::type),
            json::field("attrs", &TiptapMark::attrs));
    }
    bool operator==(TiptapMark const&) const = default;
};

struct TiptapNode {
    std::string type;
    std::optional<std::vector<TiptapNode>> content;
    std::optional<std::string> text;
    std::optional<std::vector<TiptapMark>> marks;
    // Passed to the renderer unchanged (for example a heading's level).
    std::optional<Json> attrs;
    static constexpr auto json_record()
    {
        using N = TiptapNode;
        return json::record("TiptapNode", json::Absent::Null, json::field("type", &N::type),
            json::field("content", &N::content), json::field("text", &N::text), json::field("marks", &N::marks),
            json::field("attrs", &N::attrs));
    }
    bool operator==(TiptapNode const&) const = default;
};

struct TiptapDocument {
    std::string type;
    std::vector<TiptapNode> content;
    static constexpr auto json_record()
    {
        return json::record("TiptapDocument", json::Absent::Null, json::field("type", &TiptapDocument::type),
            json::field("content", &TiptapDocument::content));
    }
    bool operator==(TiptapDocument const&) const = default;
};

// Readers of parsed values; the first error anywhere in the tree fails the whole read.
ErrorOr<TiptapMark> tiptap_mark_from_value(Json const& value);
ErrorOr<TiptapNode> tiptap_node_from_value(Json const& value);
ErrorOr<TiptapDocument> tiptap_document_from_value(Json const& value);

} // namespace zephrin::records
