/*
 * Defines plain structs for batch uploads and file picking, each paired with a json_record table
 * that tells the JSON layer how to read and write it. The structs don't check one field against
 * another, so whoever fills them keeps counts, lists and status in step. A new member joins the
 * defaulted operator== by itself, but reaches JSON only once json_record names it.
 * ServerBatchUploadResponse and the two Server file structs nested in it are what
 * read_batch_upload_response builds from a reply.
 */
#pragma once

#include "base/json/json_record.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The records of batch uploads and the in-app file picker. Core family: every key is
// always written, an absent value as null.

namespace zephrin::records {

struct UploadSessionInfo {
    std::string session_id;
    uint64_t total_files { 0 };
    // The order of the fields is also the order of the array form: ["a1", 3] reads as session_id
    // "a1" and total_files 3. Moving a field therefore changes what such an array means.
    static constexpr auto json_record()
    {
        return json::record("UploadSessionInfo", json::Absent::Null,
            json::field("session_id", &UploadSessionInfo::session_id),
            json::field("total_files", &UploadSessionInfo::total_files));
    }
    bool operator==(UploadSessionInfo const&) const = default;
};

enum class UploadSessionStatus : uint8_t {
    Running,
    Paused,
    Completed,
    Failed,
};
// The names stand in the order of the enumerators, Running = 0 to Failed = 3. Adding or moving a
// status means changing both lists alike, or a status would go by another one's name.
inline constexpr std::array<std::string_view, 4> UPLOAD_SESSION_STATUS_NAMES { "Running", "Paused", "Completed",
    "Failed" };
constexpr std::span<std::string_view const> json_names(UploadSessionStatus) { return UPLOAD_SESSION_STATUS_NAMES; }

struct RejectedFile {
    std::string name;
    std::string path;
    std::string reason;
    static constexpr auto json_record()
    {
        return json::record("RejectedFile", json::Absent::Null, json::field("name", &RejectedFile::name),
            json::field("path", &RejectedFile::path), json::field("reason", &RejectedFile::reason));
    }
    bool operator==(RejectedFile const&) const = default;
};

// A session refused or finished before its first batch must have its status set explicitly, since
// a new object says Running. failed_count and failed_files are stored separately; adding a
// RejectedFile does not raise the count.
struct UploadSession {
    std::string id;
    std::string collection;
    uint64_t file_count { 0 };
    uint64_t current_batch { 0 };
    uint64_t uploaded_count { 0 };
    uint64_t failed_count { 0 };
    std::vector<RejectedFile> failed_files;
    UploadSessionStatus status { UploadSessionStatus::Running };
    std::string created_at;
    uint64_t max_files_per_batch { 0 };
    static constexpr auto json_record()
    {
        using S = UploadSession;
        return json::record("UploadSession", json::Absent::Null, json::field("id", &S::id),
            json::field("collection", &S::collection), json::field("file_count", &S::file_count),
            json::field("current_batch", &S::current_batch), json::field("uploaded_count", &S::uploaded_count),
            json::field("failed_count", &S::failed_count), json::field("failed_files", &S::failed_files),
            json::field("status", &S::status), json::field("created_at", &S::created_at),
            json::field("max_files_per_batch", &S::max_files_per_batch));
    }
    bool operator==(UploadSession const&) const = default;
};

// status is free text here, unlike the enum in UploadSession, so reading does not hold it to the
// three words and a misspelt one passes unnoticed.
struct UploadFileStatus {
    std::string session_id;
    std::string file_name;
    std::optional<std::string> client_id;
    uint64_t total_bytes { 0 };
    // "started", "completed" or "error".
    std::string status;
    std::optional<std::string> message;
    static constexpr auto json_record()
    {
        using S = UploadFileStatus;
        return json::record("UploadFileStatus", json::Absent::Null, json::field("session_id", &S::session_id),
            json::field("file_name", &S::file_name), json::field("client_id", &S::client_id),
            json::field("total_bytes", &S::total_bytes), json::field("status", &S::status),
            json::field("message", &S::message));
    }
    bool operator==(UploadFileStatus const&) const = default;
};

// percentage is stored as given and not worked out from uploaded and total. A caller that divides
// the two as doubles gets NaN for 0 of 0, and the field then goes out as null.
struct BatchProgress {
    uint64_t uploaded { 0 };
    uint64_t total { 0 };
    std::string current_file;
    uint64_t batch_number { 0 };
    // A value that is not finite is written as null.
    double percentage { 0 };
    static constexpr auto json_record()
    {
        using P = BatchProgress;
        return json::record("BatchProgress", json::Absent::Null, json::field("uploaded", &P::uploaded),
            json::field("total", &P::total), json::field("current_file", &P::current_file),
            json::field("batch_number", &P::batch_number), json::field("percentage", &P::percentage));
    }
    // NaN is unequal to itself, so a record with a NaN percentage does not equal even its own
    // copy.
    bool operator==(BatchProgress const&) const = default;
};

// The struct keeps no file name, so client_id is the one link from an accepted entry back to a
// local file; an entry without it can't be matched from this record alone.
struct ServerUploadedFile {
    std::optional<std::string> client_id;
    static constexpr auto json_record()
    {
        return json::record(
            "ServerUploadedFile", json::Absent::Null, json::field("client_id", &ServerUploadedFile::client_id));
    }
    bool operator==(ServerUploadedFile const&) const = default;
};

// Looser than RejectedFile: the server may leave out the reason, and there is no path. Turning one
// into a RejectedFile needs the path from elsewhere and some text for a missing reason.
struct ServerRejectedFile {
    std::string filename;
    std::optional<std::string> client_id;
    std::optional<std::string> reason;
    std::optional<std::string> message;
    static constexpr auto json_record()
    {
        using F = ServerRejectedFile;
        return json::record("ServerRejectedFile", json::Absent::Null, json::field("filename", &F::filename),
            json::field("client_id", &F::client_id), json::field("reason", &F::reason),
            json::field("message", &F::message));
    }
    bool operator==(ServerRejectedFile const&) const = default;
};

// The platform's answer to one batch POST; read from the reply body only.
struct ServerBatchUploadResponse {
    std::string status;
    std::optional<std::string> message;
    // Defaulted in the table below, so 0 can mean that the reply lacked the key as well as that no
    // file was accepted.
    uint64_t accepted_files { 0 };
    std::vector<ServerUploadedFile> file_metadata;
    // Plain strings, so a skipped file has no client_id to match by, unlike the entries of the
    // lists on either side.
    std::vector<std::string> skipped_files;
    std::vector<ServerRejectedFile> rejected_files;
    static constexpr auto json_record()
    {
        using R = ServerBatchUploadResponse;
        // Only status has to be given in an object. The array form may stop after its first two
        // places: ["ok", null] reads as status "ok", no message, 0 accepted files and three empty
        // lists.
        return json::record("ServerBatchUploadResponse", json::Absent::Null, json::field("status", &R::status),
            json::field("message", &R::message), json::defaulted("accepted_files", &R::accepted_files),
            json::defaulted("file_metadata", &R::file_metadata), json::defaulted("skipped_files", &R::skipped_files),
            json::defaulted("rejected_files", &R::rejected_files))
            .min_array_length(2);
    }
    bool operator==(ServerBatchUploadResponse const&) const = default;
};

// The reply body as a ServerBatchUploadResponse, or the reader's error with its line
// and column.
ErrorOr<ServerBatchUploadResponse> read_batch_upload_response(std::string_view body);

struct FileEntry {
    std::string name;
    std::string path;
    bool is_dir { false };
    // An unset size differs from 0, which is the size of an empty file.
    std::optional<uint64_t> size;
    bool hidden { false };
    static constexpr auto json_record()
    {
        return json::record("FileEntry", json::Absent::Null, json::field("name", &FileEntry::name),
            json::field("path", &FileEntry::path), json::field("is_dir", &FileEntry::is_dir),
            json::field("size", &FileEntry::size), json::field("hidden", &FileEntry::hidden));
    }
    bool operator==(FileEntry const&) const = default;
};

// Holds one level only: FileEntry has no children, so the contents of a subdirectory take another
// DirListing. Test parent for presence, not for an empty string.
struct DirListing {
    std::string path;
    std::optional<std::string> parent;
    std::vector<FileEntry> entries;
    static constexpr auto json_record()
    {
        return json::record("DirListing", json::Absent::Null, json::field("path", &DirListing::path),
            json::field("parent", &DirListing::parent), json::field("entries", &DirListing::entries));
    }
    bool operator==(DirListing const&) const = default;
};

struct PickerRoot {
    std::string name;
    std::string path;
    // Free text, so a new kind needs no change here.
    std::string kind;
    static constexpr auto json_record()
    {
        return json::record("PickerRoot", json::Absent::Null, json::field("name", &PickerRoot::name),
            json::field("path", &PickerRoot::path), json::field("kind", &PickerRoot::kind));
    }
    bool operator==(PickerRoot const&) const = default;
};

struct DroppedFile {
    std::string path;
    std::string relative_path;
    uint64_t size { 0 };
    static constexpr auto json_record()
    {
        // relativePath is the only camelCase key among these records; the member name differs from
        // it, so renaming the member leaves the JSON alone.
        return json::record("DroppedFile", json::Absent::Null, json::field("path", &DroppedFile::path),
            json::field("relativePath", &DroppedFile::relative_path), json::field("size", &DroppedFile::size));
    }
    bool operator==(DroppedFile const&) const = default;
};

} // namespace zephrin::records
