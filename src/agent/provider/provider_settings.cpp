/*
 * Builds the headers and URL for requests to a model endpoint, and asks that endpoint's model list
 * for token limits. A fetch runs from the settings to a GET request, then from the reply to one
 * chosen entry whose counts become the limits. The caller then merges those limits into its
 * settings as a separate step. Unusable input is dropped along the way: a bad header pair, an odd
 * count or an unreadable reply leaves a value out and the rest goes on.
 */
#include "agent/provider/provider_settings.h"

#include "agent/provider/agent_http_client.h"
#include "agent/text/text.h"
#include "base/http/http_task.h"
#include "base/json/strict_json.h"
#include "base/text/ascii.h"
#include "records/session.h"

#include <cmath>

namespace zephrin::agent {

namespace {

    // Up to 2^53 - 1 each whole number has its own double, so a count accepted by usable_count
    // passes through the conversion in combine unchanged.
    constexpr double MAX_SAFE_INTEGER = 9007199254740991.0;

    bool is_token_character(char c)
    {
        static constexpr std::string_view SPECIALS = "!#$%&'*+-.^_`|~";
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
            || SPECIALS.find(c) != std::string_view::npos;
    }

    bool valid_header_name(std::string_view name)
    {
        // The empty check is needed because all_of is true for an empty range.
        return !name.empty() && std::all_of(name.begin(), name.end(), is_token_character);
    }

    bool valid_header_value(std::string_view value)
    {
        return std::none_of(value.begin(), value.end(), [](char c) {
            // Where char is signed, bytes of 128 and above would be negative and fail the test
            // below 32; the cast lets UTF-8 text through.
            auto byte = static_cast<unsigned char>(c);
            return (byte < 32 && byte != '\t') || byte == 127;
        });
    }

    void set_header(std::vector<http::Header>& headers, std::string_view name, std::string_view value)
    {
        // A rejected pair leaves an earlier value of the same name standing.
        if (!valid_header_name(name) || !valid_header_value(value))
            return;
        // Each stored name came through here and is lower case already, so plain equality finds a
        // duplicate whatever its spelling. The value is replaced in place and the header keeps its
        // position.
        auto lower = ascii::to_lower(name);
        for (auto& header : headers) {
            if (header.name == lower) {
                header.value = std::string(value);
                return;
            }
        }
        headers.push_back({ std::move(lower), std::string(value) });
    }

    // NaN differs from 0, so it needs its own test.
    bool is_set(std::optional<double> value) { return value && *value != 0 && !std::isnan(*value); }

