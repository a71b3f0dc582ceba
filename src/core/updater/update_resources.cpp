/*
 * Turns the two callbacks of a download into messages on a page's channel, with a shared flag so
 * that the first chunk also announces the download.
 */
#include "core/updater/update_resources.h"

#include "base/json/json_record.h"
#include "records/desktop.h"

namespace zephrin::updater {

DownloadEvents download_events(std::optional<shell::Channel> channel)
{
    auto send = [channel = std::move(channel)](records::DownloadEvent const& event) {
        if (channel)
            channel->send(json::to_ordered_value(event));
    };
    auto started = std::make_shared<bool>(false);
    return {
        [send, started](uint64_t length, std::optional<uint64_t> total) {
            if (!*started) {
                // Sent with the first chunk; a download that brings no chunk reports Finished
                // alone.
                send(records::download_event::Started { total });
                *started = true;
            }
            send(records::download_event::Progress { length });
        },
        [send] { send(records::download_event::Finished {}); },
    };
}

} // namespace zephrin::updater
