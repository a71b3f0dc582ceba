/*
 * Reads minisign public keys and checks signatures against them with OpenSSL's Ed25519. Both
 * public checks go through verify_over, which parses the signature, compares key ids and only then
 * asks its callback for the bytes that were signed, since the signature's algorithm decides
 * whether those are the data or its hash. After the signature over these bytes holds, a second one
 * over the signature and the trusted comment is checked, and the comment is returned. The
 * callbacks hand out views, so their callers keep the storage alive until verify_over returns.
 */
#include "core/updater/minisign.h"

#include "base/text/base64.h"

#include <memory>
#include <openssl/evp.h>
#include <vector>

namespace zephrin::updater {

namespace {

    constexpr std::string_view UNTRUSTED_PREFIX = "untrusted comment:";
    // Ends with a space, unlike the prefix above: what follows it is taken byte for byte as the
    // signed comment, so the separator must not be part of that.
    constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";
    // A signature file is four short lines; anything much longer is not one.
    constexpr size_t MAX_SIGNATURE_TEXT = 64 * 1024;

    std::unexpected<Error> invalid(std::string text) { return make_error(std::move(text), ErrorKind::InvalidInput); }

    std::string_view trim(std::string_view text)
    {
        while (!text.empty()
            && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r' || text.front() == '\n'))
            text.remove_prefix(1);
        while (
            !text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
            text.remove_suffix(1);
        return text;
    }

    // The lines of a text, without their line ends ("\n" or "\r\n").
    std::vector<std::string_view> lines_of(std::string_view text)
    {
        // The views point into `text`, which must outlive them. A final line end adds no empty
        // line: "a\nb\n" gives two lines, while an empty line in the middle is kept and holds its
        // place in the count.
        std::vector<std::string_view> lines;
        while (!text.empty()) {
            size_t end = text.find('\n');
            std::string_view line = text.substr(0, end);
            if (!line.empty() && line.back() == '\r')
                line.remove_suffix(1);
            lines.push_back(line);
            if (end == std::string_view::npos)
                break;
            text.remove_prefix(end + 1);
        }
        return lines;
    }

    // OpenSSL's objects must go back through its own free functions; these deleters let unique_ptr
    // do so on each early return.
    struct PkeyDeleter {
        void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    };
    struct MdContextDeleter {
        void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    };

    // A key that OpenSSL rejects or a failed allocation also gives false, so callers report it as
    // a mismatch rather than accept the data.
    bool ed25519_verify(std::array<uint8_t, 32> const& key, std::string_view signature, std::string_view message)
    {
        std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey(
            EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
        std::unique_ptr<EVP_MD_CTX, MdContextDeleter> context(EVP_MD_CTX_new());
        if (!pkey || !context)
            return false;
        // The digest argument stays null because Ed25519 hashes inside its own scheme, and OpenSSL
        // refuses a digest chosen for it. For the same reason the message goes in whole with one
        // call below, not in pieces.
        if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
            return false;
        // Only 1 means a match; 0 is a mismatch and a negative value an error, which a plain test
        // for non-zero would take as success.
        return EVP_DigestVerify(context.get(), reinterpret_cast<unsigned char const*>(signature.data()),
                   signature.size(), reinterpret_cast<unsigned char const*>(message.data()), message.size())
            == 1;
    }

    std::optional<std::string> blake2b_512(std::string_view data)
    {
        std::string digest(64, '\0');
        unsigned int length = 0;
        if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(digest.data()), &length,
                EVP_blake2b512(), nullptr)
                != 1
            || length != digest.size())
            return std::nullopt;
        return digest;
    }

    // A signature file's text: given as such, or Base64-encoded as manifests carry it.
    std::optional<std::string> signature_text(std::string_view signature)
    {
        // Decoded text is not checked here for the comment prefix; verify_over does that for both
        // forms when it looks at the lines.
        signature = trim(signature);
        if (signature.starts_with(UNTRUSTED_PREFIX))
            return std::string(signature);
        return base64_decode(signature);
    }

} // namespace

ErrorOr<MinisignPublicKey> MinisignPublicKey::parse(std::string_view text)
{
    text = trim(text);
    std::optional<std::string> file;
    // A bare key line is valid Base64 too, so decoding alone cannot tell it from an encoded file.
    // Only decoded text that begins with the comment prefix counts as a file; otherwise the text
    // is kept as the key line.
    if (text.starts_with(UNTRUSTED_PREFIX))
        file = std::string(text);
    else if (auto decoded = base64_decode(text); decoded && decoded->starts_with(UNTRUSTED_PREFIX))
        file = std::move(decoded);

    // The key line: the second line of a file, or the text itself.
    std::string_view key_line = text;
    if (file) {
        auto lines = lines_of(*file);
        if (lines.size() < 2)
            return invalid("the updater public key has no key line");
        key_line = trim(lines[1]);
    }
    // The 42 bytes are 2 of algorithm ("Ed"), 8 of key id and 32 of key, hence the copies from
    // offsets 2 and 10. The size is tested first, so the two index reads stay in range.
    auto key = base64_decode(key_line);
    if (!key || key->size() != 42 || (*key)[0] != 'E' || (*key)[1] != 'd')
        return invalid("the updater public key is not a minisign Ed25519 public key");
    MinisignPublicKey parsed;
    std::copy(key->begin() + 2, key->begin() + 10, parsed.key_id.begin());
    std::copy(key->begin() + 10, key->end(), parsed.key.begin());
    return parsed;
}

namespace {

