/*
 * Keeps one conversation's state and connects it to the turn loop, user consent, the command
 * sandbox and undo. The constructor fills the turn state with closures that call back into this
 * object, and run_turn adds those that depend on the turn's stop token. Other threads read a
 * published snapshot instead of the live history, so changes to the history, the summary or the
 * undo stack end by publishing one. Undo works in three steps: the old content is captured before
 * a write, the entry is recorded after it, and undo_last_change restores the newest entry if the
 * file still has the recorded hash.
 */
#include "agent/turn/session_agent.h"

#include "agent/context/request_history.h"
#include "agent/context/system_prompt.h"
#include "agent/sandbox/command_sandbox.h"
#include "agent/text/text.h"
#include "agent/tools/file_access.h"
#include "agent/tools/workspace_guard.h"
#include "base/files/file_read.h"
#include "base/x509/x509.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace zephrin::agent {

namespace {

    using records::ChatMessage;
    using records::MessageRole;

    constexpr uint64_t UNDO_FILE_LIMIT = 5 * 1024 * 1024;
    constexpr size_t UNDO_ENTRY_LIMIT = 20;
    constexpr uint64_t UNDO_TOTAL_LIMIT = 20 * 1024 * 1024;

    // The file's bytes when it is a regular file of one name no larger than the limit,
    // read through its folder opened from the workspace as the write opens it, so a
    // folder swapped for a link meanwhile cannot bring an outside file's bytes into the
    // undo record (and the undo would write them into the workspace). None when there is
    // no file; a larger file gives none with `too_large` set. The error is a refusal to
    // pass on: a way out of the workspace, or a file with other names. The capped read
    // never waits on a FIFO, so a FIFO planted at a tool's target cannot hold the turn.
    ErrorOr<std::optional<std::string>> read_capped(std::string const& path, std::string const& root, bool& too_large)
    {
        too_large = false;
        auto entry = open_workspace_entry(path, root);
        if (!entry && entry.error().kind == ErrorKind::PermissionDenied)
            return std::unexpected(std::move(entry).error());
        // Failures other than a refusal, a missing file among them, count as no content rather
        // than stopping the tool.
        if (!entry)
            return std::optional<std::string>();
        auto content = read_workspace_entry(*entry, path, UNDO_FILE_LIMIT);
        if (!content && content.error().kind == ErrorKind::PermissionDenied)
            return std::unexpected(std::move(content).error());
        too_large = !content && content.error().os_error == EFBIG;
        if (!content)
            return std::optional<std::string>();
        return std::optional<std::string>(std::move(content->bytes));
    }

    std::string current_folder()
    {
        // The error_code overload does not throw: a working directory that cannot be read gives an
        // empty string.
        std::error_code error;
        auto folder = std::filesystem::current_path(error);
        return error ? std::string() : folder.string();
    }

} // namespace