    // With a limit of 131072, a setting of 200000 becomes 131072, one of 8000 stays, and an unset
    // one becomes 131072. A limit of 0 counts as no limit. A setting of 0 or NaN comes back as
    // nullopt when there is no limit either.
    std::optional<double> combine(std::optional<double> setting, std::optional<uint64_t> limit)
    {
        if (limit && *limit != 0) {
            auto bound = static_cast<double>(*limit);
            return is_set(setting) ? std::min(*setting, bound) : bound;
        }
        return is_set(setting) ? setting : std::nullopt;
    }

} // namespace

std::optional<uint64_t> usable_count(Json const& value, bool allow_zero)
{
    if (!value.is_number())
        return std::nullopt;
    if (value.is_number_unsigned()) {
        auto n = value.get<uint64_t>();
        if ((n == 0 && !allow_zero) || n > static_cast<uint64_t>(MAX_SAFE_INTEGER))
            return std::nullopt;
        return n;
    }
    // Negative and fractional numbers arrive here: 4096.0 gives 4096, while 0.5 and -1 give
    // nothing. The range is tested before the cast because converting a double that does not fit
    // into uint64_t is undefined.
    double n = value.get<double>();
    if (!std::isfinite(n) || n != std::trunc(n) || n < 0 || (n == 0 && !allow_zero) || n > MAX_SAFE_INTEGER)
        return std::nullopt;
    return static_cast<uint64_t>(n);
}

std::vector<http::Header> provider_request_headers(ProviderSettings const& settings, bool json_body)
{
    std::vector<http::Header> headers;
    if (json_body)
        set_header(headers, "content-type", "application/json");
    set_header(headers, "authorization", "Bearer " + settings.api_key);
    if (settings.session_id && !settings.session_id->empty())
        set_header(headers, "x-tavo-session", *settings.session_id);
    if (settings.client_id && !settings.client_id->empty())
        set_header(headers, "x-tavo-client", *settings.client_id);
    // The extra headers go last so that they can override the ones above. Map keys differ by case,
    // so "X-Id" and "x-id" may both be present; upper case sorts first, and the value of "x-id"
    // stays.
    for (auto const& [name, value] : settings.extra_headers)
        set_header(headers, name, value);
    return headers;
}

ModelLimits provider_parse_model_limits(Json const& reply, std::string_view model)
{
    static constexpr std::string_view WINDOW_KEYS[] = { "context_window", "max_model_len", "context_length" };
    auto window_of = [](Json const& entry) -> std::optional<uint64_t> {
        // The key order is a preference, and an unusable value falls through to the next key: a
        // context_window of 0 beside a max_model_len of 32768 gives 32768.
        for (auto key : WINDOW_KEYS) {
            auto found = entry.find(key);
            if (found != entry.end()) {
                if (auto count = usable_count(*found))
                    return count;
            }
        }
        return std::nullopt;
    };

    // Pointers into reply, valid only while it lives. An entry without a usable window is passed
    // over even if its id matches and it has an output limit.
    std::vector<Json const*> usable;
    if (reply.is_object()) {
        auto data = reply.find("data");
        if (data != reply.end() && data->is_array()) {
            for (auto const& entry : *data) {
                if (entry.is_object() && window_of(entry))
                    usable.push_back(&entry);
            }
        }
    }
    Json const* chosen = nullptr;
    for (auto const* entry : usable) {
        auto id = entry->find("id");
        if (id != entry->end() && id->is_string() && id->get_ref<std::string const&>() == model) {
            chosen = entry;
            break;
        }
    }
    // A lone usable entry is taken even under another id, which also serves an empty or "default"
    // model. With two or more and no match, guessing could apply another model's limits, so none
    // are returned.
    if (!chosen && usable.size() == 1)
        chosen = usable.front();
    if (!chosen)
        return {};

    ModelLimits limits;
    limits.context_window = window_of(*chosen);
    if (auto output = chosen->find("max_output_tokens"); output != chosen->end())
        limits.max_output_tokens = usable_count(*output);
    // This is the id the server gave, which may differ from the requested model when the lone
    // entry was taken.
    if (auto id = chosen->find("id"); id != chosen->end() && id->is_string())
        limits.id = id->get<std::string>();
    return limits;
}

ProviderSettings provider_config_with_model_limits(ProviderSettings settings, ModelLimits const& limits)
{
    settings.context_window = combine(settings.context_window, limits.context_window);
    settings.max_output_tokens = combine(settings.max_output_tokens, limits.max_output_tokens);
    return settings;
}

std::string provider_url(std::string_view base_url, std::string_view path)
{
    std::string url(base_url);
    if (url.ends_with('/'))
        url.pop_back();
    url += path;
    return url;
}

namespace {

    http::Request model_list_request(ProviderSettings const& settings, std::chrono::milliseconds limit)
    {
        http::Request request;
        request.url = provider_url(settings.base_url, "/models");
        if (!settings.model.empty() && settings.model != "default")
            request.url += "?model=" + records::encode_uri_component(settings.model);
        request.headers = provider_request_headers(settings, false);
        request.timeout = limit;
        request.connect_timeout = limit;
        // The request carries the key; it goes to the configured endpoint and nowhere else.
        request.redirects = http::Redirects::Refuse;
        return request;
    }

    ModelLimits model_list_limits(ProviderSettings const& settings, ErrorOr<http::Response> const& response)
    {
        if (!response)
            return {};
        // Parsed before the status is looked at, since both a success and a refusal are read from
        // the body. A body that does not parse gives empty limits in either case.
        auto body = json::parse_text(response->body);
        if (response->status >= 200 && response->status < 300)
            return body ? provider_parse_model_limits(*body, settings.model) : ModelLimits {};
        if (body && body->is_object()) {
            auto error = body->find("error");
            if (error != body->end() && error->is_object()) {
                auto message = error->find("message");
                if (message != error->end() && message->is_string())
                    return { .error = Error::from(message->get<std::string>()) };
            }
        }
        return {};
    }

} // namespace

// The settings are taken by value so that they live in the coroutine frame and can still be read
// after the wait. The runtime is held by reference and must outlive the task.
Task<ModelLimits> provider_fetch_models(Runtime& runtime, ProviderSettings settings, std::chrono::milliseconds limit)
{
    auto response = co_await http::send(*agent_http_client(), runtime, model_list_request(settings, limit));
    co_return model_list_limits(settings, response);
}

} // namespace zephrin::agent
