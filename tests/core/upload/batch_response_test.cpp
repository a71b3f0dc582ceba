/*
 * Checks how a server's reply to a batch upload becomes an outcome or an error. Body text first
 * goes through read_batch_upload_response, and the parsed reply then meets the submitted files in
 * check_batch_upload_response; the helper check chains the two, so its error may come from either
 * stage. Two tests also call one stage alone, to vary a hand-built reply or to probe the parser.
 * The last two tests cover plain lookups for the request side: the content type of a file name and
 * the text of an HTTP status.
 */
#include "core/upload/batch_request.h"
#include "core/upload/batch_response.h"

#include <gtest/gtest.h>

using namespace zephrin;
using namespace zephrin::upload;

namespace {

// The order matters, since the expected id and reason lists below follow it. Reply bodies refer to
// these files by the ids s-0 and s-1 or by the names a.txt and b.txt.
std::vector<BatchFile> two_files()
{
    return { { "/d/a.txt", "a.txt", "s-0", "a.txt", 1 }, { "/d/b.txt", "b.txt", "s-1", "b.txt", 2 } };
}

ErrorOr<BatchUploadOutcome> check(std::string_view body, std::vector<BatchFile> const& files = two_files())
{
    // A body that cannot be parsed ends here with the parser's error passed on unchanged, so the
    // second stage works only on a reply that was read.
    auto reply = records::read_batch_upload_response(body);
    if (!reply)
        return std::unexpected(reply.error());
    return check_batch_upload_response(*reply, files);
}

// The body must be one that fails, because error() may not be called on a result that holds a
// value. The text is copied out before the temporary result ends.
std::string check_error(std::string_view body) { return check(body).error().message; }

// Keeps the order of failed_files, so comparing the list also checks how many files failed and in
// which order.
std::vector<std::string> reasons(BatchUploadOutcome const& outcome)
{
    std::vector<std::string> list;
    for (auto const& failed : outcome.failed_files)
        list.push_back(failed.reason);
    return list;
}

} // namespace

TEST(BatchResponse, accepted_counts_without_ids_take_all_or_nothing)
{
    // With no ids in the reply, a count of 2 for 2 submitted files leaves no doubt which were
    // taken, so both ids are filled in from the batch.
    auto all = check(R"({"status":"success","accepted_files":2})");
    ASSERT_TRUE(all);
    EXPECT_EQ(all->uploaded_client_ids, (std::vector<std::string> { "s-0", "s-1" }));
    EXPECT_EQ(all->message, "2 files uploaded, 0 rejected");
    EXPECT_TRUE(all->all_accepted);

    // A missing accepted_files counts as 0, which is just as clear: both files fail, and with no
    // list naming them they get the general reason.
    auto none = check(R"({"status":"success"})");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->message, "0 files uploaded, 2 rejected");
    EXPECT_EQ(reasons(*none),
        (std::vector<std::string> { "The server did not accept this file", "The server did not accept this file" }));

    // Zero accepted out of zero submitted is a success, not a refusal.
    auto empty = check(R"({"status":"success"})", {});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->message, "0 files uploaded, 0 rejected");
}

TEST(BatchResponse, inconsistent_answers_are_refused_with_their_texts)
{
    struct Case {
        char const* body;
        char const* error;
    };
    // A count of 1 for 2 files cannot say which one was taken, and 3 of 2 is reported as such even
    // under a failed status. Ids are counted once, so s-0 given twice makes 1 id against a count
    // of 2. The status is matched by exact case: "Success" is a refusal, and the reply's own
    // message becomes the error. An empty message is used as well, so it replaces the standard
    // text in the last case.
    Case const cases[] = {
        { R"({"status":"success","accepted_files":1})",
            "Invalid upload response: 1 accepted files were reported without client IDs" },
        { R"({"status":"failed","accepted_files":3})",
            "Invalid upload response: server accepted 3 of 2 submitted files" },
        { R"({"status":"success","accepted_files":2,"file_metadata":[{"client_id":"s-0"},{"client_id":"s-0"}]})",
            "Invalid upload response: accepted_files is 2, but 1 accepted client IDs were returned" },
        { R"({"status":"success","accepted_files":1,"file_metadata":[{"client_id":"x-9"}]})",
            "Invalid upload response: server returned an unknown client ID" },
        { R"({"status":"Success","accepted_files":0,"message":"nope"})", "nope" },
        { R"({"status":"failed"})", "Server rejected the upload" },
        { R"({"status":"failed","accepted_files":1})", "Server returned an inconsistent upload response" },
        { R"({"status":"failed","accepted_files":1,"message":""})", "" },
    };
    for (auto const& test : cases)
        EXPECT_EQ(check_error(test.body), test.error) << test.body;
}