// The settings are copied here because the body moves them into the turn state: m_settings is the
// copy behind the lock, m_turn.settings the one the turn works with. An extra section is dropped
// when the prompt is fixed. Its initializer reads m_fixed_prompt, so that member must be declared
// earlier in the class.
SessionAgent::SessionAgent(AgentOptions options)
    : m_fixed_prompt(std::move(options.system_prompt))
    , m_extra_section(m_fixed_prompt ? std::nullopt : std::move(options.extra_prompt_section))
    , m_shell_description(std::move(options.shell_description))
    , m_settings(options.settings)
    , m_decide_override(std::move(options.decide))
    , m_clock(options.clock)
    , m_snapshot(std::make_shared<AgentSnapshot>())
{
    m_turn.cwd = options.cwd.value_or(current_folder());
    // The sandbox asks its hosts through the consent state, which names the sandbox's
    // refusals in its own questions: the one holds the other only weakly.
    auto consent_of_sandbox = std::make_shared<std::weak_ptr<ConsentState>>();
    auto sandbox = sandbox::CommandSandbox::create(
        { .ask = [consent_of_sandbox, root = m_turn.cwd](std::string host, std::string command, std::stop_token stop,
                     std::function<void(sandbox::HostAnswer)> answered) {
            // The consent state is gone, or not yet linked during construction: the host is
            // denied, and the caller still gets its answer.
            auto consent = consent_of_sandbox->lock();
            if (!consent)
                return answered(sandbox::HostAnswer::Deny);
            // The callback holds the consent state strongly, so it lives until the user has
            // answered.
            consent_ask_host(*consent, host, command, root, std::move(stop),
                [consent, answered = std::move(answered)](records::PermissionDecision decision) {
                    // The sandbox knows only once or always, so a grant for the session and a
                    // permanent one both become Always. Deny leaves the switch and is answered
                    // below it.
                    switch (decision) {
                    case records::PermissionDecision::AllowOnce:
                        return answered(sandbox::HostAnswer::Once);
                    case records::PermissionDecision::AllowSession:
                    case records::PermissionDecision::AllowAlways:
                        return answered(sandbox::HostAnswer::Always);
                    case records::PermissionDecision::Deny:
                        break;
                    }
                    answered(sandbox::HostAnswer::Deny);
                });
        } });
    m_consent = std::make_shared<ConsentState>(ConsentState::Options { .folder = m_turn.cwd,
        .allowlist_folder = std::move(options.allowlist_folder),
        .requester = std::move(options.permission_requester),
        .permanent_grants = PermanentGrants::Enabled,
        .mode = options.permission_mode,
        .sandbox = sandbox });
    *consent_of_sandbox = m_consent;
    m_turn.sandbox = std::move(sandbox);
    // The root starts equal to the working folder. Paths are resolved from the working folder but
    // judged against the root.
    m_turn.root = m_turn.cwd;
    m_turn.tools = std::move(options.tools);
    m_turn.settings = std::move(options.settings);
    m_turn.fixed_system_text = m_fixed_prompt.has_value();
    // These closures capture `this`, so the agent must stay at its address for as long as the turn
    // state can call them.
    m_turn.system_prompt = [this](TurnAgent const&) { return system_text(); };
    m_turn.current_settings = [this] { return provider_settings(); };
    m_turn.capture_undo
        = [this](std::string const& tool, Json const& arguments) { return capture_undo(tool, arguments); };
    m_turn.record_undo = [this] { record_undo(); };
    m_turn.changed = [this] { publish_snapshot(); };

    // The system message is always the first in the history, and load_history relies on finding it
    // alone there. It is built last because system_text reads the tools, the folder and the
    // consent mode set above.
    ChatMessage system;
    system.role = MessageRole::System;
    system.content = m_fixed_prompt ? *m_fixed_prompt : system_text();
    m_turn.history.append(std::move(system));
    publish_snapshot();
}

// Reads the tools, folder and mode anew at each call, so a prompt built after a mode change names
// the new mode.
std::string SessionAgent::system_text() const
{
    SystemPromptInputs inputs;
    for (auto const& tool : m_turn.tools)
        inputs.tool_names.push_back(tool->name());
    inputs.working_folder = m_turn.cwd;
    inputs.extra_section = m_extra_section;
    inputs.mode = m_consent->mode();
    inputs.shell_description = m_shell_description;
    return build_system_prompt(inputs);
}

AgentSnapshot SessionAgent::snapshot() const
{
    std::shared_lock lock(m_snapshot_lock);
    return *m_snapshot;
}

// The snapshot is built before the lock is taken, so readers wait only for the pointer to be
// replaced. It must run on the side that changes the turn state, since it reads that state without
// a lock.
void SessionAgent::publish_snapshot()
{
    // The history is itself a log of shared messages: the snapshot copies its pointers,
    // never a message.
    auto next = std::make_shared<AgentSnapshot>(AgentSnapshot { m_turn.history, m_turn.compaction, !m_undo.empty() });
    std::unique_lock lock(m_snapshot_lock);
    m_snapshot = std::move(next);
}

records::PermissionMode SessionAgent::permission_mode() const { return m_consent->mode(); }

void SessionAgent::set_permission_mode(records::PermissionMode mode) { m_consent->set_mode(mode); }

uint64_t SessionAgent::revoke_session_grants() { return m_consent->revoke_session_grants(); }

