#include "agent/provider/token_counting.h"

#include "agent/provider/agent_http_client.h"
#include "base/http/http_task.h"
#include "base/json/json_text.h"
#include "base/json/strict_json.h"
#include "base/x509/x509.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_set>
#include <variant>

namespace zephrin::agent {

namespace {

    constexpr auto COUNT_TIME_LIMIT = std::chrono::seconds(5);

} // namespace

std::string token_count_cache_key(std::string_view model, std::string_view text)
{
    std::string key(model);
    key += '\0';
    key += x509::sha256_hex(text);
    return key;
}

namespace {

    // The request for the texts without a cached count, and where their counts go.
    struct CountRequest {
        http::Request request;
        std::vector<std::string> keys;
    };

    // Nothing to ask: true when every text is counted already, false when counting is off.
    std::variant<bool, CountRequest> count_request(ProviderSettings const& settings, TokenCountState const& state,
        std::vector<std::string> const& texts, Clock::TimePoint now)
    {
        if (!settings.exact_token_counts)
            return false;
        if (state.unsupported_model && *state.unsupported_model == settings.model)
            return false;
        if (state.silent && state.silent->base_url == settings.base_url && now < state.silent->until)
            return false;

        std::vector<std::string const*> pending;
        std::vector<std::string> keys;
        std::unordered_set<std::string_view> seen;
        for (auto const& text : texts) {
            if (text.empty() || seen.contains(text))
                continue;
            auto key = token_count_cache_key(settings.model, text);
            if (state.cache.contains(key))
                continue;
            seen.insert(text);
            pending.push_back(&text);
            keys.push_back(std::move(key));
        }
        if (pending.empty())
            return true;

        // Written straight from the texts: a Json value would hold each of them once more.
        json::JsonWriter body;
        body.begin_object();
        body.key("model");
        body.string(settings.model);
        body.key("text");
        body.begin_array();
        for (auto const* text : pending)
            body.string(*text);
        body.end_array();
        body.end_object();

        http::Request request;
        request.method = http::Method::Post;
        request.url = provider_url(settings.base_url, "/tokenize");
        request.headers = provider_request_headers(settings, true);
        request.body = body.take();
        request.timeout = COUNT_TIME_LIMIT;
        request.connect_timeout = COUNT_TIME_LIMIT;
        // The texts are the conversation: they go to the configured endpoint and nowhere else.
        request.redirects = http::Redirects::Refuse;
        return CountRequest { std::move(request), std::move(keys) };
    }

    // A count that ran into its time limit; the pause is counted from the ask, so a
    // tokenizer that never answers costs one wait per pause, however many counts a turn makes.
    void mark_silent(ProviderSettings const& settings, TokenCountState& state, Clock::TimePoint asked)
    {
        state.silent = TokenCountState::Silence { settings.base_url, asked + TOKEN_COUNT_SILENCE_PAUSE };
    }

    bool store_counts(ProviderSettings const& settings, TokenCountState& state, std::vector<std::string> keys,
        ErrorOr<http::Response> const& response, Clock::TimePoint asked)
    {
        if (!response) {
            if (response.error().kind == ErrorKind::Timeout)
                mark_silent(settings, state, asked);
            return false;
        }
        if (response->status == 404 || response->status == 405) {
            state.unsupported_model = settings.model;
            return false;
        }
        if (response->status < 200 || response->status > 299)
            return false;

        auto reply = json::parse_text(response->body);
        if (!reply || !reply->is_object())
            return false;
        auto counts_member = reply->find("counts");
        if (counts_member == reply->end() || !counts_member->is_array() || counts_member->size() != keys.size())
            return false;
        std::vector<uint64_t> counts;
        counts.reserve(keys.size());
        for (auto const& count : *counts_member) {
            auto value = usable_count(count, true);
            if (!value)
                return false;
            counts.push_back(*value);
        }

        auto tokenizer = reply->find("tokenizer");
        state.tokenizer_name = tokenizer != reply->end() && tokenizer->is_string() ? tokenizer->get<std::string>() : "";
        if (state.cache.size() > TOKEN_COUNT_CACHE_LIMIT)
            state.cache.clear();
        for (size_t i = 0; i < keys.size(); ++i)
            state.cache[std::move(keys[i])] = counts[i];
        return true;
    }

    // The count's end before its answer: the turn's cancel or the time limit, either of
    // which may come from another thread; the timer holds it only weakly.
    struct CountStop {
        std::stop_source stop;
        std::atomic<bool> timed_out = false;
    };

} // namespace

Task<bool> provider_count_tokens(Runtime& runtime, Clock& clock, ProviderSettings const& settings,
    TokenCountState& state, std::vector<std::string> const& texts, std::stop_token cancel)
{
    auto const asked = clock.now();
    auto prepared = count_request(settings, state, texts, asked);
    if (auto const* settled = std::get_if<bool>(&prepared))
        co_return *settled;
    if (cancel.stop_requested())
        co_return false;
    auto& count = std::get<CountRequest>(prepared);
    auto ending = std::make_shared<CountStop>();
    std::stop_callback<std::function<void()>> forwarded(
        cancel, std::function<void()>([ending] { ending->stop.request_stop(); }));
    // The time limit on the given clock, so a test moves it instead of waiting it out.
    auto deadline = clock.start_timer(COUNT_TIME_LIMIT, [weak = std::weak_ptr<CountStop>(ending)] {
        if (auto held = weak.lock()) {
            held->timed_out = true;
            held->stop.request_stop();
        }
    });
    auto stop = ending->stop.get_token();
    auto response = co_await http::send(*agent_http_client(), runtime, std::move(count.request), stop);
    deadline.reset();
    bool counted = store_counts(settings, state, std::move(count.keys), response, asked);
    if (!counted && ending->timed_out)
        mark_silent(settings, state, asked);
    co_return counted;
}

} // namespace zephrin::agent
