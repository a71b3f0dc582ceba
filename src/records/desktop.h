#pragma once

#include "base/json/json.h"
#include "base/json/json_record.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

// Update, download and desktop widget records. Core family: every key always written,
// an absent value as null.

namespace zephrin::records {

// The command table names this record "Channel".
enum class ReleaseChannel : uint8_t {
    Stable,
    Nightly,
};
inline constexpr std::array<std::string_view, 2> RELEASE_CHANNEL_NAMES { "stable", "nightly" };
constexpr std::span<std::string_view const> json_names(ReleaseChannel) { return RELEASE_CHANNEL_NAMES; }

struct UpdateInfo {
    // The id under which the shell keeps the pending update.
    uint32_t rid { 0 };
    std::string current_version;
    std::string version;
    std::optional<std::string> date;
    std::optional<std::string> body;
    // The release manifest entry as received.
    Json raw_json;
    static constexpr auto json_record()
    {
        using U = UpdateInfo;
        return json::record("UpdateInfo", json::Absent::Null, json::field("rid", &U::rid),
            json::field("currentVersion", &U::current_version), json::field("version", &U::version),
            json::field("date", &U::date), json::field("body", &U::body), json::field("rawJson", &U::raw_json));
    }
    bool operator==(UpdateInfo const&) const = default;
};

namespace download_event {

    struct Started {
        // Null when the server gave no size.
        std::optional<uint64_t> content_length;
        static constexpr auto json_record()
        {
            return json::record("Started", json::Absent::Null, json::field("contentLength", &Started::content_length));
        }
        bool operator==(Started const&) const = default;
    };

    struct Progress {
        uint64_t chunk_length { 0 };
        static constexpr auto json_record()
        {
            return json::record("Progress", json::Absent::Null, json::field("chunkLength", &Progress::chunk_length));
        }
        bool operator==(Progress const&) const = default;
    };

    struct Finished {
        bool operator==(Finished const&) const = default;
    };

} // namespace download_event

// One event of an update download: {"event": kind, "data": {...}}; "Finished" has no
// "data" key.
using DownloadEvent = std::variant<download_event::Started, download_event::Progress, download_event::Finished>;
inline constexpr std::array<std::string_view, 3> DOWNLOAD_EVENT_NAMES { "Started", "Progress", "Finished" };

struct WebviewDownloadResult {
    // Null when there is no destination.
    std::optional<std::string> path;
    bool success { false };
    static constexpr auto json_record()
    {
        return json::record("WebviewDownloadResult", json::Absent::Null,
            json::field("path", &WebviewDownloadResult::path), json::field("success", &WebviewDownloadResult::success));
    }
    bool operator==(WebviewDownloadResult const&) const = default;
};

// A rectangle of the dot widget; any JSON number is taken as a double.
struct DotBounds {
    double x { 0 };
    double y { 0 };
    double w { 0 };
    double h { 0 };
    static constexpr auto json_record()
    {
        return json::record("DotBounds", json::Absent::Null, json::field("x", &DotBounds::x),
            json::field("y", &DotBounds::y), json::field("w", &DotBounds::w), json::field("h", &DotBounds::h));
    }
    bool operator==(DotBounds const&) const = default;
};

// A hot zone of the dot: the rectangle's fields sit in the zone object itself, so only
// the object form is read.
struct DotZone {
    std::string id;
    double x { 0 };
    double y { 0 };
    double w { 0 };
    double h { 0 };
    bool hover_only { false };
    static constexpr auto json_record()
    {
        return json::record("DotZone", json::Absent::Null, json::field("id", &DotZone::id),
            json::field("x", &DotZone::x), json::field("y", &DotZone::y), json::field("w", &DotZone::w),
            json::field("h", &DotZone::h), json::defaulted("hoverOnly", &DotZone::hover_only))
            .object_only();
    }
    bool operator==(DotZone const&) const = default;
};

} // namespace zephrin::records

namespace zephrin::json {

template<> struct Custom<records::DownloadEvent> {
    template<typename Writer> static void write(Writer& writer, records::DownloadEvent const& event)
    {
        writer.begin_object();
        writer.key("event");
        writer.string(records::DOWNLOAD_EVENT_NAMES[event.index()]);
        std::visit(
            [&](auto const& kind) {
                if constexpr (Record<std::remove_cvref_t<decltype(kind)>>) {
                    writer.key("data");
                    write_json(writer, kind);
                }
            },
            event);
        writer.end_object();
    }
};

} // namespace zephrin::json
