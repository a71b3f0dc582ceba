/*
 * Turns a tool call into the record that a consent question is built from, and into the key an
 * approval is remembered by. permission_impact picks a builder by tool name, and each builder
 * fills a fresh record; the bash one alone draws on a shell judgement. session_grant_key then
 * needs that record beside the same tool, arguments and folder, because it reads the grant flag
 * and the file target from it. consent_request_impact reworks its own copy, for showing. No state
 * is kept between calls.
 */
#include "agent/safety/permission_impact.h"

#include "agent/paths/agent_paths.h"
#include "agent/safety/consent_text.h"
#include "agent/safety/secret_redaction.h"
#include "agent/safety/shell_judgement.h"
#include "agent/text/text.h"
#include "base/json/json_text.h"

namespace zephrin::agent {

namespace {

    using records::ImpactCategory;
    using records::PermissionImpact;
    using records::RiskLevel;

    constexpr std::string_view CLOUD_TOOL = "box_assistant";
    constexpr std::string_view CLOUD_REQUEST_PREFIX = "box_assistant:";

    // Null stands both for a missing member and for arguments that are not an object, so callers
    // need one test. The pointer looks into `arguments` and lives no longer than it.
    Json const* member(Json const& arguments, char const* name)
    {
        if (!arguments.is_object())
            return nullptr;
        auto found = arguments.find(name);
        return found == arguments.end() ? nullptr : &*found;
    }

    std::optional<std::string> string_member(Json const& arguments, char const* name)
    {
        auto const* value = member(arguments, name);
        if (!value || !value->is_string())
            return std::nullopt;
        return value->get<std::string>();
    }

    // The trimmed text serves both the impact's command and the session key, so " ls " and "ls" in
    // one folder share an approval.
    std::string bash_command(Json const& arguments)
    {
        return std::string(trim(js_value_to_text(member(arguments, "command"))));
    }

    // The colon is part of the prefix: "box_assistant:list" is a cloud call, while
    // "box_assistant2" passes neither test and is judged as any other tool.
    bool is_cloud_tool(std::string_view tool) { return tool == CLOUD_TOOL || tool.starts_with(CLOUD_REQUEST_PREFIX); }

    PermissionImpact bash_impact(Json const& arguments, std::string cwd, ShellJudgement const* given)
    {
        auto command = bash_command(arguments);
        std::optional<ShellJudgement> judged;
        // Judging needs the working folder, so this has to run before `cwd` is moved into the
        // impact. A judgement from the caller saves the file-system calls made here.
        if (!given)
            judged = judge_shell_line(js_value_to_text(member(arguments, "command")), cwd);
        // `judged` is filled exactly when `given` is null, so the side chosen here always exists.
        // It is declared outside the if so that this reference stays valid.
        ShellJudgement const& judgement = given ? *given : *judged;
        // No grant covers what the reader cannot follow or what destroys as much as a
        // forced recursive deletion (the judgement's destructive).
        bool const destructive = judgement.destructive;
        bool const publish = judgement.publishes;
        bool const upload = judgement.uploads;
        bool const elevation = judgement.elevates;
        bool const network = judgement.reaches_network;

        // The critical causes are tested before the network: a command that both uploads and
        // reaches the network ends critical, not high. Both grant flags below follow from the
        // final value.
        RiskLevel risk = RiskLevel::Medium;
        if (elevation || destructive || upload)
            risk = RiskLevel::Critical;
        else if (network)
            risk = RiskLevel::High;

        PermissionImpact impact;
        impact.category = ImpactCategory::Command;
        impact.risk = risk;
        impact.cwd = std::move(cwd);
        impact.network_hosts = judgement.network_hosts;
        impact.command = std::move(command);
        impact.changes_files = true;
        impact.uses_network = network || publish;
        impact.data_leaves_device = upload;
        impact.reversible = !destructive;
        impact.destructive = destructive;
        impact.requires_elevation = elevation;
        impact.can_grant_session = risk != RiskLevel::Critical;
        impact.can_grant_permanent = impact.can_grant_session;
        return impact;
    }

