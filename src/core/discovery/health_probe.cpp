#include "core/discovery/health_probe.h"

#include "base/async/task.h"
#include "base/async/thread_checker.h"
#include "base/http/http_async.h"
#include "base/json/json_text.h"
#include "base/json/strict_json.h"
#include "base/log.h"
#include "base/text/ascii.h"
#include "base/text/unicode.h"
#include "core/network/trusted_ca_startup.h"

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <unicode/ucnv.h>

namespace zephrin::discovery {

namespace {

    constexpr std::string_view LOG_TARGET = "app_core";
    constexpr uint64_t MIN_TIMEOUT_MS = 500;
    constexpr uint64_t MAX_TIMEOUT_MS = 30000;
    constexpr uint64_t DEFAULT_TIMEOUT_MS = 5000;
    constexpr int MAX_REDIRECTS = 3;
    // An appliance's health answer is a small document; a body beyond this counts as
    // one that could not be read, so a hostile server cannot fill the memory.
    constexpr size_t MAX_BODY_BYTES = 8 * 1024 * 1024;

    using SteadyClock = std::chrono::steady_clock;

    bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles)
    {
        return std::any_of(needles.begin(), needles.end(),
            [&](std::string_view needle) { return text.find(needle) != std::string_view::npos; });
    }

    // The request every probe sends: a GET with a total time-out and at most three
    // redirects, the client's own proxy handling, and the bundle's certificates as
    // extra roots beside the system's. Building it fails only when the bundle's text
    // holds no certificate the TLS library can read. The parse is kept in `roots`, so
    // the request shares it instead of parsing the bundle again on a worker.
    ErrorOr<http::Request> build_probe_client(
        std::chrono::milliseconds timeout, std::string const& roots_pem, std::shared_ptr<void const>& roots)
    {
        if (!roots_pem.empty()) {
            auto parsed = http::parse_root_certificates(roots_pem);
            if (!parsed.certificates)
                return make_error("the trusted root certificates could not be read", ErrorKind::Tls);
            roots = std::move(parsed.hold);
        }
        http::Request request;
        request.method = http::Method::Get;
        request.timeout = timeout;
        // The total time-out covers connecting too.
        request.connect_timeout = timeout;
        request.redirects = http::Redirects::Follow;
        request.max_redirects = MAX_REDIRECTS;
        request.extra_root_certificates = roots_pem;
        return request;
    }

    struct ProbeResponse {
        int status { 0 };
        std::optional<std::string> request_id;
        // Empty when reading failed.
        std::string body_text;
    };

    uint64_t elapsed_ms(SteadyClock::time_point started)
    {
        auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - started);
        return static_cast<uint64_t>(std::max<int64_t>(elapsed.count(), 0));
    }

    std::string_view charset_of(std::string_view content_type)
    {
        // media-type *( ";" parameter ), parameter names without regard to case.
        size_t at = 0;
        while ((at = content_type.find(';', at)) != std::string_view::npos) {
            ++at;
            auto rest = ascii::trim(content_type.substr(at));
            if (!ascii::starts_with_ignoring_case(rest, "charset="))
                continue;
            auto value = rest.substr(8);
            value = value.substr(0, value.find(';'));
            value = ascii::trim(value);
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            return value;
        }
        return {};
    }

    std::optional<std::string> convert_to_utf8(std::string_view bytes, std::string const& charset)
    {
        UErrorCode status = U_ZERO_ERROR;
        int32_t needed = ucnv_convert(
            "UTF-8", charset.c_str(), nullptr, 0, bytes.data(), static_cast<int32_t>(bytes.size()), &status);
        if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status))
            return std::nullopt;
        std::string out(static_cast<size_t>(needed), '\0');
        status = U_ZERO_ERROR;
        ucnv_convert(
            "UTF-8", charset.c_str(), out.data(), needed, bytes.data(), static_cast<int32_t>(bytes.size()), &status);
        if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING)
            return std::nullopt;
        return out;
    }

} // namespace

std::chrono::milliseconds probe_timeout(std::optional<uint64_t> timeout_ms)
{
    if (!timeout_ms)
        return std::chrono::milliseconds(DEFAULT_TIMEOUT_MS);
    return std::chrono::milliseconds(std::clamp(*timeout_ms, MIN_TIMEOUT_MS, MAX_TIMEOUT_MS));
}

ProbeFailure probe_failure_of(Error const& error)
{
    ProbeFailure failure;
    failure.description = error.message;
    failure.timed_out = error.kind == ErrorKind::Timeout || error.os_error == ETIMEDOUT;
    // Reaching the server: resolving it, connecting to it or a proxy, and the TLS
    // handshake.
    failure.while_connecting
        = error.kind == ErrorKind::Connect || error.kind == ErrorKind::Proxy || error.kind == ErrorKind::Tls;
    // The client's own words for a failed name look-up do not say "dns"; the
    // classification and the interface expect it.
    if (http::is_name_lookup_failure(error))
        failure.description = "dns error: " + error.message;
    return failure;
}

