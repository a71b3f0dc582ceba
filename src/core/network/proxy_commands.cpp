/*
 * Reports, changes and resolves the proxy for the web interface. The three commands share the
 * stored choice, the process-wide proxy variables, the variables inherited at start and the
 * desktop's settings, the last two reached through ProxyCommandContext. A change is checked,
 * saved, applied to the variables and then reported back. Resolving first tries to answer without
 * the desktop; failing that it queries the desktop, and the answer updates the variables before it
 * reaches the caller.
 */
#include "core/network/proxy_commands.h"

#include "shell/app.h"
#include "shell/arguments.h"
#include "shell/command_set.h"

#include "base/async/task.h"
#include "base/text/ascii.h"
#include "base/text/url.h"
#include "core/network/proxy_text.h"
#include "core/network/system_proxy.h"

#include <fmt/format.h>
#include <mutex>
#include <variant>

namespace zephrin::network {

namespace {

    OrderedJson resolution(std::string_view mode, std::optional<std::string> const& proxy, std::string_view source,
        std::optional<std::string> const& detail)
    {
        return json::to_ordered_value(
            records::ProxyResolution { std::string(mode), proxy, std::string(source), detail });
    }

    // The mode "direct" is also given where a manual choice or the inherited variables have
    // settled the matter already; the source and detail tell these cases apart.
    OrderedJson direct_resolution(std::string_view source, std::optional<std::string> const& detail)
    {
        return resolution("direct", std::nullopt, source, detail);
    }

    // After a direct answer the host joins NO_PROXY, once.
    void add_host_to_no_proxy(std::string const& host)
    {
        auto current = read_proxy_variable(ProxyVariable::NoProxy).value_or("");
        size_t start = 0;
        // The bound is inclusive, so an empty list is looked at once, as one empty entry. For
        // "a.it,b.it" (9 characters) the entries start at 0 and 5, then start becomes 10 and the
        // loop ends.
        while (start <= current.size()) {
            auto end = current.find(',', start);
            if (end == std::string::npos)
                end = current.size();
            if (ascii::equals_ignoring_case(
                    trim_white_space(std::string_view(current).substr(start, end - start)), host))
                return;
            start = end + 1;
        }
        set_proxy_variable(ProxyVariable::NoProxy, current.empty() ? host : current + "," + host);
    }

} // namespace

ProxyEnvironmentSnapshot const& ProxyCommandContext::environment_snapshot() const
{
    return snapshot ? *snapshot : inherited_proxy_snapshot();
}

SystemProxySource& ProxyCommandContext::system_source() const { return source ? *source : system_proxy_source(); }

// Puts three views side by side: the choice passed in, the variables as they stand now, and the
// desktop's settings. When the desktop's settings cannot be read, both system fields stay absent
// and the rest is still reported.
OrderedJson build_proxy_settings_status(records::ProxyOverride const& choice, ProxyCommandContext const& context)
{
    auto settings = context.system_source().read_settings();
    std::optional<std::string> system_proxy, system_bypass;
    if (settings) {
        // A fixed server that is switched on wins over a configuration script's address.
        // parse_proxy_server gives the HTTP and HTTPS proxies as a pair; the status shows the
        // HTTPS one.
        if (settings->enabled)
            system_proxy = parse_proxy_server(settings->proxy_server).second;
        else if (!settings->auto_config_url.empty())
            system_proxy = settings->auto_config_url;
        if (!settings->proxy_override.empty())
            system_bypass = settings->proxy_override;
    }
    // An empty variable is reported as absent, so the interface need not tell "" from no proxy.
    // The exceptions go the other way: absent becomes "".
    auto present = [](std::optional<std::string> value) { return value && !value->empty() ? value : std::nullopt; };

    return json::to_ordered_value(records::ProxySettingsStatus {
        .mode = choice.mode,
        .url = choice.url,
        .no_proxy = choice.no_proxy,
        .effective_http = present(read_proxy_variable(ProxyVariable::Http)),
        .effective_https = present(read_proxy_variable(ProxyVariable::Https)),
        .effective_no_proxy = read_proxy_variable(ProxyVariable::NoProxy).value_or(""),
        .system_proxy = system_proxy,
        .system_bypass = system_bypass,
        .system_detection = true,
        .inherited_environment = context.environment_snapshot().holds_values(),
    });
}

ErrorOr<OrderedJson> get_proxy_settings(ProxyCommandContext const& context)
{
    return build_proxy_settings_status(load_proxy_override(context.identifier), context);
}

ErrorOr<OrderedJson> set_proxy_settings(ProxyCommandContext const& context, std::string const& mode,
    std::optional<std::string> const& url, std::optional<std::string> const& no_proxy)
{
    records::ProxyOverride choice;
    if (mode == "manual") {
        // A missing address is checked as an empty one, so both meet the same validation. What is
        // stored is the address the validation returns, not the text as typed.
        auto address = validate_manual_proxy(url.value_or(""));
        if (!address)
            return make_error(std::move(address.error()));
        // NO_PROXY cannot hold a NUL, and other control characters have no place in
        // a list of host names; white space separates entries and stays allowed.
        if (no_proxy && has_control_character_other_than_white_space(*no_proxy))
            return make_error("Elenco delle eccezioni del proxy non valido");
        choice = { "manual", *address, no_proxy.value_or("") };
    } else if (mode == "direct" || mode == "system") {
        // The address and exceptions sent along are dropped, and saving this choice replaces the
        // manual ones stored before.
        choice = { mode, "", "" };
    } else {
        return make_error("Modalità proxy sconosciuta: " + mode);
    }

    // One change at a time from the save to the status: otherwise two calls could leave
    // the stored choice of one beside the variables of the other.
    static std::mutex changing;
    // One mutex serves all contexts, since the variables belong to the process. Validation comes
    // before it, so refused input never waits here.
    std::lock_guard lock(changing);
    // Saving comes first: if it fails, the variables still match the choice that was in force.
    if (auto saved = save_proxy_override(context.identifier, choice); !saved)
        return make_error(std::move(saved.error()));
    // Starts from the inherited snapshot, not from the current variables, so going from "manual"
    // back to "system" brings back the values the process started with.
    auto effective = apply_proxy_environment(choice, context.environment_snapshot(), context.system_source());
    write_proxy_diagnostic(fmt::format("native_http proxy updated mode={} http={} no_proxy={}", choice.mode,
        redact_proxy_url(effective.http), effective.no_proxy));
    return build_proxy_settings_status(choice, context);
}

namespace {

