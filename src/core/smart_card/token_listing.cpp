/*
 * Collects tokens and their certificates by trying PKCS#11 modules one after another.
 * list_pkcs11_tokens holds the card lock and walks the candidate paths; tokens_of loads one module
 * and asks for its slots, and read_token opens a session on each and copies out what it finds.
 * Failures shrink the result instead of stopping it: a bad module gives no tokens, a bad slot is
 * left out, an unreadable certificate is skipped. The records hold plain copies, so they outlive
 * the module they came from.
 */
#include "core/smart_card/token_listing.h"

#include "base/log.h"
#include "base/process/process.h"
#include "base/text/base64.h"
#include "base/text/unicode.h"
#include "core/smart_card/card_encoding.h"
#include "core/smart_card/pkcs11_module.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <p11-kit/pkcs11.h>
#include <set>

namespace zephrin::smart_card {

namespace {

    constexpr std::string_view LOG_TARGET = "app_core::digital_signature::imp";
    // Certificates are read in batches; a token holds a handful.
    constexpr CK_ULONG FIND_BATCH = 32;

    // Token info fields have a fixed width, are padded with blanks and have no terminating zero,
    // so the size must come from the caller.
    std::string padded_text(unsigned char const* field, size_t size)
    {
        auto text = unicode::decode_utf8_lossy(std::string_view(reinterpret_cast<char const*>(field), size));
        return std::string(unicode::trim_white_space(text));
    }

    // Sets `failed` when any step of the search fails; the handles returned may then be
    // incomplete.
    std::vector<CK_OBJECT_HANDLE> find_certificates(
        CK_FUNCTION_LIST& functions, CK_SESSION_HANDLE session, bool& failed)
    {
        CK_OBJECT_CLASS certificate_class = CKO_CERTIFICATE;
        CK_ATTRIBUTE query { CKA_CLASS, &certificate_class, sizeof(certificate_class) };
        std::vector<CK_OBJECT_HANDLE> found;
        failed = functions.C_FindObjectsInit(session, &query, 1) != CKR_OK;
        if (failed)
            return found;
        // Only an empty batch ends the search, not a short one: 40 certificates arrive as 32, then
        // 8, then 0.
        while (true) {
            std::array<CK_OBJECT_HANDLE, FIND_BATCH> batch {};
            CK_ULONG count = 0;
            if (functions.C_FindObjects(session, batch.data(), batch.size(), &count) != CKR_OK) {
                failed = true;
                break;
            }
            if (count == 0)
                break;
            // The count comes from the module, so it is capped at the batch size to keep the copy
            // inside the array.
            found.insert(found.end(), batch.begin(), batch.begin() + std::min<CK_ULONG>(count, batch.size()));
        }
        // Also reached after a failed C_FindObjects, because a search left active would block the
        // next one on this session. A failed C_FindObjectsInit returns earlier, with no search to
        // end.
        if (functions.C_FindObjectsFinal(session) != CKR_OK)
            failed = true;
        return found;
    }

    // The attributes the object has, empty where it has none; nothing when the read fails.
    std::optional<std::array<std::string, 3>> read_certificate(
        CK_FUNCTION_LIST& functions, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object)
    {
        // With null buffers the first call only asks for lengths; the second fills buffers of
        // those sizes. The order here fixes the indexes read_token uses: 0 value, 1 id, 2 label.
        std::array<CK_ATTRIBUTE, 3> attributes { { { CKA_VALUE, nullptr, 0 }, { CKA_ID, nullptr, 0 },
            { CKA_LABEL, nullptr, 0 } } };
        CK_RV rv = functions.C_GetAttributeValue(session, object, attributes.data(), attributes.size());
        // These two codes mean that some attribute can't be given while the others were still
        // answered, so they don't fail the read.
        if (rv != CKR_OK && rv != CKR_ATTRIBUTE_TYPE_INVALID && rv != CKR_ATTRIBUTE_SENSITIVE)
            return std::nullopt;
        std::array<std::string, 3> values;
        for (size_t i = 0; i < attributes.size(); ++i) {
            // The marker for an unavailable length is the largest CK_ULONG, and resizing a string
            // to it would throw.
            if (attributes[i].ulValueLen == CK_UNAVAILABLE_INFORMATION)
                attributes[i].ulValueLen = 0;
            values[i].resize(attributes[i].ulValueLen);
            attributes[i].pValue = values[i].empty() ? nullptr : values[i].data();
        }
        rv = functions.C_GetAttributeValue(session, object, attributes.data(), attributes.size());
        if (rv != CKR_OK && rv != CKR_ATTRIBUTE_TYPE_INVALID && rv != CKR_ATTRIBUTE_SENSITIVE)
            return std::nullopt;
        for (size_t i = 0; i < attributes.size(); ++i) {
            auto length = attributes[i].ulValueLen;
            // Lengths are checked again after the second call. With a 20-byte buffer, a reported
            // 18 cuts the value to 18 bytes, while 25 or the unavailable marker empties it.
            values[i].resize(length == CK_UNAVAILABLE_INFORMATION || length > values[i].size() ? 0 : length);
        }
        return values;
    }

