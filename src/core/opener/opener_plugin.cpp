/*
 * Answers two page commands by passing a URL or a folder to the desktop, and supplies the script
 * that feeds the first of them. A click on an external link goes from the script to open_url(),
 * which checks the URL against the caller's scopes and then picks open_with() or the default
 * handler. reveal_item_in_dir() turns each path into a folder and uses that same default handler.
 * The command functions keep no state between calls.
 */
#include "core/opener/opener_plugin.h"

#include "core/webview_handlers/webview_handlers.h"
#include "shell/acl_scope.h"
#include "shell/app.h"
#include "shell/arguments.h"
#include "shell/desktop_services.h"

#include <filesystem>
#include <fmt/format.h>

namespace zephrin::opener {

namespace fs = std::filesystem;
using shell::CommandResult;

namespace {

    std::unexpected<Error> failure(std::string text) { return make_error(std::move(text)); }

    // Opens with an application the desktop has registered for this kind of URL instead
    // of the default handler. The grant gives the opener URLs, not programs: `with` only
    // chooses among the desktop's own applications for the URL (a desktop entry id), and
    // the desktop launches it; no program is ever run from the text of `with`.
    ErrorOr<void> open_with(shell::App& app, std::string const& with, std::string const& url)
    {
        auto* launcher = shell::application_launcher(app);
        if (!launcher)
            return failure(
                fmt::format("Not allowed to open url {} with {}: this desktop launches no applications", url, with));
        auto choice = shell::choose_application(*launcher, url, with);
        if (!choice)
            return make_error(
                std::move(choice.error()).with_context(fmt::format("Not allowed to open url {} with {}: ", url, with)));
        if (auto launched = launcher->launch(choice->type, choice->id, url); !launched)
            return make_error(launched.error().with_context(fmt::format("Failed to open url {}: ", url)));
        return {};
    }

    CommandResult open_url(shell::Arguments& arguments)
    {
        std::string const& text = arguments.text("url");
        // The scope check comes before the choice of application, so naming one in `with` does not
        // widen which URLs may be opened.
        if (auto allowed = shell::check_opener_url(arguments.scopes(), text); !allowed)
            return make_error(std::move(allowed.error()));
        // A `with` that is no text is treated as absent, as the page's client may send null.
        if (Json const& with = arguments.json("with");
            with.is_string() && !with.get_ref<std::string const&>().empty()) {
            // TRY returns the error of open_with() at once: a refused application does not fall
            // back to the default handler.
            TRY(open_with(arguments.app(), with.get<std::string>(), text));
            return Json(nullptr);
        }
        auto opened = webview_handlers::open_external_url(arguments.app(), text);
        if (!opened)
            return make_error(opened.error().with_context(fmt::format("Failed to open url {}: ", text)));
        return Json(nullptr);
    }

    CommandResult reveal_item_in_dir(shell::Arguments& arguments)
    {
        std::vector<std::string> paths;
        if (Json const& path = arguments.json("path"); path.is_string())
            paths.push_back(path.get<std::string>());
        // Both members count: `path` "/a" with `paths` ["/b", 3] gives "/a" and "/b", and the
        // number is skipped.
        if (Json const& listed = arguments.json("paths"); listed.is_array()) {
            for (auto const& path : listed) {
                if (path.is_string())
                    paths.push_back(path.get<std::string>());
            }
        }
        if (paths.empty())
            return std::unexpected(arguments.invalid("path", "expected a path"));
        // Paths are checked and opened one at a time, so when the second is missing the first
        // one's folder has already been opened.
        for (auto const& text : paths) {
            fs::path path(text);
            std::error_code error;
            // A relative path gets the same refusal as a missing item. The error_code overload
            // does not throw; it returns false when the check itself fails, which counts as
            // missing too.
            if (!path.is_absolute() || !fs::exists(path, error))
                return failure(fmt::format("Failed to reveal {}: the item does not exist", text));
            // A folder is opened itself, a file through its parent; normalising then turns the
            // parent of "/tmp/x/../a.txt" into "/tmp/".
            fs::path folder = fs::is_directory(path, error) ? path : path.parent_path();
            if (auto opened = webview_handlers::open_external_url(arguments.app(), folder.lexically_normal().string());
                !opened)
                return make_error(opened.error().with_context(fmt::format("Failed to reveal {}: ", text)));
        }
        return Json(nullptr);
    }

    using namespace shell::params;

    // Whatever is no text is read past: a page's client may send null for an absent value.
    constexpr shell::Param OPEN_URL[] = { text("url"), optional_any_json("with") };
    constexpr shell::Param REVEAL_ITEM_IN_DIR[] = { optional_any_json("path"), optional_any_json("paths") };
    constexpr shell::CommandSpec OPENER_COMMANDS[] = {
        { "open_url", OPEN_URL, shell::Mode::Sync, shell::Owner::AppShell },
        { "reveal_item_in_dir", REVEAL_ITEM_IN_DIR, shell::Mode::Sync, shell::Owner::AppShell },
    };

} // namespace

OpenerPlugin::OpenerPlugin()
    : m_commands(OPENER_COMMANDS)
{
    MUST(m_commands.bind("open_url", open_url));
    MUST(m_commands.bind("reveal_item_in_dir", reveal_item_in_dir));
}

std::vector<std::string> OpenerPlugin::initialization_scripts() const
{
    // The property on window makes a second injection into the same page return at once. The
    // listener sits in the capture phase, so it runs before handlers on the link itself. It takes
    // over only primary-button clicks on http, https, mailto or tel links that lead to another
    // origin or a new tab; mailto and tel have the origin "null" and so count as external.
    // Navigation is prevented before the command is sent, and a rejection is swallowed, so a
    // refused URL leaves the page where it is.
    return { R"JS((function () {
  if (window.__zephrin_opener_links) { return; }
  Object.defineProperty(window, '__zephrin_opener_links', { value: true });
  document.addEventListener('click', function (event) {
    if (event.defaultPrevented || event.button !== 0 || !window.zephrin) { return; }
    const link = event.target && event.target.closest ? event.target.closest('a[href]') : null;
    if (!link) { return; }
    let url;
    try { url = new URL(link.href, window.location.href); } catch (e) { return; }
    const external = url.origin !== window.location.origin || link.target === '_blank';
    if (!external || !/^(https?|mailto|tel):$/.test(url.protocol)) { return; }
    event.preventDefault();
    window.zephrin.invoke('plugin:opener|open_url', { url: url.href }).catch(function () {});
  }, true);
})();)JS" };
}

} // namespace zephrin::opener
