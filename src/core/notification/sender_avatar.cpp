/*
 * Turns a sender's image text, either a data URL or an https address, into the path of a picture
 * file in a cache folder. The file name is a hash of that text plus an extension for the picture
 * type, so the same text leads back to the same file without any index. A lookup tries the cache
 * first, then decodes or downloads, and both ways end in one storing step that checks size and
 * type. No state is kept in memory between calls; the folder and the files' write times are all
 * that carries over.
 */
#include "core/notification/sender_avatar.h"

#include "base/files/atomic_file.h"
#include "base/http/http_async.h"
#include "base/text/base64.h"
#include "base/text/url.h"

#include <array>
#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <variant>

namespace zephrin::notification {

namespace {

    // A picture not yet stored; the media type is what the data URL or the response header
    // declared, and is empty when the header was missing or unusable.
    struct Picture {
        std::string bytes;
        std::string media_type;
    };

    // The accepted types and their file extensions. store_picture refuses a type not listed, and
    // cached_picture probes the extensions in this order, so a new type needs only a new row and
    // the matching array size.
    constexpr std::array<std::pair<std::string_view, std::string_view>, 3> MEDIA_TYPES { {
        { "image/png", "png" },
        { "image/jpeg", "jpg" },
        { "image/gif", "gif" },
    } };

    ErrorOr<Picture> from_data_url(std::string const& image)
    {
        size_t comma = image.find(',');
        if (comma == std::string::npos)
            return make_error("Invalid sender image");
        // Skips the five characters of "data:", which the caller has already matched, so the comma
        // cannot lie before them. For "data:image/png;base64,AAAA" the comma is at 21, the header
        // is "image/png;base64" (16 characters), and dropping the 7 of ";base64" leaves
        // "image/png".
        std::string_view header = std::string_view(image).substr(5, comma - 5);
        if (header.size() < 7 || !header.ends_with(";base64"))
            return make_error("Invalid sender image");
        std::string_view payload = std::string_view(image).substr(comma + 1);
        // Measured on the encoded text, before decoding spends memory on it; store_picture applies
        // the separate limit on decoded bytes.
        if (payload.size() > AVATAR_MAX_DATA_URL_PAYLOAD)
            return make_error("Sender image too large");
        auto bytes = base64_decode(payload);
        if (!bytes)
            return make_error("Invalid base64 in the sender image");
        return Picture { std::move(*bytes), std::string(header.substr(0, header.size() - 7)) };
    }

    // Visible ASCII and tab only; anything else counts as no header at all.
    std::string media_type_of(std::optional<std::string> const& header)
    {
        if (!header)
            return {};
        for (unsigned char c : *header) {
            if (c != '\t' && (c < 0x20 || c > 0x7e))
                return {};
        }
        // Parameters are cut off, so "image/png; q=1" gives "image/png"; with no semicolon, find
        // returns npos and the whole header is kept.
        return header->substr(0, header->find(';'));
    }

    ErrorOr<http::Request> download_request(std::string const& image)
    {
        auto url = TRY(Url::parse(image));
        if (url.scheme() != "https")
            return make_error("Sender image must use HTTPS");
        http::Request request;
        request.url = image;
        request.timeout = AVATAR_DOWNLOAD_TIME_LIMIT;
        // The scheme check above covers only this address; a followed redirect could lead to one
        // it never saw.
        request.redirects = http::Redirects::Refuse;
        request.max_body = AVATAR_MAX_BYTES;
        return request;
    }

    ErrorOr<Picture> picture_of(ErrorOr<http::Response> response)
    {
        // Tested ahead of the general error so that a download over the limit gets the same
        // message as an oversized data URL.
        if (!response && http::is_body_too_large(response.error()))
            return make_error("Sender image too large");
        if (!response)
            return std::unexpected(response.error());
        int status = response->status;
        if (status >= 400 && status <= 599)
            return make_error(fmt::format("HTTP status client or server error ({})", status));
        return Picture { std::move(response->body), media_type_of(response->header("Content-Type")) };
    }

