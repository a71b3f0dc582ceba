#pragma once

#include "core/updater/updater.h"
#include "core/webview_resources/webview_resources.h"

#include "shell/invoke.h"

#include <memory>
#include <optional>
#include <string>

namespace zephrin::updater {

// The callbacks of one download that report it to the page as DownloadEvents: Started
// with the total once, a Progress for each piece, Finished at the end. No channel, no
// events. Copies share whether Started was sent.
struct DownloadEvents {
    ChunkCallback progress;
    FinishCallback finished;
};
DownloadEvents download_events(std::optional<shell::Channel>);

// A pending update kept in a web view's resource table for a later download or install.
class PendingUpdateResource final : public webview_resources::Resource {
public:
    explicit PendingUpdateResource(std::shared_ptr<PendingUpdate const> update)
        : m_update(std::move(update))
    {
    }
    std::string_view name() const override { return "plugin-updater:update"; }
    std::shared_ptr<PendingUpdate const> const& update() const { return m_update; }

private:
    std::shared_ptr<PendingUpdate const> m_update;
};

// A downloaded package waiting for its install.
class PackageResource final : public webview_resources::Resource {
public:
    explicit PackageResource(Package package)
        : m_package(std::move(package))
    {
    }
    std::string_view name() const override { return "plugin-updater:package"; }
    Package const& package() const { return m_package; }

private:
    Package m_package;
};

} // namespace zephrin::updater
