#pragma once

#include "agent/provider/provider_settings.h"
#include "base/async/clock.h"
#include "base/async/runtime.h"
#include "base/async/task.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

// Exact token counts from the endpoint's tokenize operation, kept per agent so the
// context budget can use them in place of estimates.
namespace zephrin::agent {

struct TokenCountState {
    // Keyed by token_count_cache_key: a count is found again only for the same model.
    std::unordered_map<std::string, uint64_t> cache;
    // The "tokenizer" of the last successful reply.
    std::optional<std::string> tokenizer_name;
    // The model the endpoint has no tokenize operation for.
    std::optional<std::string> unsupported_model;
    // An endpoint that let a count run into its time limit, and until when it is not asked
    // again: the figures use the estimates meanwhile, so a tokenizer that never answers
    // costs one wait a minute instead of one per count.
    struct Silence {
        std::string base_url;
        Clock::TimePoint until;
    };
    std::optional<Silence> silent;
};

// How long an endpoint whose count timed out is left alone.
inline constexpr std::chrono::seconds TOKEN_COUNT_SILENCE_PAUSE { 60 };

// More entries than this and the cache is emptied before new counts are stored.
constexpr size_t TOKEN_COUNT_CACHE_LIMIT = 20000;

// The model, a NUL and the SHA-256 of the text: a digest, so the cache keeps no copies
// of long texts.
std::string token_count_cache_key(std::string_view model, std::string_view text);

// Counts the texts that have no cached count yet in one request (5 s at most) and
// stores them, without a thread held while the endpoint answers (at once when nothing
// needs asking). True when nothing needed counting or the counts were stored; false on
// any failure, which changes nothing else but a time-out: that leaves the endpoint alone
// for TOKEN_COUNT_SILENCE_PAUSE (false at once meanwhile). The time limit and the pause
// run on `clock`. The state is changed only on the awaiting step's sequence, so it must
// stay alive and untouched by others until the count has ended.
Task<bool> provider_count_tokens(Runtime&, Clock&, ProviderSettings const&, TokenCountState&,
    std::vector<std::string> const& texts, std::stop_token cancel);

} // namespace zephrin::agent
