#pragma once

#include "records/session.h"

#include <optional>
#include <string>
#include <vector>

// The texts of a compaction: the request that asks the model to summarise the older
// messages, and the view in which that summary stands in for them.
namespace zephrin::agent {

struct CompactionSizes {
    // The summary's token target, its word budget and the reply limit.
    double target = 0;
    uint64_t words = 0;
    double reply_limit = 0;
};

// From the input budget and the calibration ratio (clamped to [0.8, 3.0]; 1 without).
CompactionSizes compaction_sizes(double input_budget, std::optional<double> ratio);

std::string compaction_prompt(uint64_t words);

std::string render_compaction_message(records::ChatMessage const&);

// The system message, one summary message in place of the summarised ones, then the rest.
// Takes the messages to move them into the view rather than copy them once more.
std::vector<records::ChatMessage> compacted_view(
    std::vector<records::ChatMessage>, std::optional<records::CompactionState> const&);

} // namespace zephrin::agent