// Changes only the locked copy. The turn gets the new key when it next asks through
// current_settings, so the key can be replaced while a turn runs.
void SessionAgent::set_api_key(std::string const& key)
{
    std::unique_lock lock(m_settings_lock);
    m_settings.api_key = key;
}

ProviderSettings SessionAgent::provider_settings() const
{
    std::shared_lock lock(m_settings_lock);
    return m_settings;
}

ErrorOr<void> SessionAgent::set_model(ProviderSettings settings)
{
    if (m_running)
        return make_error("A turn is running: switch the model once it ends.");
    // Calibration and tokenizer name were learned from the old model and would distort estimates
    // for another one; a change of other settings keeps them. provider_settings takes the same
    // lock, so it must be called before the exclusive lock below.
    if (settings.model != provider_settings().model) {
        m_turn.calibration = {};
        m_turn.counts.tokenizer_name.reset();
    }
    std::unique_lock lock(m_settings_lock);
    m_settings = std::move(settings);
    m_turn.settings = m_settings;
    return {};
}

void SessionAgent::load_history(std::vector<ChatMessage> messages, std::optional<records::CompactionState> compaction)
{
    auto loaded = filter_loaded_history(std::move(messages));
    // The saved summary is used only in a fresh agent, when it has text and its count leaves at
    // least one message to show. With 10 loaded messages a count of 10 is refused, while 6 makes
    // loaded[6] the first one shown, unless that is a tool result cut off from its call. Without a
    // valid summary the whole history is shown. This is decided before the loop, which changes the
    // history's size and moves the messages out.
    bool const restore = m_turn.history.size() == 1 && compaction && !trim(compaction->summary).empty()
        && compaction->message_count >= 1 && compaction->message_count < loaded.size()
        && loaded[static_cast<size_t>(compaction->message_count)].role != MessageRole::Tool;
    for (auto& message : loaded)
        m_turn.history.append(std::move(message));
    if (restore)
        m_turn.compaction = std::move(compaction);
    publish_snapshot();
}

void SessionAgent::append_message(ChatMessage message)
{
    m_turn.history.append(std::move(message));
    publish_snapshot();
}

void SessionAgent::append_shared_message(MessageLog::Shared message)
{
    m_turn.history.append(std::move(message));
    publish_snapshot();
}

void SessionAgent::prepare_turn(std::stop_token const& cancel)
{
    // The decision waits on the user with this turn's token, so an abort denies at once;
    // the answer comes through a once-only callback, and the turn waits for it on its
    // sequence, holding no thread.
    if (m_decide_override) {
        // The override answers before this call returns, so it must not wait on the turn itself.
        m_turn.decide = [decide = m_decide_override](
                            ConsentQuery const& query, std::function<void(bool)> answered) { answered(decide(query)); };
    } else {
        // Holds the consent state itself rather than the agent, so a question still open keeps
        // what it needs alive.
        m_turn.decide = [consent = m_consent, cancel](ConsentQuery const& query, std::function<void(bool)> answered) {
            PermissionQuery asked { query.tool, query.description, query.cwd, query.arguments,
                query.read_only ? ReadOnlyTool::Yes : ReadOnlyTool::No, query.shell_judgement };
            permission_decide(*consent, asked, cancel, [consent, answered = std::move(answered)](Consent decision) {
                answered(decision == Consent::Allowed);
            });
        };
    }
    // Reads m_turn.cwd when the question is asked, not when the turn is prepared, so it names the
    // folder of that moment.
    m_turn.request_permission
        = [this, cancel](std::string const& tool, std::string const& action, std::string const& description,
              Json const& arguments, std::function<void(bool)> answered) {
              consent_request_permission(*m_consent, tool, action, description, m_turn.cwd, arguments, cancel,
                  [answered = std::move(answered)](Consent decision) { answered(decision == Consent::Allowed); });
          };
}