TEST(BatchResponse, each_unaccepted_file_gets_the_reason_that_names_it)
{
    // The metadata entry with a null id adds nothing, so the count of 1 agrees with s-0 alone. For
    // b.txt, the entry with the id "other" is passed over although its name fits. The entry
    // without an id matches by name; its empty message gives way to the reason code, where only
    // the underscores change: "Bad_Word_here" becomes "Bad Word here".
    auto outcome
        = check(R"({"status":"success","accepted_files":1,"file_metadata":[{"client_id":"s-0"},{"client_id":null}],
        "rejected_files":[{"filename":"a.txt","client_id":"s-0","reason":"file_too_large","message":null},
                          {"filename":"b.txt","client_id":"other","reason":null,"message":"not this"},
                          {"filename":"b.txt","client_id":null,"reason":"Bad_Word_here","message":""}]})");
    ASSERT_TRUE(outcome);
    // Accepted by id even though a rejection names it.
    EXPECT_EQ(outcome->uploaded_client_ids, (std::vector<std::string> { "s-0" }));
    EXPECT_EQ(reasons(*outcome), (std::vector<std::string> { "Bad Word here" }));

    // From here the reply is built by hand and describe_unaccepted_file is called directly, so one
    // field can vary at a time without the count checks.
    records::ServerBatchUploadResponse reply;
    reply.status = "success";
    BatchFile file { "/d/a.txt", "a.txt", "s-0", "a.txt", 1 };
    struct Case {
        records::ServerRejectedFile rejected;
        char const* reason;
    };
    // The order of choice is a message with text in it, then the reason code, then a general
    // sentence. An empty message counts as none, so the second case falls back to its code.
    Case const cases[] = {
        { { "a.txt", std::nullopt, "file_too_large", "Too big for us" }, "Too big for us" },
        { { "a.txt", std::nullopt, "file_too_large", "" }, "File too large" },
        { { "a.txt", std::nullopt, "unsupported_file_type", std::nullopt }, "Unsupported file type" },
        { { "a.txt", std::nullopt, std::nullopt, std::nullopt }, "The server rejected this file" },
        // An entry with an id never matches by name.
        { { "a.txt", "s-7", "file_too_large", std::nullopt }, "The server did not accept this file" },
    };
    for (auto const& test : cases) {
        // Assigning replaces the whole list, so no rejection from an earlier case can match.
        reply.rejected_files = { test.rejected };
        EXPECT_EQ(describe_unaccepted_file(reply, file), test.reason);
    }
    // With the rejections gone, only the skipped list, which holds bare file names, can explain
    // the failure.
    reply.rejected_files.clear();
    reply.skipped_files = { "a.txt" };
    EXPECT_EQ(describe_unaccepted_file(reply, file), "The server skipped this file");
    // A message for the whole reply takes the place of the standard text for a skipped file.
    reply.message = "duplicate";
    EXPECT_EQ(describe_unaccepted_file(reply, file), "duplicate");
}

TEST(BatchResponse, a_refusal_with_lists_reads_as_a_batch_that_accepted_nothing)
{
    // The lists make the difference: a failed status without them gives an error, while here each
    // file gets its own reason. a.txt is found in the skipped list and b.txt in neither.
    auto outcome = check(R"({"status":"error","skipped_files":["a.txt"],"rejected_files":[]})");
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->uploaded_count, 0u);
    EXPECT_EQ(outcome->failed_count, 2u);
    EXPECT_EQ(reasons(*outcome),
        (std::vector<std::string> { "The server skipped this file", "The server did not accept this file" }));
}

TEST(BatchResponse, the_reader_is_strict_about_the_bodys_form)
{
    // Unknown members are ignored however deeply nested, and white space may surround the value.
    EXPECT_TRUE(records::read_batch_upload_response(R"({"status":"success","extra":{"deep":[1,2]}})"));
    EXPECT_TRUE(records::read_batch_upload_response(" {\"status\":\"success\"} \r\n\t"));
    // The reply may also be an array whose values are taken by position: status, message, then the
    // accepted count, here 1. Two values are enough, as the shorter array below shows, but one is
    // too few and a seventh is refused.
    auto positional = records::read_batch_upload_response(R"(["success",null,1,[["s-0"]],[],[]])");
    ASSERT_TRUE(positional);
    EXPECT_EQ(positional->accepted_files, 1u);
    EXPECT_TRUE(records::read_batch_upload_response(R"(["success",null])"));
    // Status is required and may appear once, and nothing may follow the value. The count must be
    // a whole number from 0 up. Leaving out a count or list is fine, but null in its place is not.
    // A rejected entry needs more than a client id.
    char const* refused[] = {
        "",
        "not json",
        R"({"message":"x"})",
        R"({"status":"success","status":"success"})",
        R"({"status":"success"} {})",
        R"({"status":"success","accepted_files":-1})",
        R"({"status":"success","accepted_files":1.5})",
        R"({"status":"success","accepted_files":null})",
        R"({"status":"success","file_metadata":null})",
        R"({"status":"success","skipped_files":[1]})",
        R"({"status":"success","rejected_files":[{"client_id":"x"}]})",
        R"(["success"])",
        R"(["success",null,0,[],[],[],7])",
    };
    for (auto const* body : refused)
        EXPECT_FALSE(records::read_batch_upload_response(body)) << body;
    auto error = records::read_batch_upload_response("{\n\"status\": 5}");
    ASSERT_FALSE(error);
    EXPECT_NE(error.error().message.find("line 2"), std::string::npos) << error.error().message;
}

TEST(BatchRequest, content_types_follow_the_last_extension_in_any_letter_case)
{
    struct Case {
        char const* name;
        char const* type;
    };
    // The extension is what follows the last dot, or the whole name when there is no dot, so "pdf"
    // counts as a PDF while "README" is merely an unknown extension. For "a.tar.gz" only "gz" is
    // looked up, and "ends." leaves an empty extension; both get the general binary type.
    Case const cases[] = {
        { "X.PDF", "application/pdf" },
        { "photo.JpEg", "image/jpeg" },
        { "a.tar.gz", "application/octet-stream" },
        { "pdf", "application/pdf" },
        { "README", "application/octet-stream" },
        { "ends.", "application/octet-stream" },
        { "notes.md", "text/markdown" },
        { "s.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet" },
        { "page.HTM", "text/html" },
    };
    for (auto const& test : cases)
        EXPECT_EQ(mime_type_for_file_name(test.name), test.type) << test.name;
}

TEST(BatchRequest, statuses_are_named_with_their_phrases)
{
    // A number without a known phrase still gives a text, with the number kept in front of a
    // placeholder.
    EXPECT_EQ(status_text(413), "413 Payload Too Large");
    EXPECT_EQ(status_text(599), "599 <unknown status code>");
}