    // What a signature is checked over: the data's hash for a prehashed signature, the
    // data itself for a legacy one. The view stays valid while the check runs.
    using SignedMessage = std::function<ErrorOr<std::string_view>(bool prehashed)>;

    ErrorOr<std::string> verify_over(
        MinisignPublicKey const& key, std::string_view signature, SignedMessage const& message);

} // namespace

ErrorOr<std::string> verify_minisign(MinisignPublicKey const& key, std::string_view signature, std::string_view data)
{
    // Lives outside the callback because the view returned from it points here and is read after
    // the callback has ended.
    std::optional<std::string> hashed;
    return verify_over(key, signature, [&](bool prehashed) -> ErrorOr<std::string_view> {
        if (!prehashed)
            return data;
        hashed = blake2b_512(data);
        if (!hashed)
            return invalid("the update package could not be hashed");
        return std::string_view(*hashed);
    });
}

// The given hash is used as it is, so the caller must have taken it over exactly the bytes it will
// go on to use. Inside this function the parameter hides the helper of the same name.
ErrorOr<std::string> verify_minisign_hashed(MinisignPublicKey const& key, std::string_view signature,
    std::string_view blake2b_512, std::function<ErrorOr<std::string>()> const& read_data)
{
    std::string data;
    return verify_over(key, signature, [&](bool prehashed) -> ErrorOr<std::string_view> {
        if (prehashed)
            return blake2b_512;
        // A failed read leaves through here and verify_over unchanged, so it keeps its own error
        // kind instead of looking like a bad signature.
        data = TRY(read_data());
        return std::string_view(data);
    });
}

namespace {

    // The steps go from cheap to costly: size, form, key id, then the data. `message` is called at
    // most once, and not at all for a signature that is malformed or names another key.
    ErrorOr<std::string> verify_over(
        MinisignPublicKey const& key, std::string_view signature, SignedMessage const& message)
    {
        if (signature.size() > MAX_SIGNATURE_TEXT)
            return invalid("the update signature is not a minisign signature");
        auto text = signature_text(signature);
        if (!text)
            return invalid("the update signature is not a minisign signature");
        auto lines = lines_of(*text);
        if (lines.size() < 4 || !lines[0].starts_with(UNTRUSTED_PREFIX) || !lines[2].starts_with(TRUSTED_PREFIX))
            return invalid("the update signature is not a minisign signature");

        auto decoded = base64_decode(trim(lines[1]));
        // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature, cut at offsets 2 and 10
        // below.
        if (!decoded || decoded->size() != 74)
            return invalid("the update signature is not a minisign signature");
        std::string_view algorithm = std::string_view(*decoded).substr(0, 2);
        std::string_view key_id = std::string_view(*decoded).substr(2, 8);
        std::string_view ed25519 = std::string_view(*decoded).substr(10, 64);
        // The two marks differ only in the case of the second letter: "ED" signs the BLAKE2b-512
        // hash, "Ed" the data itself.
        bool prehashed = algorithm == "ED";
        if (!prehashed && algorithm != "Ed")
            return invalid("the update signature uses an unknown algorithm");
        // The id only picks the key and proves nothing; comparing it first gives a clearer error
        // than a failed signature would.
        if (!std::equal(key_id.begin(), key_id.end(), key.key_id.begin(),
                [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; }))
            return invalid("the update was signed with another key than the updater's public key");

        auto signed_message = TRY(message(prehashed));
        if (!ed25519_verify(key.key, ed25519, signed_message))
            return invalid("the update package does not match its signature");

        // The trusted comment is signed together with the signature, so it cannot be swapped.
        std::string_view trusted = lines[2].substr(TRUSTED_PREFIX.size());
        auto global = base64_decode(trim(lines[3]));
        if (!global || global->size() != 64)
            return invalid("the update signature is not a minisign signature");
        // The signed bytes are the 64 raw signature bytes followed by the comment without its
        // prefix and line end: a comment of 30 bytes makes 94. The comment is not trimmed, since
        // dropping even a trailing space would break the match.
        std::string signed_comment(ed25519);
        signed_comment += trusted;
        if (!ed25519_verify(key.key, *global, signed_comment))
            return invalid("the trusted comment of the update signature does not match it");
        // Copied out, because `trusted` points into the local text that ends with this function.
        return std::string(trusted);
    }

} // namespace

} // namespace zephrin::updater