Task<TurnOutcome> SessionAgent::run_turn(std::string prompt, std::stop_token cancel, EventSender send, Runtime& runtime)
{
    // Needed for each turn, because the closures keep this turn's token. It must come before the
    // token is moved into agent_turn.
    prepare_turn(cancel);
    m_turn.sandbox->attach_runtime(runtime);
    // The turn goes on in the caller's sequence if there is one, and otherwise gets its own.
    auto current = co_await this_sequence();
    Clock& clock = m_clock ? *m_clock : runtime.clock();
    TurnWaits waits(runtime, clock, current ? *current : runtime.make_sequence());
    std::optional<TurnOutcome> outcome;
    // An exception becomes a failed outcome, so the snapshot below is published in that case too
    // and shows whatever the turn had added to the history.
    try {
        outcome = co_await agent_turn(m_turn, std::move(prompt), std::move(cancel), std::move(send), waits);
    } catch (std::exception const& exception) {
        outcome
            = turn_outcome::Failed { Error::from(std::string("internal error: ") + exception.what()), std::nullopt };
    } catch (...) {
        outcome = turn_outcome::Failed { Error::from("internal error: unknown failure"), std::nullopt };
    }
    publish_snapshot();
    co_return std::move(*outcome);
}

Task<records::ContextUsage> SessionAgent::context_usage(std::stop_token cancel, Runtime& runtime)
{
    // The turn's copy may be older than the locked one, for example after set_api_key.
    m_turn.settings = provider_settings();
    std::vector<ToolDefinition> tools;
    for (auto const& tool : m_turn.tools)
        tools.push_back({ tool->name(), tool->description(), tool->parameters() });
    auto messages = agent_request_messages(m_turn);
    auto segments = context_usage_segments(ContextInputs { m_turn.settings, tools, m_turn.counts }, messages);
    std::vector<std::string> texts;
    for (auto const* list :
        { &segments.tools, &segments.system, &segments.summary, &segments.messages, &segments.reasoning })
        texts.insert(texts.end(), list->begin(), list->end());
    // The caller holds the agent lock until the figure is given, so the turn's state stays
    // as counted.
    Clock& clock = m_clock ? *m_clock : runtime.clock();
    // The call's own result is not used: what it counts reaches the figures below through
    // m_turn.counts, so it has to finish first.
    co_await provider_count_tokens(runtime, clock, m_turn.settings, m_turn.counts, texts, std::move(cancel));
    ContextInputs const inputs { m_turn.settings, tools, m_turn.counts };
    double window = context_window_of(m_turn.settings);
    co_return compute_context_usage(
        inputs, m_turn.calibration, messages, window, agent_context_budget(inputs, window, messages), std::nullopt);
}

ErrorOr<void> SessionAgent::capture_undo(std::string const&, Json const& arguments)
{
    // Cleared first, so a refusal or an oversized file cannot leave the previous call's capture to
    // be recorded for this one.
    m_capture.reset();
    auto path_member = arguments.find("path");
    auto path_text = js_value_to_text(path_member == arguments.end() ? nullptr : &*path_member);
    auto resolved
        = TRY(workspace_resolve_path(path_text, m_turn.cwd, m_turn.root, { .allow_missing = AllowMissing::Yes }));
    bool too_large = false;
    auto content = TRY(read_capped(resolved, m_turn.root, too_large));
    // The write may go ahead, but without a capture record_undo will empty the undo stack.
    if (too_large)
        return {};
    // For a file that does not exist yet, `existed` is false and there is no content, which makes
    // the undo remove the file.
    m_capture = Capture { resolved, content.has_value(), std::move(content) };
    return {};
}

void SessionAgent::record_undo()
{
    // Takes the capture out, so it can serve for one entry only.
    auto capture = std::exchange(m_capture, std::nullopt);
    bool too_large = false;
    auto written = capture ? read_capped(capture->path, m_turn.root, too_large).value_or(std::nullopt) : std::nullopt;
    // A change that cannot be recorded empties the whole stack, because undoing an older entry
    // would silently skip over it. A recorded edit of one file is thus lost once another file is
    // written with 6 MiB.
    if (!capture || !written) {
        m_undo.clear();
    } else {
        // The hash is of the bytes read back from disk, which is what undo_last_change will
        // compare with.
        record_undo_entry(m_undo,
            { capture->path, x509::sha256_hex(*written), std::move(capture->previous_content), capture->existed });
    }
    publish_snapshot();
}

