#pragma once

#include "agent/safety/shell_judgement.h"
#include "base/json/json.h"
#include "records/agent_event.h"

#include <optional>
#include <string>
#include <string_view>

// What a tool call would do, for the consent question and for the grants that may
// answer it without asking. Thread-safe; a bash call judged here makes the judgement's
// file-system calls. Nothing here fails: arguments of the wrong type count as missing
// and an address that does not parse is skipped.
namespace zephrin::agent {

// The kind, risk, targets, network hosts and flags of a call of `tool` with `arguments`
// (a JSON object) in the working folder `cwd`, a bash call's as `judgement` has its
// command (judged here when it is not given):
// - bash: a command, medium risk, high when it reaches the network, critical when it
//   deletes recursively, asks for elevation, publishes or uploads; the hosts of its http
//   and https addresses; grants only below critical;
// - edit_file, write_file: the resolved path, medium, every grant;
// - ssh_run: the server, remote and critical, no grants;
// - box_assistant and its "box_assistant:<action>" requests: cloud and critical;
// - any other tool: high, a session grant but no permanent one.
records::PermissionImpact permission_impact(
    std::string_view tool, Json const& arguments, std::string_view cwd, ShellJudgement const* judgement = nullptr);

// The text under which an approval is remembered for the rest of the session: the tool,
// the working folder and a detail (the trimmed command, the target path, or the
// arguments as compact JSON with sorted keys) joined by NUL characters. None when the
// impact allows no session grant.
std::optional<std::string> session_grant_key(
    std::string_view tool, Json const& arguments, std::string_view cwd, records::PermissionImpact const& impact);

// The impact as a consent request shows it: the command with its secrets redacted, as
// the key-argument summary beside it is, and the command and the targets as
// consent_display_text shows them. The decision itself keeps the impact as computed.
records::PermissionImpact consent_request_impact(records::PermissionImpact impact);

} // namespace zephrin::agent