    // The desktop's question for one address, once the stored choice, the inherited
    // variables and the desktop's settings have not answered already.
    struct SystemQuestion {
        std::string host;
        std::string url;
        // Either "registry" or "pac"; it becomes the source of the final answer.
        std::string label;
    };

    // The answer that needs no question to the desktop, or the question to ask.
    ErrorOr<std::variant<OrderedJson, SystemQuestion>> begin_resolution(
        ProxyCommandContext const& context, std::string const& url)
    {
        // "direct" ends here as well as "manual", both with the source "manual". This and the next
        // test come before the address is parsed, so a malformed address is reported only when the
        // desktop might be asked.
        if (load_proxy_override(context.identifier).mode != "system")
            return direct_resolution("manual", "Configurazione proxy impostata manualmente");
        if (context.environment_snapshot().holds_values())
            return direct_resolution("environment", "Configurazione proxy ereditata dall'ambiente");

        auto parsed = Url::parse(url);
        if (!parsed)
            return make_error(parsed.error().with_context("URL non valido: "));
        if (parsed->scheme() != "http" && parsed->scheme() != "https")
            return make_error("Sono supportati solo indirizzi http/https");

        auto settings = context.system_source().read_settings();
        if (!settings)
            return direct_resolution("none", std::nullopt);
        std::string label;
        // With a server switched on and a script address also present the label is "pac";
        // "registry" needs the server alone. With neither there is nothing to ask.
        if (settings->enabled)
            label = settings->auto_config_url.empty() ? "registry" : "pac";
        else if (!settings->auto_config_url.empty())
            label = "pac";
        else
            return direct_resolution("none", std::nullopt);
        // The desktop's resolver is handed the address as our parser serialises it: its
        // own parser is stricter about what surrounds an address.
        return SystemQuestion { parsed->host_text(), parsed->serialize(), std::move(label) };
    }