std::string_view classify_probe_error(ProbeFailure const& failure)
{
    if (failure.timed_out)
        return "timeout";
    auto text = ascii::to_lower(failure.description);
    if (contains_any(text, { "dns", "name or service not known", "failed to lookup" }))
        return "dns";
    if (contains_any(text, { "certificate", "tls", "ssl" }))
        return "tls";
    if (!failure.while_connecting)
        return "request_failed";
    if (text.find("refused") != std::string::npos)
        return "connection_refused";
    if (contains_any(text, { "os error 111", "os error 61" }))
        return "connection_refused";
    return "network";
}

std::string certificate_summary(network::TrustedCaLoad const& load)
{
    std::string errors = "none";
    if (!load.ca_bundle_errors.empty())
        errors = fmt::format("{}", fmt::join(load.ca_bundle_errors, " | "));
    return fmt::format("ca_bundle={} ca_certificates_loaded={} ca_bundle_errors={}",
        load.ca_bundle_path.value_or("none"), load.ca_certificates, errors);
}

std::optional<std::string> request_id_of(std::function<std::optional<std::string>(std::string_view name)> const& header)
{
    auto value = header("x-correlation-id");
    if (!value)
        value = header("x-request-id");
    if (!value)
        return std::nullopt;
    for (unsigned char c : *value) {
        if (c != '\t' && (c < 32 || c > 126))
            return std::nullopt;
    }
    return value;
}

std::string decode_body_text(std::string_view bytes, std::optional<std::string> const& content_type)
{
    // A byte-order mark decides the encoding and is not part of the text.
    if (bytes.starts_with("\xEF\xBB\xBF"))
        return unicode::decode_utf8_lossy(bytes.substr(3));
    if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF")) {
        auto converted = convert_to_utf8(bytes.substr(2), bytes[0] == '\xFF' ? "UTF-16LE" : "UTF-16BE");
        return converted ? unicode::decode_utf8_lossy(*converted) : std::string();
    }
    std::string charset(content_type ? charset_of(*content_type) : std::string_view());
    auto lower = ascii::to_lower(charset);
    if (charset.empty() || lower == "utf-8" || lower == "utf8")
        return unicode::decode_utf8_lossy(bytes);
    if (auto converted = convert_to_utf8(bytes, charset))
        return unicode::decode_utf8_lossy(*converted);
    return unicode::decode_utf8_lossy(bytes);
}

namespace {

    // A probe from its start to its result; the request's handlers and the finish run
    // on its sequence.
    struct Probe {
        SteadyClock::time_point started;
        std::string url;
        std::string summary;
        records::HealthProbeResult result;
        // The parsed bundle, held until the request has started with it.
        std::shared_ptr<void const> roots;
    };

    // Loads the bundle and fills what the result says of it; the request when one can
    // be made, or nothing when the result is final already.
    std::optional<http::Request> begin_probe(
        Probe& probe, ProbeContext const& context, std::optional<uint64_t> timeout_ms)
    {
        auto timeout = probe_timeout(timeout_ms);
        auto load = context.load_certificates ? context.load_certificates()
                                              : network::load_trusted_ca_certificates(context.folders);
        probe.summary = certificate_summary(load);
        log::write(load.ca_bundle_errors.empty() ? log::Level::Debug : log::Level::Warn, LOG_TARGET,
            "health_probe tls " + probe.summary);

        auto& result = probe.result;
        result.url = probe.url;
        result.ca_bundle_path = load.ca_bundle_path;
        result.ca_certificates_loaded = load.ca_certificates;
        result.ca_bundle_errors = load.ca_bundle_errors;

        auto request = build_probe_client(timeout, load.root_certificates_pem, probe.roots);
        if (!request) {
            auto const& description = request.error().message;
            log::warn(
                LOG_TARGET, "health_probe client_error url={} error={} tls {}", probe.url, description, probe.summary);
            result.error_code = "client_error";
            result.error_message = description;
            result.duration_ms = elapsed_ms(probe.started);
            return std::nullopt;
        }
        log::write(log::Level::Debug, LOG_TARGET, "health_probe start url=" + probe.url);
        request->url = probe.url;
        return std::move(*request);
    }

