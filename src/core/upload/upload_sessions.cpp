#include "core/upload/upload_sessions.h"

#include <system_error>

namespace zephrin::upload {

UploadSessionRegistry& UploadSessionRegistry::instance()
{
    static UploadSessionRegistry registry;
    return registry;
}

void UploadSessionRegistry::add_session(std::string id, UploadSession session)
{
    std::lock_guard lock(m_sessions_mutex);
    m_sessions.insert_or_assign(std::move(id), std::move(session));
}

void UploadSessionRegistry::add_task(std::string id, std::stop_source stop)
{
    std::lock_guard lock(m_tasks_mutex);
    m_tasks.insert_or_assign(std::move(id), std::move(stop));
}

void UploadSessionRegistry::remove_task(std::string const& id)
{
    std::lock_guard lock(m_tasks_mutex);
    m_tasks.erase(id);
}

size_t UploadSessionRegistry::session_count() const
{
    std::lock_guard lock(m_sessions_mutex);
    return m_sessions.size();
}

size_t UploadSessionRegistry::task_count() const
{
    std::lock_guard lock(m_tasks_mutex);
    return m_tasks.size();
}

void UploadSessionRegistry::clear()
{
    std::lock_guard sessions_lock(m_sessions_mutex);
    std::lock_guard tasks_lock(m_tasks_mutex);
    for (auto& [id, stop] : m_tasks)
        stop.request_stop();
    for (auto const& [id, session] : m_sessions) {
        if (!session.cleanup_after_upload)
            continue;
        for (auto const& file : session.files) {
            std::error_code ignored;
            std::filesystem::remove(file, ignored);
        }
    }
    m_sessions.clear();
    m_tasks.clear();
}

void clear_upload_sessions() { UploadSessionRegistry::instance().clear(); }

} // namespace zephrin::upload
