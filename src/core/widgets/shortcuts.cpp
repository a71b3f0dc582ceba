/*
 * Keeps the panel and the dictation shortcut registered with the desktop, at most one combination
 * for each. The App owns the shared state: a flag for the edition and one locked slot per kind,
 * holding the accelerator and the service's id. A change empties the slot, releases the old
 * combination, asks for the new one and fills the slot again. Key presses then run the handler
 * built for that kind, which moves the panel or sends the dictation event.
 */
#include "core/widgets/shortcuts.h"

#include "core/widgets/widgets.h"
#include "shell/app.h"
#include "shell/window_service.h"

#include <fmt/format.h>
#include <mutex>
#include <nlohmann/json.hpp>

namespace zephrin::widgets {

namespace {

    struct Registered {
        shell::Accelerator accelerator;
        uint64_t id = 0;
    };

    // One slot per shortcut, each behind its own lock; the lock is not held while the
    // desktop registers a key combination.
    struct ShortcutSlots {
        // Atomic because it is read and written without either mutex. It starts as true, so
        // changes go through until the start-up has stored the edition's answer.
        std::atomic<bool> edition_has_shortcuts { true };
        std::mutex mutex[2];
        std::optional<Registered> slot[2];
    };

    // The state is made on the first call and handed to the App, so the reference stays usable
    // after the local shared pointer is gone.
    ShortcutSlots& slots(shell::App& app)
    {
        if (auto existing = app.state<ShortcutSlots>())
            return *existing;
        app.manage(std::make_shared<ShortcutSlots>());
        return *app.state<ShortcutSlots>();
    }

    std::string_view id_of(ShortcutKind kind) { return kind == ShortcutKind::Panel ? "Tavini" : "dictation"; }

    std::function<void(shell::KeyState)> handler_of(shell::App& app, ShortcutKind kind)
    {
        if (kind == ShortcutKind::Panel) {
            return [&app](shell::KeyState state) {
                // One keystroke brings both a press and a release. Acting on both would toggle
                // twice and undo the first.
                if (state != shell::KeyState::Pressed)
                    return;
                auto& panel = widgets(app);
                if (panel.panel_expanded())
                    panel.schedule_panel_collapse();
                else
                    panel.schedule_panel_expand();
            };
        }
        return [&app](shell::KeyState state) {
            if (state != shell::KeyState::Pressed)
                return;
            std::string_view target = widgets(app).panel_expanded() ? PANEL_LABEL : WIDGET_LABEL;
            app.emit_to(std::string(target), "tavini-dictation-toggle", OrderedJson());
        };
    }

} // namespace

void set_edition_has_shortcuts(shell::App& app, bool has) { slots(app).edition_has_shortcuts.store(has); }

ErrorOr<void> register_shortcut(shell::App& app, ShortcutKind kind, bool enabled, std::string const& accelerator)
{
    // Parsing comes before the slot is touched, so an invalid text returns with the old shortcut
    // still in force. When disabled, the text is not parsed at all and parsed stays empty, which
    // later means "remove only".
    std::optional<shell::Accelerator> parsed;
    if (enabled) {
        auto result = shell::parse_accelerator(accelerator);
        if (!result)
            return make_error(
                result.error().with_context(fmt::format("invalid {} shortcut '{}': ", id_of(kind), accelerator)));
        parsed = *result;
    }
    auto& service = shell::window_service(app);
    auto& all = slots(app);
    // The enum value is the array index: Panel is 0 and Dictation is 1. Another kind needs both
    // arrays in ShortcutSlots to grow.
    size_t index = static_cast<size_t>(kind);
    std::optional<Registered> old;
    {
        std::lock_guard lock(all.mutex[index]);
        old = std::exchange(all.slot[index], std::nullopt);
    }
    if (old)
        service.unregister_shortcut(old->id);
    if (!parsed)
        return {};

    auto registered = service.register_shortcut(*parsed, handler_of(app, kind));
    if (!registered) {
        // The desktop refused the new combination: the one the user had stays theirs.
        if (old) {
            // The old id ended with the unregistering above, so the slot has to take the new id
            // from this second registration.
            if (auto again = service.register_shortcut(old->accelerator, handler_of(app, kind))) {
                std::lock_guard lock(all.mutex[index]);
                all.slot[index] = Registered { old->accelerator, *again };
            }
        }
        return make_error(registered.error().with_context(
            fmt::format("failed to register {} shortcut '{}': ", id_of(kind), accelerator)));
    }
    std::lock_guard lock(all.mutex[index]);
    all.slot[index] = Registered { *parsed, *registered };
    return {};
}

ErrorOr<void> update_shortcut(shell::App& app, ShortcutKind kind, bool enabled, std::string const& accelerator)
{
    // An edition without shortcuts gets success but no event. Otherwise the event follows a
    // successful change, removal included, since TRY returns before it on failure.
    if (!slots(app).edition_has_shortcuts.load())
        return {};
    TRY(register_shortcut(app, kind, enabled, accelerator));
    app.emit("tavini-shortcut-changed", OrderedJson());
    return {};
}

} // namespace zephrin::widgets