    // Turns the desktop's answer into the command's record and, on success, writes it to the
    // process's variables, so later requests that read them follow it.
    OrderedJson end_resolution(SystemQuestion const& question, ErrorOr<SystemAnswer> const& answer)
    {
        auto const& host = question.host;
        // A failed query is still a successful command: the interface gets the mode "unsupported"
        // with the reason as detail, and the variables stay untouched.
        if (!answer) {
            auto const& failure = answer.error().message;
            write_proxy_diagnostic(fmt::format("native_http proxy resolution failed host={} error={}", host, failure));
            return resolution("unsupported", std::nullopt, "none", failure);
        }
        if (std::holds_alternative<SystemAnswerDirect>(*answer)) {
            // The HTTP and HTTPS variables keep their values; just this host is exempted from
            // them.
            add_host_to_no_proxy(host);
            write_proxy_diagnostic(fmt::format("native_http proxy resolved host={} proxy=direct", host));
            return direct_resolution(question.label, host + " esclusa dal proxy");
        }
        auto const& proxy = std::get<SystemAnswerProxy>(*answer);
        // The answer concerns one address, but the variables are process-wide: both schemes use
        // this proxy until another answer or a settings change replaces it.
        set_proxy_variable(ProxyVariable::Http, proxy.address);
        set_proxy_variable(ProxyVariable::Https, proxy.address);
        write_proxy_diagnostic(
            fmt::format("native_http proxy resolved host={} proxy={}", host, redact_proxy_url(proxy.address)));
        return resolution("proxy", proxy.address, question.label, std::nullopt);
    }

} // namespace

void resolve_system_proxy(Runtime& runtime, ProxyCommandContext const& context, std::string const& url,
    Sequence reply_on, std::function<void(ErrorOr<OrderedJson>)> done)
{
    auto begun = begin_resolution(context, url);
    if (!begun || std::holds_alternative<OrderedJson>(*begun)) {
        ErrorOr<OrderedJson> result = begun ? ErrorOr<OrderedJson>(std::get<OrderedJson>(*begun))
                                            : ErrorOr<OrderedJson>(std::unexpected(std::move(begun.error())));
        // Posted even though the result is ready, so `done` does not run inside this call and the
        // caller sees one behaviour on both paths.
        return reply_on.post(
            [done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
    }
    auto question = std::get<SystemQuestion>(std::move(*begun));
    auto& source = context.system_source();
    // A separate copy is needed because `question` is moved into the callback within the same
    // call: passing question.url there could hand over an emptied string.
    auto url_asked = question.url;
    // The callback captures nothing of the context, which may be a temporary that is gone before
    // the answer comes; the query's name is therefore taken now.
    source.query(runtime, url_asked, context.resolution_limit, std::move(reply_on),
        [done = std::move(done), question = std::move(question), name = source.query_name()](
            SystemProxyAnswer answer) { done(end_resolution(question, read_system_answer(answer, name))); });
}

namespace {

    // Reads the stored choice and the desktop's settings on the blocking pool, then
    // answers from libproxy's completion: no thread waits while it thinks.
    Task<shell::CommandResult> resolve_system_proxy_command(shell::Arguments& arguments)
    {
        auto& runtime = arguments.app().runtime();
        co_return co_await completion_of<shell::CommandResult>([&](std::function<void(shell::CommandResult)> done) {
            // The context carries just the identifier, so the process's own snapshot and settings
            // source apply, with the default limit of five seconds.
            resolve_system_proxy(runtime, ProxyCommandContext { arguments.app().config().identifier },
                arguments.text("url"), runtime.make_sequence(), std::move(done));
        });
    }

} // namespace

void bind_proxy_commands(shell::CommandSet& dispatcher)
{
    MUST(dispatcher.bind("get_proxy_settings", [](shell::Arguments& arguments) -> shell::CommandResult {
        return get_proxy_settings(ProxyCommandContext { arguments.app().config().identifier });
    }));
    MUST(dispatcher.bind("set_proxy_settings", [](shell::Arguments& arguments) -> shell::CommandResult {
        // The keys are those the page sends: "noProxy" in camel case, unlike the C++ name. A
        // missing optional one is handled by the validation in set_proxy_settings.
        return set_proxy_settings(ProxyCommandContext { arguments.app().config().identifier }, arguments.text("mode"),
            arguments.optional_text("url"), arguments.optional_text("noProxy"));
    }));
    MUST(dispatcher.bind("resolve_system_proxy", resolve_system_proxy_command));
}

} // namespace zephrin::network