    // Gives nothing when the token info or the session can't be had. Once both succeed the token
    // is reported, even if the certificate search fails and its list stays empty. The session
    // closes on return.
    std::optional<records::Pkcs11Token> read_token(
        std::shared_ptr<Pkcs11Module> const& module, std::string const& path, CK_SLOT_ID slot)
    {
        auto& functions = module->functions();
        CK_TOKEN_INFO info {};
        if (functions.C_GetTokenInfo(slot, &info) != CKR_OK)
            return std::nullopt;
        auto session = Pkcs11Session::open(module, slot);
        if (!session)
            return std::nullopt;

        records::Pkcs11Token token;
        token.module = path;
        token.slot = slot;
        token.label = padded_text(info.label, sizeof(info.label));
        token.manufacturer = padded_text(info.manufacturerID, sizeof(info.manufacturerID));
        token.model = padded_text(info.model, sizeof(info.model));
        token.serial = padded_text(info.serialNumber, sizeof(info.serialNumber));

        bool failed = false;
        auto objects = find_certificates(functions, (*session)->handle(), failed);
        if (failed)
            return token;
        for (auto object : objects) {
            auto values = read_certificate(functions, (*session)->handle(), object);
            // A certificate without its encoded value is dropped; a missing id or label is kept as
            // empty text.
            if (!values || (*values)[0].empty())
                continue;
            auto label = unicode::decode_utf8_lossy((*values)[2]);
            token.certificates.push_back({ hex_encode((*values)[1]), std::string(unicode::trim_white_space(label)),
                base64_encode((*values)[0]) });
        }
        return token;
    }

    std::vector<records::Pkcs11Token> tokens_of(std::string const& path)
    {
        auto module = Pkcs11Module::load(path);
        if (!module) {
            log::warn(LOG_TARGET, "[firma] modulo {} non utilizzabile: {}", path, module.error().message);
            return {};
        }
        auto& functions = (*module)->functions();
        CK_ULONG count = 0;
        // CK_TRUE limits the list to slots with a token present. The null buffer makes this call
        // return only the count.
        CK_RV rv = functions.C_GetSlotList(CK_TRUE, nullptr, &count);
        std::vector<CK_SLOT_ID> slots(count);
        if (rv == CKR_OK && count > 0) {
            rv = functions.C_GetSlotList(CK_TRUE, slots.data(), &count);
            // If a token was pulled out between the two calls the count shrinks, and the unused
            // zero entries must go or they would be read as slot 0. If one was added, the call
            // reports too small a buffer and the module is skipped below.
            slots.resize(std::min<CK_ULONG>(count, slots.size()));
        }
        if (rv != CKR_OK) {
            log::warn(
                LOG_TARGET, "[firma] modulo {} non utilizzabile: {}", path, pkcs11_error_text("C_GetSlotList", rv));
            return {};
        }
        std::vector<records::Pkcs11Token> tokens;
        for (auto slot : slots) {
            if (auto token = read_token(*module, path, slot))
                tokens.push_back(std::move(*token));
        }
        return tokens;
    }

} // namespace

ModuleSources ModuleSources::from_process()
{
    return { process::environment_variable("VX_PKCS11_MODULE"), known_module_paths() };
}

std::vector<std::string> const& known_module_paths()
{
    static std::vector<std::string> const paths {
        "/usr/lib/libbit4xpki.so",
        "/usr/lib/libbit4ipki.so",
        "/usr/lib/libbit4opki.so",
        "/usr/lib/libASEP11.so",
        "/usr/lib/libIDPrimePKCS11.so",
        "/usr/lib/libeTPkcs11.so",
        "/usr/lib/libincryptoki2.so",
        "/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so",
    };
    return paths;
}

std::vector<std::string> candidate_modules(std::optional<std::string> const& extra_module, ModuleSources const& sources)
{
    // Order matters: when two modules see the same token, the earlier candidate is the one
    // recorded for it.
    std::vector<std::string> candidates;
    // The first two sources aren't checked for existence, so a wrong path there shows up as a
    // warning when loading fails. Blankness is tested on trimmed text, but the path is passed on
    // untrimmed.
    if (extra_module && !unicode::trim_white_space(*extra_module).empty())
        candidates.push_back(*extra_module);
    if (sources.environment_module && unicode::is_valid_utf8(*sources.environment_module))
        candidates.push_back(*sources.environment_module);
    for (auto const& path : sources.known_paths) {
        std::error_code error;
        // The error_code overload makes a path that can't be examined count as absent instead of
        // throwing.
        if (std::filesystem::exists(path, error))
            candidates.push_back(path);
    }
    // Only neighbours are compared: the same module further down is tried again.
    auto repeated = std::ranges::unique(candidates);
    // std::ranges::unique only moves the leftovers to the end, so they are erased here: A, A, B, A
    // becomes A, B, A.
    candidates.erase(repeated.begin(), repeated.end());
    return candidates;
}

std::vector<records::Pkcs11Token> list_pkcs11_tokens(
    std::optional<std::string> const& extra_module, ModuleSources const& sources)
{
    std::lock_guard guard(smart_card_lock());
    std::vector<records::Pkcs11Token> result;
    std::set<std::string> seen;
    for (auto const& path : candidate_modules(extra_module, sources)) {
        // Each module is finalised and unloaded before the next is tried.
        for (auto& token : tokens_of(path)) {
            // A token without a serial is always kept, since it can't be told apart from another.
            // Otherwise serial "12" with label "CARD" gives the key "12|CARD", and a second token
            // with that key is skipped.
            if (!token.serial.empty() && !seen.insert(token.serial + "|" + token.label).second)
                continue;
            result.push_back(std::move(token));
        }
    }
    return result;
}

} // namespace zephrin::smart_card
