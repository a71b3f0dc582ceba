#pragma once

#include "base/async/task.h"
#include "base/error.h"
#include "base/http/http_client.h"
#include "base/json/json.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

// What every request to the model endpoint carries, and the limits a model list reports.
namespace zephrin {
class Runtime;
class Sequence;
}

namespace zephrin::agent {

struct ProviderSettings {
    // Zero or NaN counts as unset for the three numbers.
    std::optional<double> context_window {};
    std::optional<double> max_output_tokens {};
    std::optional<double> idle_timeout_ms {};
    std::string base_url {};
    std::string api_key {};
    std::string model {};
    std::optional<std::string> session_id {};
    std::optional<std::string> client_id {};
    std::map<std::string, std::string> extra_headers {};
    bool exact_token_counts = false;
};

struct ModelLimits {
    std::optional<uint64_t> context_window {};
    std::optional<uint64_t> max_output_tokens {};
    // What the server said of a refused list.
    std::optional<Error> error {};
    std::optional<std::string> id {};

    bool operator==(ModelLimits const& other) const
    {
        auto const same_error = error.has_value() == other.error.has_value()
            && (!error || (error->message == other.error->message && error->kind == other.error->kind));
        return context_window == other.context_window && max_output_tokens == other.max_output_tokens && same_error
            && id == other.id;
    }
};

// The header list: content-type (with a body), the bearer authorization, the session
// and client ids, then the extra headers in name order, a later name replacing an
// earlier one. Names are lower case; a pair with an invalid name or a control byte in
// its value is left out, so nothing that could split a header line is ever sent.
std::vector<http::Header> provider_request_headers(ProviderSettings const&, bool json_body);

// The limits of `model` in a model-list reply ({"data": [{"id", "context_window" |
// "max_model_len" | "context_length", "max_output_tokens"}]}).
ModelLimits provider_parse_model_limits(Json const& reply, std::string_view model);

// The settings with the window and the reply limit lowered to (or filled in from) the
// limits; a limit never raises a configured value.
ProviderSettings provider_config_with_model_limits(ProviderSettings, ModelLimits const&);

// GET {base}/models[?model=…] through the HTTP client on the runtime, holding no thread
// while the server answers: the limits, on the awaiting step's sequence. Never fails: a
// failed request gives limits with every field absent, or with `error` when the server
// said why.
Task<ModelLimits> provider_fetch_models(Runtime&, ProviderSettings, std::chrono::milliseconds limit);

// The base URL without one trailing "/", followed by the path.
std::string provider_url(std::string_view base_url, std::string_view path);

// A JSON number that is whole, above 0 and at most 2^53 - 1.
std::optional<uint64_t> usable_count(Json const& value, bool allow_zero = false);

} // namespace zephrin::agent