    records::HealthProbeResult end_probe(Probe& probe, ErrorOr<ProbeResponse> response)
    {
        auto& result = probe.result;
        auto const& url = probe.url;
        if (!response) {
            auto failure = probe_failure_of(response.error());
            auto code = classify_probe_error(failure);
            log::warn(LOG_TARGET, "health_probe failed url={} code={} duration_ms={} error={} tls {}", url, code,
                elapsed_ms(probe.started), failure.description, probe.summary);
            result.error_code = std::string(code);
            result.error_message = failure.description;
            result.duration_ms = elapsed_ms(probe.started);
            return std::move(result);
        }

        auto status = static_cast<uint16_t>(response->status);
        std::optional<Json> body;
        if (auto parsed = json::parse_text(response->body_text))
            body = std::move(*parsed);
        bool success = status >= 200 && status <= 299;
        result.ok = success && body.has_value();
        if (!success) {
            result.error_code = "http_status";
            result.error_message = fmt::format("Il server ha risposto con HTTP {}", status);
        } else if (!body) {
            result.error_code = "invalid_response";
            result.error_message = "La risposta non contiene JSON valido: potrebbe non essere vad-erived";
        }

        auto line = fmt::format("health_probe finish url={} status={} ok={} duration_ms={} request_id={}", url, status,
            result.ok, elapsed_ms(probe.started), response->request_id.value_or("-"));
        if (result.ok)
            log::write(log::Level::Debug, LOG_TARGET, line);
        else
            log::warn(LOG_TARGET, "{} tls {}", line, probe.summary);

        result.status = status;
        result.body = std::move(body);
        result.request_id = std::move(response->request_id);
        result.duration_ms = elapsed_ms(probe.started);
        return std::move(result);
    }

} // namespace

namespace {

    // A probe, top to bottom: the request is made on the blocking pool (the bundle is
    // file work), then sent; its body is read as it comes, up to the cap.
    Task<records::HealthProbeResult> probe_health(
        ProbeContext context, Runtime& runtime, std::string url, std::optional<uint64_t> timeout_ms)
    {
        auto probe = std::make_shared<Probe>(Probe { SteadyClock::now(), std::move(url), {}, {}, {} });
        auto beginning
            = [probe, context = std::move(context), timeout_ms] { return begin_probe(*probe, context, timeout_ms); };
        auto request = co_await on_blocking_pool(runtime, beginning);
        if (!request)
            co_return std::move(probe->result);
        struct Reading {
            ProbeResponse response;
            bool head = false;
            bool read_failed = false;
            std::optional<std::string> content_type;
            std::string bytes;
            http::RequestHandle handle;
        };
        auto reading = std::make_shared<Reading>();
        http::Handlers handlers;
        handlers.on_head = [reading](http::ResponseHead const& head) {
            reading->head = true;
            reading->response.status = head.status;
            reading->response.request_id = request_id_of([&](std::string_view name) { return head.header(name); });
            reading->content_type = head.header("content-type");
        };
        handlers.on_chunk = [reading](std::string chunk) {
            if (reading->read_failed)
                return;
            if (reading->bytes.size() + chunk.size() > MAX_BODY_BYTES) {
                reading->read_failed = true;
                reading->bytes.clear();
                reading->handle.cancel();
                return;
            }
            reading->bytes += chunk;
        };
        auto sequence = co_await this_sequence();
        auto result
            = co_await completion_of<ErrorOr<http::Response>>([&](std::function<void(ErrorOr<http::Response>)> done) {
                  reading->handle
                      = http::start(runtime, std::move(*request), *sequence, std::move(done), std::move(handlers));
              });
        reading->handle = {};
        if (!reading->head && !result)
            co_return end_probe(*probe, std::unexpected(result.error()));
        if (!result)
            reading->read_failed = true;
        if (!reading->read_failed)
            reading->response.body_text = decode_body_text(reading->bytes, reading->content_type);
        co_return end_probe(*probe, std::move(reading->response));
    }

} // namespace

void probe_box_health(ProbeContext context, Runtime& runtime, Sequence reply_on, std::string url,
    std::optional<uint64_t> timeout_ms, std::function<void(records::HealthProbeResult)> done)
{
    // Started as a task of `reply_on`, so that each of its waits, and `done`, ends there.
    // A probe that throws still answers, unanswered.
    reply_on.post(
        [context = std::move(context), &runtime, url = std::move(url), timeout_ms,
            done = std::make_shared<std::function<void(records::HealthProbeResult)>>(std::move(done))]() mutable {
            auto failed = [done, url](std::exception_ptr failure) {
                records::HealthProbeResult result;
                result.url = url;
                result.error_message = thrown_error(failure).message;
                (*done)(std::move(result));
            };
            probe_health(std::move(context), runtime, url, timeout_ms)
                .start([done](records::HealthProbeResult result) { (*done)(std::move(result)); }, failed);
        });
}

} // namespace zephrin::discovery
