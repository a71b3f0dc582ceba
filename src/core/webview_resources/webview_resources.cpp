/*
 * Keeps the objects that plug-ins create for a page and lets the page refer to them by number. A
 * plug-in obtains the shared tables through `of`, adds a resource under the web view's label and
 * later looks it up, takes it out or closes it with the same label and id. Every access to the
 * tables goes through one mutex, and lookups return shared ownership, so a resource in use
 * outlives its removal.
 */
#include "core/webview_resources/webview_resources.h"

#include "base/json/json.h"
#include "shell/app.h"

namespace zephrin::webview_resources {

std::shared_ptr<WebviewResources> WebviewResources::of(shell::App& app)
{
    if (auto resources = app.state<WebviewResources>())
        return resources;
    // The control is registered only by the call whose tables were accepted. The final lookup
    // returns what the application holds, which need not be the object made here.
    if (app.manage(std::make_shared<WebviewResources>())) {
        // The harness's view of the tables: {label} -> [{rid, name}, ...].
        std::weak_ptr<WebviewResources> weak = app.state<WebviewResources>();
        // A weak pointer keeps the control from prolonging the life of the tables.
        app.add_control("webview_resources", [weak](Json const& arguments) -> ErrorOr<Json> {
            auto self = weak.lock();
            if (!self)
                return make_error("no resource tables");
            Json listed = Json::array();
            for (auto const& entry : self->list(arguments.value("label", "main")))
                listed.push_back(Json { { "rid", entry.rid }, { "name", entry.name } });
            return listed;
        });
    }
    return app.state<WebviewResources>();
}

uint32_t WebviewResources::add(std::string const& label, std::shared_ptr<Resource> resource)
{
    std::lock_guard lock(m_mutex);
    // The counter is shared by all labels and advances under the lock, so concurrent calls get
    // different ids.
    uint32_t rid = m_next_id++;
    m_tables[label].emplace(rid, std::move(resource));
    return rid;
}

std::shared_ptr<Resource> WebviewResources::get(std::string_view label, uint32_t rid) const
{
    std::lock_guard lock(m_mutex);
    auto table = m_tables.find(label);
    if (table == m_tables.end())
        return nullptr;
    auto found = table->second.find(rid);
    return found == table->second.end() ? nullptr : found->second;
}

std::shared_ptr<Resource> WebviewResources::take(std::string_view label, uint32_t rid)
{
    std::lock_guard lock(m_mutex);
    auto table = m_tables.find(label);
    if (table == m_tables.end())
        return nullptr;
    auto found = table->second.find(rid);
    if (found == table->second.end())
        return nullptr;
    auto resource = std::move(found->second);
    table->second.erase(found);
    return resource;
}

bool WebviewResources::close(std::string_view label, uint32_t rid)
{
    // take() has released the lock by the time close() runs, so a slow close does not hold up
    // other users of the tables.
    auto resource = take(label, rid);
    if (!resource)
        return false;
    resource->close();
    return true;
}

size_t WebviewResources::close_all(std::string_view label, std::string_view prefix)
{
    std::lock_guard lock(m_mutex);
    auto table = m_tables.find(label);
    if (table == m_tables.end())
        return 0;
    // Ids are gathered first because erasing inside the range loop would invalidate its iterator.
    // An empty prefix matches every name.
    std::vector<uint32_t> ids;
    for (auto const& [rid, resource] : table->second) {
        if (resource->name().starts_with(prefix))
            ids.push_back(rid);
    }
    for (uint32_t rid : ids) {
        auto found = table->second.find(rid);
        if (found == table->second.end())
            continue;
        auto resource = std::move(found->second);
        table->second.erase(found);
        // Runs with m_mutex held, so a resource's close() must not call back into these tables:
        // the mutex is not recursive.
        resource->close();
    }
    return ids.size();
}

std::vector<WebviewResources::Entry> WebviewResources::list(std::string_view label) const
{
    std::lock_guard lock(m_mutex);
    std::vector<Entry> entries;
    auto table = m_tables.find(label);
    if (table == m_tables.end())
        return entries;
    for (auto const& [rid, resource] : table->second)
        entries.push_back({ rid, std::string(resource->name()) });
    return entries;
}

} // namespace zephrin::webview_resources
