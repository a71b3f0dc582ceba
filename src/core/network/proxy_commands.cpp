#include "core/network/proxy_commands.h"

#include "bridge/dispatcher.h"
#include "shell/app.h"

#include "base/ascii.h"
#include "base/url.h"
#include "core/network/proxy_text.h"
#include "core/network/system_proxy.h"

#include <fmt/format.h>
#include <mutex>

namespace zephrin::network {

namespace {

    OrderedJson optional_text(std::optional<std::string> const& value)
    {
        return value ? OrderedJson(*value) : OrderedJson(nullptr);
    }

    OrderedJson resolution(std::string_view mode, std::optional<std::string> const& proxy, std::string_view source,
        std::optional<std::string> const& detail)
    {
        OrderedJson record;
        record["mode"] = mode;
        record["proxy"] = optional_text(proxy);
        record["source"] = source;
        record["detail"] = optional_text(detail);
        return record;
    }

    OrderedJson direct_resolution(std::string_view source, std::optional<std::string> const& detail)
    {
        return resolution("direct", std::nullopt, source, detail);
    }

    // After a direct answer the host joins NO_PROXY, once.
    void add_host_to_no_proxy(std::string const& host)
    {
        auto current = read_proxy_variable(ProxyVariable::NoProxy).value_or("");
        size_t start = 0;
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

OrderedJson build_proxy_settings_status(ProxyOverride const& choice, ProxyCommandContext const& context)
{
    auto settings = context.system_source().read_settings();
    std::optional<std::string> system_proxy, system_bypass;
    if (settings) {
        if (settings->enabled)
            system_proxy = parse_proxy_server(settings->proxy_server).second;
        else if (!settings->auto_config_url.empty())
            system_proxy = settings->auto_config_url;
        if (!settings->proxy_override.empty())
            system_bypass = settings->proxy_override;
    }
    auto present = [](std::optional<std::string> value) { return value && !value->empty() ? value : std::nullopt; };

    OrderedJson status;
    status["mode"] = choice.mode;
    status["url"] = choice.url;
    status["noProxy"] = choice.noProxy;
    status["effectiveHttp"] = optional_text(present(read_proxy_variable(ProxyVariable::Http)));
    status["effectiveHttps"] = optional_text(present(read_proxy_variable(ProxyVariable::Https)));
    status["effectiveNoProxy"] = read_proxy_variable(ProxyVariable::NoProxy).value_or("");
    status["systemProxy"] = optional_text(system_proxy);
    status["systemBypass"] = optional_text(system_bypass);
    status["systemDetection"] = true;
    status["inheritedEnvironment"] = context.environment_snapshot().holds_values();
    return status;
}

ErrorOr<OrderedJson> get_proxy_settings(ProxyCommandContext const& context)
{
    return build_proxy_settings_status(load_proxy_override(context.identifier), context);
}

ErrorOr<OrderedJson> set_proxy_settings(ProxyCommandContext const& context, std::string const& mode,
    std::optional<std::string> const& url, std::optional<std::string> const& no_proxy)
{
    ProxyOverride choice;
    if (mode == "manual") {
        auto address = validate_manual_proxy(url.value_or(""));
        if (!address)
            return make_error(std::move(address.error()));
        // NO_PROXY cannot hold a NUL, and other control characters have no place in
        // a list of host names; white space separates entries and stays allowed.
        if (no_proxy && has_control_character_other_than_white_space(*no_proxy))
            return make_error("Elenco delle eccezioni del proxy non valido");
        choice = { "manual", *address, no_proxy.value_or("") };
    } else if (mode == "direct" || mode == "system") {
        choice = { mode, "", "" };
    } else {
        return make_error("Modalità proxy sconosciuta: " + mode);
    }

    // One change at a time from the save to the status: otherwise two calls could leave
    // the stored choice of one beside the variables of the other.
    static std::mutex changing;
    std::lock_guard lock(changing);
    if (auto saved = save_proxy_override(context.identifier, choice); !saved)
        return make_error(std::move(saved.error()));
    auto effective = apply_proxy_environment(choice, context.environment_snapshot(), context.system_source());
    write_proxy_diagnostic(fmt::format("native_http proxy updated mode={} http={} no_proxy={}", choice.mode,
        redact_proxy_url(effective.http), effective.no_proxy));
    return build_proxy_settings_status(choice, context);
}

ErrorOr<OrderedJson> resolve_system_proxy(ProxyCommandContext const& context, std::string const& url)
{
    if (load_proxy_override(context.identifier).mode != "system")
        return direct_resolution("manual", "Configurazione proxy impostata manualmente");
    if (context.environment_snapshot().holds_values())
        return direct_resolution("environment", "Configurazione proxy ereditata dall'ambiente");

    auto parsed = Url::parse(url);
    if (!parsed)
        return make_error(parsed.error().with_context("URL non valido: "));
    if (parsed->scheme() != "http" && parsed->scheme() != "https")
        return make_error("Sono supportati solo indirizzi http/https");
    auto host = parsed->host_text();

    auto& source = context.system_source();
    auto settings = source.read_settings();
    if (!settings)
        return direct_resolution("none", std::nullopt);
    std::string label;
    if (settings->enabled)
        label = settings->auto_config_url.empty() ? "registry" : "pac";
    else if (!settings->auto_config_url.empty())
        label = "pac";
    else
        return direct_resolution("none", std::nullopt);

    // The desktop's resolver is handed the address as our parser serialises it: its
    // own parser is stricter about what surrounds an address.
    auto answer = read_system_answer(source.query(parsed->serialize(), context.resolution_limit), source.query_name());
    if (std::holds_alternative<SystemAnswerDirect>(answer)) {
        add_host_to_no_proxy(host);
        write_proxy_diagnostic(fmt::format("native_http proxy resolved host={} proxy=direct", host));
        return direct_resolution(label, host + " esclusa dal proxy");
    }
    if (auto const* proxy = std::get_if<SystemAnswerProxy>(&answer)) {
        set_proxy_variable(ProxyVariable::Http, proxy->address);
        set_proxy_variable(ProxyVariable::Https, proxy->address);
        write_proxy_diagnostic(
            fmt::format("native_http proxy resolved host={} proxy={}", host, redact_proxy_url(proxy->address)));
        return resolution("proxy", proxy->address, label, std::nullopt);
    }
    auto const& failure = std::get<SystemAnswerFailure>(answer).text;
    write_proxy_diagnostic(fmt::format("native_http proxy resolution failed host={} error={}", host, failure));
    return resolution("unsupported", std::nullopt, "none", failure);
}

void bind_proxy_commands(bridge::Dispatcher& dispatcher)
{
    MUST(dispatcher.bind("get_proxy_settings", [](bridge::Arguments& arguments) -> bridge::CommandResult {
        return get_proxy_settings(ProxyCommandContext { arguments.app().config().identifier });
    }));
    // It writes and flushes a file and may wait for another change: the blocking pool.
    MUST(dispatcher.bind(
        "set_proxy_settings",
        [](bridge::Arguments& arguments) -> bridge::CommandResult {
            return set_proxy_settings(ProxyCommandContext { arguments.app().config().identifier },
                arguments.text("mode"), arguments.optional_text("url"), arguments.optional_text("noProxy"));
        },
        bridge::Dispatcher::Runs::Blocking));
    MUST(dispatcher.bind(
        "resolve_system_proxy",
        [](bridge::Arguments& arguments) -> bridge::CommandResult {
            return resolve_system_proxy(
                ProxyCommandContext { arguments.app().config().identifier }, arguments.text("url"));
        },
        bridge::Dispatcher::Runs::Blocking));
}

} // namespace zephrin::network
