#include "shell/asset_protocol.h"

#include "base/assets/asset_server.h"
#include "base/files/fd.h"
#include "base/text/ascii.h"
#include "base/text/percent.h"
#include "shell/app.h"
#include "shell/origin.h"

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zephrin::shell {

namespace {

    // The path of an address after its origin, up to a query or a fragment.
    std::optional<std::string_view> path_after(std::string_view url, std::string_view origin)
    {
        if (url.size() < origin.size() || !ascii::equals_ignoring_case(url.substr(0, origin.size()), origin))
            return std::nullopt;
        std::string_view rest = url.substr(origin.size());
        if (!rest.empty() && rest.front() != '/')
            return std::nullopt;
        return rest.substr(0, rest.find_first_of("?#"));
    }

    AssetResponse status_only(uint16_t status)
    {
        AssetResponse response;
        response.status = status;
        return response;
    }

    struct ByteRange {
        uint64_t first = 0;
        uint64_t last = 0;
    };

    enum class RangeKind {
        // No Range, or one of a shape this server does not take (several ranges,
        // another unit): the whole file.
        Whole,
        Satisfiable,
        Unsatisfiable,
    };

    std::pair<RangeKind, ByteRange> parse_range(std::optional<std::string_view> header, uint64_t size)
    {
        if (!header)
            return { RangeKind::Whole, {} };
        std::string_view value = ascii::trim(*header);
        constexpr std::string_view UNIT = "bytes=";
        if (value.size() < UNIT.size() || !ascii::equals_ignoring_case(value.substr(0, UNIT.size()), UNIT))
            return { RangeKind::Whole, {} };
        value = ascii::trim(value.substr(UNIT.size()));
        if (value.find(',') != std::string_view::npos)
            return { RangeKind::Whole, {} };
        size_t dash = value.find('-');
        if (dash == std::string_view::npos)
            return { RangeKind::Whole, {} };
        std::string_view first_text = ascii::trim(value.substr(0, dash));
        std::string_view last_text = ascii::trim(value.substr(dash + 1));
        if (first_text.empty()) {
            // The last N bytes.
            auto suffix = ascii::parse_decimal(last_text);
            if (!suffix)
                return { RangeKind::Whole, {} };
            if (*suffix == 0 || size == 0)
                return { RangeKind::Unsatisfiable, {} };
            return { RangeKind::Satisfiable, { size - std::min(*suffix, size), size - 1 } };
        }
        auto first = ascii::parse_decimal(first_text);
        if (!first)
            return { RangeKind::Whole, {} };
        std::optional<uint64_t> last;
        if (!last_text.empty()) {
            last = ascii::parse_decimal(last_text);
            if (!last || *last < *first)
                return { RangeKind::Whole, {} };
        }
        if (*first >= size)
            return { RangeKind::Unsatisfiable, {} };
        return { RangeKind::Satisfiable, { *first, std::min(last.value_or(size - 1), size - 1) } };
    }

    // Reads `length` bytes from `offset`; fails on a read error or a file that shrank.
    ErrorOr<std::string> read_part(int fd, uint64_t offset, uint64_t length)
    {
        std::string bytes(static_cast<size_t>(length), '\0');
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return make_error(Error::from_errno("read", errno));
            }
            if (n == 0)
                return make_error("the file ended before the range", ErrorKind::Io);
            done += static_cast<size_t>(n);
        }
        return bytes;
    }

} // namespace

ErrorOr<void> AssetScope::allow_file(std::filesystem::path const& path)
{
    if (path.native().find('\0') != std::string::npos)
        return make_error("a path with a NUL character cannot be allowed", ErrorKind::InvalidInput);
    if (!path.is_absolute())
        return make_error("only an absolute path can be allowed: " + path.string(), ErrorKind::InvalidInput);
    std::error_code error;
    std::filesystem::path resolved = std::filesystem::canonical(path, error);
    if (error)
        resolved = path.lexically_normal();
    std::lock_guard lock(m_mutex);
    m_files.insert(std::move(resolved));
    return {};
}

bool AssetScope::allows(std::filesystem::path const& resolved) const
{
    std::lock_guard lock(m_mutex);
    return m_files.contains(resolved);
}

bool AssetScope::empty() const
{
    std::lock_guard lock(m_mutex);
    return m_files.empty();
}

AssetScope& asset_scope(App& app)
{
    if (auto scope = app.state<AssetScope>())
        return *scope;
    // Whichever of two racing first uses wins, both get the one that stays.
    app.manage(std::make_shared<AssetScope>());
    return *app.state<AssetScope>();
}

std::optional<std::string> asset_url_path(std::string_view url)
{
    std::string scheme_origin = std::string(ASSET_SCHEME) + "://localhost";
    auto path = path_after(url, scheme_origin);
    if (!path)
        path = path_after(url, ASSET_HTTP_ORIGIN);
    if (!path)
        return std::nullopt;
    return percent_decode(*path);
}

AssetResponse serve_asset_file(AssetScope const& scope, std::string_view url, std::optional<std::string_view> range)
{
    auto decoded = asset_url_path(url);
    // The address is the page's own address of the file, with its "/" kept: a path that
    // was itself encoded whole ("/%2Ftmp%2Fa") decodes to "//tmp/a", which is the same
    // absolute path once normalised.
    if (!decoded || decoded->find('\0') != std::string::npos)
        return status_only(403);
    std::filesystem::path requested(*decoded);
    if (!requested.is_absolute())
        return status_only(403);

    // Judged after the links resolve; a path that does not resolve is told apart as
    // missing only when the scope holds it, so nothing outside the scope can be probed.
    std::error_code error;
    std::filesystem::path resolved = std::filesystem::canonical(requested, error);
    if (error)
        return status_only(scope.allows(requested.lexically_normal()) ? 404 : 403);
    if (!scope.allows(resolved))
        return status_only(403);

    // O_NONBLOCK: a FIFO put in the file's place would otherwise hold the open until a
    // writer comes. O_NOFOLLOW: a link swapped in after the check is not followed.
    UniqueFd fd(::open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
    if (!fd)
        return status_only(errno == ENOENT ? 404 : 403);
    struct stat metadata { };
    if (::fstat(fd.get(), &metadata) != 0 || !S_ISREG(metadata.st_mode) || metadata.st_size < 0)
        return status_only(403);
    auto size = static_cast<uint64_t>(metadata.st_size);

    AssetResponse response;
    response.headers.emplace_back("Content-Type", std::string(mime_type_for_path(resolved.native())));
    response.headers.emplace_back("Accept-Ranges", "bytes");
    // The program's own pages read the bytes (a fetch of a range); other pages may play
    // a granted file but not read it.
    response.headers.emplace_back("Access-Control-Allow-Origin", std::string(LOCAL_ORIGIN));

    auto [kind, part] = parse_range(range, size);
    if (kind == RangeKind::Unsatisfiable) {
        response.status = 416;
        response.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
        return response;
    }
    uint64_t offset = 0;
    uint64_t length = size;
    if (kind == RangeKind::Satisfiable) {
        offset = part.first;
        length = std::min(part.last - part.first + 1, MAX_ASSET_RANGE);
        response.status = 206;
        response.headers.emplace_back(
            "Content-Range", fmt::format("bytes {}-{}/{}", offset, offset + length - 1, size));
    } else if (size > MAX_ASSET_BODY) {
        return status_only(413);
    }
    auto bytes = read_part(fd.get(), offset, length);
    if (!bytes)
        return status_only(500);
    response.body = std::move(*bytes);
    response.headers.emplace_back("Content-Length", std::to_string(response.body.size()));
    return response;
}

} // namespace zephrin::shell