    PermissionImpact file_change_impact(Json const& arguments, std::string cwd)
    {
        PermissionImpact impact;
        impact.category = ImpactCategory::Files;
        impact.risk = RiskLevel::Medium;
        // The path as the model wrote it is resolved; blanks only mean no path at all.
        if (auto path = string_member(arguments, "path"); path && !trim(*path).empty())
            impact.targets.push_back(path->starts_with('/') ? path_resolve_dir(*path) : path_resolve(cwd, *path));
        impact.cwd = std::move(cwd);
        impact.changes_files = true;
        impact.reversible = true;
        impact.can_grant_session = true;
        impact.can_grant_permanent = true;
        return impact;
    }

    PermissionImpact remote_impact(Json const& arguments, std::string cwd)
    {
        PermissionImpact impact;
        impact.category = ImpactCategory::Remote;
        impact.risk = RiskLevel::Critical;
        impact.cwd = std::move(cwd);
        auto server = string_member(arguments, "server");
        if (!server)
            server = string_member(arguments, "server_id");
        if (server) {
            // Copied here and moved into the hosts on the next line; in the other order the target
            // would be a moved-from string.
            impact.targets.push_back(*server);
            impact.network_hosts.push_back(std::move(*server));
        }
        impact.command = js_value_to_text(member(arguments, "command"));
        impact.changes_files = true;
        impact.uses_network = true;
        impact.data_leaves_device = true;
        impact.destructive = true;
        return impact;
    }

    PermissionImpact cloud_impact(std::string cwd)
    {
        PermissionImpact impact;
        impact.category = ImpactCategory::Cloud;
        impact.risk = RiskLevel::Critical;
        impact.cwd = std::move(cwd);
        impact.uses_network = true;
        impact.data_leaves_device = true;
        impact.destructive = true;
        return impact;
    }

    PermissionImpact other_impact(std::string cwd)
    {
        PermissionImpact impact;
        impact.category = ImpactCategory::Other;
        impact.risk = RiskLevel::High;
        impact.cwd = std::move(cwd);
        impact.can_grant_session = true;
        return impact;
    }

    // The separators keep the parts apart: without them, folder "/a" with detail "bc" and folder
    // "/ab" with detail "c" would give the same key.
    std::string join_key(std::string_view tool, std::string_view cwd, std::string_view detail)
    {
        std::string key;
        key.reserve(tool.size() + cwd.size() + detail.size() + 2);
        key.append(tool).push_back('\0');
        key.append(cwd).push_back('\0');
        key.append(detail);
        return key;
    }

} // namespace

records::PermissionImpact permission_impact(
    std::string_view tool, Json const& arguments, std::string_view cwd, ShellJudgement const* judgement)
{
    // Names are compared whole and with their letter case, so "Bash" falls through to the last
    // line and is judged high like an unknown tool.
    if (tool == "bash")
        return bash_impact(arguments, std::string(cwd), judgement);
    if (tool == "edit_file" || tool == "write_file")
        return file_change_impact(arguments, std::string(cwd));
    if (tool == "ssh_run")
        return remote_impact(arguments, std::string(cwd));
    if (is_cloud_tool(tool))
        return cloud_impact(std::string(cwd));
    return other_impact(std::string(cwd));
}

std::optional<std::string> session_grant_key(
    std::string_view tool, Json const& arguments, std::string_view cwd, records::PermissionImpact const& impact)
{
    if (!impact.can_grant_session)
        return std::nullopt;
    if (tool == "bash")
        return join_key("bash", cwd, bash_command(arguments));
    if (tool == "edit_file" || tool == "write_file") {
        // A missing or blank path left no target, so the key then falls back to the argument's own
        // text. The tool stays in the key: an approval for edit_file does not cover write_file.
        if (!impact.targets.empty())
            return join_key(tool, cwd, impact.targets.front());
        return join_key(tool, cwd, js_value_to_text(member(arguments, "path")));
    }
    // Json keeps object members in key order, so the model's member order does not
    // split one approval into several.
    return join_key(tool, cwd, json::to_text(arguments));
}

records::PermissionImpact consent_request_impact(records::PermissionImpact impact)
{
    // Redaction runs first, on the command as written, and its result is what gets shaped for
    // display. An impact without a command, such as a file change, skips this step.
    if (impact.command)
        impact.command = consent_display_text(redact_secrets(*impact.command));
    for (auto& target : impact.targets)
        target = consent_display_text(target);
    return impact;
}

} // namespace zephrin::agent
