#pragma once

#include "base/error.h"
#include "base/json/json_record.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The records of the recording side: vault answers, the delete and screen-share
// arguments, a captured audio frame and the platform's upload replies. Core family.

namespace zephrin::records {

struct RecordingDirInfo {
    std::string dir;
    bool writable { false };
    // The default folder was not usable and a second known folder was taken.
    bool fell_back { false };
    static constexpr auto json_record()
    {
        return json::record("RecordingDirInfo", json::Absent::Null, json::field("dir", &RecordingDirInfo::dir),
            json::field("writable", &RecordingDirInfo::writable),
            json::field("fell_back", &RecordingDirInfo::fell_back));
    }
    bool operator==(RecordingDirInfo const&) const = default;
};

struct ManifestEntry {
    std::string manifest_path;
    // The file's content, passed through unparsed.
    std::string json;
    static constexpr auto json_record()
    {
        return json::record("ManifestEntry", json::Absent::Null,
            json::field("manifest_path", &ManifestEntry::manifest_path), json::field("json", &ManifestEntry::json));
    }
    bool operator==(ManifestEntry const&) const = default;
};

// The files to delete; the array form may leave out `frame_paths`.
struct VaultDelete {
    std::optional<std::string> audio_path;
    std::optional<std::string> manifest_path;
    std::optional<std::string> lock_path;
    std::optional<std::vector<std::string>> frame_paths;
    static constexpr auto json_record()
    {
        using D = VaultDelete;
        return json::record("VaultDelete", json::Absent::Null, json::field("audio_path", &D::audio_path),
            json::field("manifest_path", &D::manifest_path), json::field("lock_path", &D::lock_path),
            json::field("frame_paths", &D::frame_paths))
            .min_array_length(3);
    }
    bool operator==(VaultDelete const&) const = default;
};

struct ShareTarget {
    std::string kind;
    uint32_t id { 0 };
    std::optional<uint32_t> fps;
    std::optional<uint32_t> max_width;
    std::optional<bool> audio;
    static constexpr auto json_record()
    {
        using T = ShareTarget;
        return json::record("ShareTarget", json::Absent::Null, json::field("kind", &T::kind), json::field("id", &T::id),
            json::field("fps", &T::fps), json::field("maxWidth", &T::max_width), json::field("audio", &T::audio));
    }
    bool operator==(ShareTarget const&) const = default;
};

struct AudioFrame {
    std::string pcm_base64;
    uint64_t next_frame { 0 };
    static constexpr auto json_record()
    {
        return json::record("AudioFrame", json::Absent::Null, json::field("pcmBase64", &AudioFrame::pcm_base64),
            json::field("nextFrame", &AudioFrame::next_frame));
    }
    bool operator==(AudioFrame const&) const = default;
};

// The platform's answer to a finished plain upload.
struct UploadResponse {
    std::string url;
    // The length the platform received, when it says.
    std::optional<uint64_t> size;
    static constexpr auto json_record()
    {
        return json::record("UploadResponse", json::Absent::Null, json::field("url", &UploadResponse::url),
            json::field("size", &UploadResponse::size));
    }
    bool operator==(UploadResponse const&) const = default;
};

// The platform's answer about a resumable transfer.
struct TransferState {
    // Present once the transfer is complete: the stored file's URL.
    std::optional<std::string> url;
    uint64_t size { 0 };
    uint64_t offset { 0 };
    std::string sha256;
    uint64_t chunk_bytes { 0 };
    static constexpr auto json_record()
    {
        using S = TransferState;
        return json::record("TransferState", json::Absent::Null, json::field("url", &S::url),
            json::field("size", &S::size), json::field("offset", &S::offset), json::field("sha256", &S::sha256),
            json::field("chunkBytes", &S::chunk_bytes));
    }
    bool operator==(TransferState const&) const = default;
};

// The two replies from their bodies; errors carry line and column.
ErrorOr<UploadResponse> read_upload_response(std::string_view body);
ErrorOr<TransferState> read_transfer_state(std::string_view body);

} // namespace zephrin::records
