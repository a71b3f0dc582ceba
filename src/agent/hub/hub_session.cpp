/*
 * Keeps what clients see of a session and hands it out as copies taken under one mutex. A turn
 * goes from begin_turn through the streaming calls, which grow the partial reply, to end_turn; the
 * stored stop source doubles as the running flag. Consent requests wait in a list until
 * take_pending removes them. Usage reports are told apart by a generation counter, so a late one
 * can be recognised as stale.
 */
#include "agent/hub/hub_session.h"

#include "agent/hub/agent_hub.h"

#include <algorithm>
#include <utility>

namespace zephrin::agent {

// Members are initialised in declaration order: id is copied before meta is moved away, and the
// locks take the member sequence because sequence_ is already moved from.
HubSession::HubSession(
    records::SessionMeta meta, ProviderSettings settings, Sequence sequence_, Clock::TimePoint opened)
    : id(meta.id)
    , sequence(std::move(sequence_))
    , agent_lock(sequence)
    , save_lock(sequence)
    , m_meta(std::move(meta))
    , m_settings(std::move(settings))
    , m_last_active(opened)
{
}

// Requests still pending when the record goes are answered by their dropped senders.
HubSession::~HubSession() = default;

ProviderSettings HubSession::agent_settings(ProviderSettings settings, std::string const& client_id) const
{
    settings.session_id = id;
    settings.client_id = client_id;
    settings.exact_token_counts = true;
    return settings;
}

records::SessionSummary HubSession::summary() const
{
    std::scoped_lock lock(m_mutex);
    records::SessionSummary summary;
    summary.session_id = id;
    summary.cwd = m_meta.cwd;
    summary.model = m_settings.model;
    summary.title = m_meta.title;
    // A session without a save time leaves the field unset instead of sending an empty string.
    if (!m_meta.updated_at.empty())
        summary.updated_at = m_meta.updated_at;
    summary.running = m_turn_cancel.has_value();
    summary.waiting = m_pending_permissions.size();
    return summary;
}

bool HubSession::running() const
{
    std::scoped_lock lock(m_mutex);
    return m_turn_cancel.has_value();
}

std::string HubSession::model() const
{
    std::scoped_lock lock(m_mutex);
    return m_settings.model;
}

void HubSession::touch(Clock::TimePoint now)
{
    std::scoped_lock lock(m_mutex);
    m_last_active = now;
}

std::optional<Clock::TimePoint> HubSession::idle_since() const
{
    std::scoped_lock lock(m_mutex);
    if (m_turn_cancel || !m_pending_permissions.empty())
        return std::nullopt;
    return m_last_active;
}

void HubSession::set_api_key(std::string const& key)
{
    {
        std::scoped_lock lock(m_mutex);
        m_settings.api_key = key;
    }
    // Called after the mutex is released: it is not recursive, so a callee asking for model() or
    // summary() would otherwise deadlock.
    agent->set_api_key(key);
    if (box_assistant_set_token)
        box_assistant_set_token(key);
}

void HubSession::use_settings(ProviderSettings const& settings)
{
    std::scoped_lock lock(m_mutex);
    // The model is kept twice: the meta copy goes into saves, the settings copy into summaries and
    // views.
    m_meta.model = settings.model;
    m_settings = settings;
}

HubSession::View HubSession::view() const
{
    // One lock covers the whole copy, so the running flag, partial text and pending requests
    // belong to the same moment.
    std::scoped_lock lock(m_mutex);
    View view;
    view.cwd = m_meta.cwd;
    view.title = m_meta.title;
    view.model = m_settings.model;
    view.running = m_turn_cancel.has_value();
    if (view.running)
        view.partial = m_partial;
    for (auto const& pending : m_pending_permissions)
        view.permissions.push_back(pending.request);
    view.last_usage = m_last_usage;
    return view;
}

std::stop_token HubSession::begin_turn()
{
    std::stop_source cancel;
    {
        std::scoped_lock lock(m_mutex);
        // Copies of a stop source share one state, so a stop requested on this copy reaches the
        // token returned below.
        m_turn_cancel = cancel;
        m_partial = {};
    }
    return cancel.get_token();
}

// Only asks the turn to stop; running() stays true until end_turn. Without a turn it does nothing.
void HubSession::stop_turn()
{
    std::scoped_lock lock(m_mutex);
    if (m_turn_cancel)
        m_turn_cancel->request_stop();
}

void HubSession::end_turn()
{
    std::scoped_lock lock(m_mutex);
    m_turn_cancel.reset();
    m_partial = {};
    m_last_usage.reset();
}

void HubSession::add_reasoning(std::string_view text)
{
    std::scoped_lock lock(m_mutex);
    m_partial.reasoning += text;
}

void HubSession::add_text(std::string_view text)
{
    std::scoped_lock lock(m_mutex);
    m_partial.text += text;
}

void HubSession::clear_partial()
{
    std::scoped_lock lock(m_mutex);
    m_partial = {};
}

void HubSession::note_usage(records::ContextUsage usage)
{
    std::scoped_lock lock(m_mutex);
    m_last_usage = std::move(usage);
}

std::pair<records::SessionMeta, bool> HubSession::meta_to_save(std::string_view first_user_message)
{
    std::scoped_lock lock(m_mutex);
    bool titled_now = false;
    if (!m_meta.title) {
        // If no title comes out of the message, it stays unset and the next save tries again.
        m_meta.title = session_title_from(first_user_message);
        titled_now = m_meta.title.has_value();
    }
    return { m_meta, titled_now };
}

void HubSession::saved_at(std::string updated_at)
{
    std::scoped_lock lock(m_mutex);
    m_meta.updated_at = std::move(updated_at);
}

void HubSession::add_pending(PendingPermission pending)
{
    std::scoped_lock lock(m_mutex);
    m_pending_permissions.push_back(std::move(pending));
}

// Finding and removing happen under one lock, so when an answer and the timeout race for one id,
// the loser gets nothing and the request is settled once.
std::optional<PendingPermission> HubSession::take_pending(std::string const& request_id)
{
    std::scoped_lock lock(m_mutex);
    auto found = std::ranges::find_if(
        m_pending_permissions, [&](auto const& pending) { return pending.request.id == request_id; });
    if (found == m_pending_permissions.end())
        return std::nullopt;
    auto entry = std::move(*found);
    m_pending_permissions.erase(found);
    return entry;
}

// Gives copies, so the caller can resolve each id, which locks the mutex and shrinks the list,
// while looping.
std::vector<std::string> HubSession::pending_ids() const
{
    std::scoped_lock lock(m_mutex);
    std::vector<std::string> ids;
    for (auto const& pending : m_pending_permissions)
        ids.push_back(pending.request.id);
    return ids;
}

HubSession::UsageReport HubSession::begin_usage_report()
{
    // fetch_add gives the old value: with the counter at 4, this report gets 5, and a later cancel
    // makes it 6, so 5 is no longer current.
    UsageReport report { m_usage_generation.fetch_add(1) + 1, {} };
    std::scoped_lock lock(m_mutex);
    if (m_usage_cancel)
        m_usage_cancel->request_stop();
    m_usage_cancel = report.cancel;
    return report;
}

bool HubSession::usage_report_current(uint64_t generation) const
{
    return m_usage_generation.load() == generation && !running();
}

void HubSession::cancel_usage_report()
{
    // The new generation outdates a running report even if it never looks at its stop token.
    m_usage_generation.fetch_add(1);
    std::scoped_lock lock(m_mutex);
    if (auto previous = std::exchange(m_usage_cancel, std::nullopt))
        previous->request_stop();
}

} // namespace zephrin::agent