// Drops the oldest entries until both limits hold: a 21st entry pushes out the first. Only
// previous contents count towards the total, so a created file adds 0. Four old contents of 5 MiB
// make exactly 20 MiB and stay; a fifth drops the oldest. The newest entry is always kept.
void SessionAgent::record_undo_entry(std::vector<UndoEntry>& stack, UndoEntry entry)
{
    stack.push_back(std::move(entry));
    auto total = [&] {
        uint64_t sum = 0;
        for (auto const& kept : stack)
            sum += kept.previous_content ? kept.previous_content->size() : 0;
        return sum;
    };
    while (stack.size() > UNDO_ENTRY_LIMIT || (stack.size() > 1 && total() > UNDO_TOTAL_LIMIT))
        stack.erase(stack.begin());
}

UndoOutcome SessionAgent::undo_last_change()
{
    if (m_undo.empty())
        return { false, std::nullopt, "Nessuna modifica dell\u2019agente da annullare." };
    auto const& entry = m_undo.back();
    // A refusal leaves the entry on the stack, so the undo can be tried again once the cause is
    // gone.
    auto refused = [&](Error const& error) -> UndoOutcome {
        return { false, entry.path, "Impossibile ripristinare il file: " + error.message };
    };
    // The path is judged as write_file judges it, once its links resolve now: a folder
    // swapped for a link since the write must not take the undo outside the workspace.
    // Then every step acts through the folder opened and judged here, so a swap made
    // after the judgement cannot send the read, the write or the removal elsewhere.
    auto judged = workspace_resolve_path(entry.path, m_turn.cwd, m_turn.root, { .allow_missing = AllowMissing::Yes });
    if (!judged)
        return refused(judged.error());
    auto opened = open_workspace_entry(entry.path, m_turn.root);
    if (!opened && opened.error().kind == ErrorKind::PermissionDenied)
        return refused(opened.error());
    auto current = opened
        ? read_file_at_most(opened->folder.get(), opened->name.c_str(), UNDO_FILE_LIMIT, FollowLinks::No)
        : ErrorOr<std::string>(std::unexpected(opened.error()));
    // A file that was changed, deleted or grown beyond the limit ends here, as does a folder that
    // could not be opened, so `opened` holds a value below this point. The whole stack goes, since
    // older entries lie beneath a state that no longer exists. The path is copied first because
    // `entry` refers into the stack.
    if (!current || x509::sha256_hex(*current) != entry.written_sha256) {
        auto path = entry.path;
        m_undo.clear();
        publish_snapshot();
        return { false, path,
            "Il file \u00e8 cambiato dopo l\u2019azione dell\u2019agente. Annullamento interrotto per non "
            "sovrascrivere "
            "modifiche pi\u00f9 recenti." };
    }
    ErrorOr<void> restored;
    // A file that existed gets its old bytes back; one the agent created is removed. Folders made
    // along with it stay.
    if (entry.previous_content && entry.existed) {
        restored = replace_workspace_entry(*opened, entry.path, *entry.previous_content);
    } else if (::unlinkat(opened->folder.get(), opened->name.c_str(), 0) != 0) {
        restored = std::unexpected(Error::from_errno("", errno));
    }
    if (!restored)
        return refused(restored.error());
    // Copied before pop_back destroys the entry it belongs to.
    auto path = entry.path;
    m_undo.pop_back();
    publish_snapshot();
    return { true, path, "Ripristinato " + path };
}

// The cast is unchecked: the returned function may only be given agents that are SessionAgent
// objects. The agent must also outlive the returned task, which works on its members.
AgentStartTurn session_agent_start_turn()
{
    return [](Agent& agent, std::string prompt, std::stop_token cancel, EventSender send, Runtime& runtime) {
        return static_cast<SessionAgent&>(agent).run_turn(
            std::move(prompt), std::move(cancel), std::move(send), runtime);
    };
}

} // namespace zephrin::agent