    bool fresh(std::filesystem::path const& file)
    {
        // The error_code overload keeps a missing file from throwing; it simply counts as not
        // fresh.
        std::error_code error;
        auto written = std::filesystem::last_write_time(file, error);
        if (error)
            return false;
        auto age = std::filesystem::file_time_type::clock::now() - written;
        // A write time in the future gives a negative age and counts as stale, otherwise such a
        // file could be used far beyond its cache life.
        return age >= std::filesystem::file_time_type::duration::zero() && age < AVATAR_CACHE_LIFE;
    }

} // namespace

uint64_t avatar_cache_key(std::string_view image)
{
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
    VERIFY(mac);
    EVP_MAC_CTX* context = EVP_MAC_CTX_new(mac);
    VERIFY(context);
    unsigned char const key[16] {};
    // The output size and both round counts are part of the key's definition: changing one renames
    // every cached file, and existing ones are no longer found.
    size_t size = 8;
    unsigned int compression_rounds = 1;
    unsigned int finalization_rounds = 3;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &compression_rounds),
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &finalization_rounds),
        OSSL_PARAM_construct_end(),
    };
    VERIFY(EVP_MAC_init(context, key, sizeof key, params) == 1);
    unsigned char const end = 0xff;
    VERIFY(EVP_MAC_update(context, reinterpret_cast<unsigned char const*>(image.data()), image.size()) == 1);
    // One closing byte is hashed after the text, and it too shapes every file name.
    VERIFY(EVP_MAC_update(context, &end, 1) == 1);
    unsigned char out[8];
    size_t written = 0;
    VERIFY(EVP_MAC_final(context, out, &written, sizeof out) == 1 && written == 8);
    EVP_MAC_CTX_free(context);
    EVP_MAC_free(mac);
    // The digest is the hash's 64-bit value in little-endian order.
    uint64_t value = 0;
    // Starts at the last byte so that out[0] ends up lowest: bytes 01 02 followed by six zeros
    // give 0x0201 on any machine.
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | out[i];
    return value;
}

std::string avatar_file_name(std::string_view image, std::string_view extension)
{
    // The hexadecimal key is not padded, so a key of 255 with "png" gives "ff.png".
    return fmt::format("{:x}.{}", avatar_cache_key(image), extension);
}

namespace {

    // A cached picture is used before the text is even looked at.
    std::optional<std::filesystem::path> cached_picture(std::string const& image, std::filesystem::path const& folder)
    {
        // The text alone does not tell which type was stored, so each extension is tried and the
        // first fresh file wins.
        for (auto const& [type, extension] : MEDIA_TYPES) {
            auto cached = folder / avatar_file_name(image, extension);
            if (fresh(cached))
                return cached;
        }
        return std::nullopt;
    }

    ErrorOr<std::filesystem::path> store_picture(
        Picture const& picture, std::string const& image, std::filesystem::path const& cache_folder)
    {
        // Both limits apply to the decoded or downloaded bytes, and the type is checked next, so a
        // refused picture leaves the folder untouched.
        if (picture.bytes.empty() || picture.bytes.size() > AVATAR_MAX_BYTES)
            return make_error("Invalid sender image size");
        std::string_view extension;
        for (auto const& [type, name] : MEDIA_TYPES) {
            if (picture.media_type == type)
                extension = name;
        }
        if (extension.empty())
            return make_error("Unsupported sender image");

        std::error_code error;
        std::filesystem::create_directories(cache_folder, error);
        if (error)
            return std::unexpected(
                Error::from_errno(fmt::format("cannot create {}", cache_folder.string()), error.value()));
        // The same name cached_picture looks for; a stale file of the same type is replaced here.
        auto target = cache_folder / avatar_file_name(image, extension);
        if (auto written = write_file_atomically(target, picture.bytes); !written)
            return std::unexpected(std::move(written).error());
        return target;
    }

} // namespace

// The steps run after this call has returned, so they hold copies of the text, folder and
// sequence; the runtime is held by reference and has to outlive them. Each path hands `done` on or
// calls it once, with a path or an error.
void sender_picture(Runtime& runtime, Sequence reply_on, std::string image, std::filesystem::path cache_folder,
    std::function<void(ErrorOr<std::filesystem::path>)> done)
{
    using Found = std::variant<ErrorOr<std::filesystem::path>, http::Request>;
    // The cache and a data URL are file work; only an address waits on the network.
    runtime.run_blocking(
        [image, cache_folder]() -> Found {
            if (auto cached = cached_picture(image, cache_folder))
                return ErrorOr<std::filesystem::path>(*cached);
            if (image.starts_with("data:")) {
                auto picture = from_data_url(image);
                if (!picture)
                    return ErrorOr<std::filesystem::path>(std::unexpected(picture.error()));
                return store_picture(*picture, image, cache_folder);
            }
            auto request = download_request(image);
            if (!request)
                return ErrorOr<std::filesystem::path>(std::unexpected(request.error()));
            return std::move(*request);
        },
        reply_on,
        [&runtime, reply_on, image, cache_folder, done = std::move(done)](Found found) mutable {
            // A path or an error here is final; only the other alternative, a request, goes on to
            // the network.
            if (auto* path = std::get_if<ErrorOr<std::filesystem::path>>(&found))
                return done(std::move(*path));
            http::start(runtime, std::get<http::Request>(std::move(found)), reply_on,
                [&runtime, reply_on, image, cache_folder, done = std::move(done)](
                    ErrorOr<http::Response> response) mutable {
                    auto picture = picture_of(std::move(response));
                    if (!picture)
                        return done(std::unexpected(picture.error()));
                    // Storing writes to disk, so it goes back to blocking work instead of running
                    // in the response callback.
                    runtime.run_blocking([picture = std::move(*picture), image,
                                             cache_folder] { return store_picture(picture, image, cache_folder); },
                        reply_on, std::move(done));
                });
        });
}

} // namespace zephrin::notification
