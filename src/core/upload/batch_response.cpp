/*
 * Turns the server's answer to one batch into a verdict per file, or into an error when the answer
 * contradicts itself or the batch. The check settles the counts and the status first, then builds
 * the set of accepted client IDs, and last splits the batch by that set, keeping the batch's
 * order. Each file outside the set is passed to the describing function for its failure text.
 */
#include "core/upload/batch_response.h"

#include <fmt/format.h>
#include <set>

namespace zephrin::upload {

// The first rejection that matches decides the text. An entry with a client ID is compared by that
// ID alone, so a namesake with another ID does not take its reason; names count for entries
// without an ID.
std::string describe_unaccepted_file(records::ServerBatchUploadResponse const& reply, BatchFile const& file)
{
    for (auto const& rejected : reply.rejected_files) {
        bool matches = rejected.client_id ? *rejected.client_id == file.client_id : rejected.filename == file.name;
        if (!matches)
            continue;
        if (rejected.message && !rejected.message->empty())
            return *rejected.message;
        if (rejected.reason && !rejected.reason->empty()) {
            if (*rejected.reason == "file_too_large")
                return "File too large";
            if (*rejected.reason == "unsupported_file_type")
                return "Unsupported file type";
            // Other codes are shown as words: "quota_exceeded" becomes "quota exceeded".
            std::string words = *rejected.reason;
            std::replace(words.begin(), words.end(), '_', ' ');
            return words;
        }
        return "The server rejected this file";
    }
    for (auto const& skipped : reply.skipped_files) {
        if (skipped == file.name)
            return reply.message.value_or("The server skipped this file");
    }
    return reply.message.value_or("The server did not accept this file");
}

ErrorOr<BatchUploadOutcome> check_batch_upload_response(
    records::ServerBatchUploadResponse const& reply, std::vector<BatchFile> const& files)
{
    if (reply.accepted_files > files.size())
        return make_error(fmt::format(
            "Invalid upload response: server accepted {} of {} submitted files", reply.accepted_files, files.size()));
    // Another status may still go on if nothing was accepted and some file is listed as rejected
    // or skipped: the caller then gets a reason per file instead of one error.
    if (reply.status != "success") {
        if (reply.accepted_files > 0)
            return make_error(reply.message.value_or("Server returned an inconsistent upload response"));
        if (reply.rejected_files.empty() && reply.skipped_files.empty())
            return make_error(reply.message.value_or("Server rejected the upload"));
    }
    std::set<std::string> submitted;
    for (auto const& file : files)
        submitted.insert(file.client_id);
    // A set drops repeats: one ID returned twice counts once, so with accepted_files at 2 the size
    // check below fails.
    std::set<std::string> reported;
    for (auto const& entry : reply.file_metadata) {
        if (entry.client_id)
            reported.insert(*entry.client_id);
    }
    std::set<std::string> accepted;
    if (!reported.empty()) {
        if (reported.size() != reply.accepted_files)
            return make_error(
                fmt::format("Invalid upload response: accepted_files is {}, but {} accepted client IDs were returned",
                    reply.accepted_files, reported.size()));
        for (auto const& id : reported) {
            if (!submitted.contains(id))
                return make_error("Invalid upload response: server returned an unknown client ID");
        }
        accepted = std::move(reported);
    } else if (reply.accepted_files == files.size()) {
        // Without IDs, a count covering the whole batch is still clear; 2 of 3 would not say which
        // two.
        accepted = submitted;
    } else if (reply.accepted_files != 0) {
        return make_error(fmt::format(
            "Invalid upload response: {} accepted files were reported without client IDs", reply.accepted_files));
    }

    BatchUploadOutcome outcome;
    for (auto const& file : files) {
        if (accepted.contains(file.client_id))
            outcome.uploaded_client_ids.push_back(file.client_id);
    }
    // Files sharing a client ID are counted one by one: two files with ID "a" and one reported "a"
    // give 2 against 1, an error.
    if (outcome.uploaded_client_ids.size() != reply.accepted_files)
        return make_error("Invalid upload response: accepted file count does not match submitted files");
    for (auto const& file : files) {
        if (!accepted.contains(file.client_id))
            outcome.failed_files.push_back({ file.name, file.path, describe_unaccepted_file(reply, file) });
    }
    outcome.uploaded_count = reply.accepted_files;
    outcome.failed_count = outcome.failed_files.size();
    outcome.all_accepted = outcome.failed_count == 0;
    outcome.message = reply.message.value_or(
        fmt::format("{} files uploaded, {} rejected", outcome.uploaded_count, outcome.failed_count));
    return outcome;
}

} // namespace zephrin::upload
