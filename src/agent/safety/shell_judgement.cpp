#include "agent/safety/shell_judgement.h"

#include "agent/safety/command_forms.h"
#include "agent/safety/command_patterns.h"
#include "agent/safety/data_loss.h"
#include "agent/safety/hard_blocks.h"
#include "agent/text/text.h"
#include "base/text/url.h"

#include <unordered_set>

namespace zephrin::agent {

namespace {

    std::vector<std::string> hosts_of_addresses(std::string_view command)
    {
        std::vector<std::string> hosts;
        std::unordered_set<std::string> seen;
        for (auto address : command_patterns::urls(command)) {
            auto url = Url::parse(address);
            if (!url || !url->host())
                continue;
            auto host = url->host_text();
            if (host.empty())
                continue;
            if (auto port = url->port())
                host += ":" + std::to_string(*port);
            if (seen.insert(host).second)
                hosts.push_back(std::move(host));
        }
        return hosts;
    }

} // namespace

ShellJudgement judge_shell_line(std::string_view command, std::string_view cwd)
{
    auto const trimmed = trim(command);
    // Blanks at the ends change nothing the reader sees; the credential patterns still
    // read the command as given.
    auto const reading = read_command_line(trimmed);
    ShellJudgement judgement;
    judgement.block = elevation_block(trimmed, reading, cwd);
    judgement.elevates = judgement.block.has_value();
    if (!judgement.block)
        judgement.block = credential_block(command, reading, cwd);

    // Each question is put to the text as written and to the commands it would run,
    // however they are started (behind env, inside bash -c, by absolute path, …).
    auto const forms = command_form_lines(reading.forms);
    auto either = [&](bool (*question)(std::string_view)) { return question(trimmed) || question(forms); };
    // A command the reader cannot read for certain is judged by the worst it could do.
    // Deletions the pattern leaves out but that destroy as much (recursion without -f,
    // shredding, syncs and archives that delete, moves out of the working folder) are
    // destructive too.
    judgement.destructive
        = either(command_patterns::is_destructive) || reading.unreadable || loses_data(reading.forms, cwd);
    judgement.publishes = either(command_patterns::is_publish);
    judgement.uploads = judgement.publishes || either(command_patterns::is_upload);
    judgement.reaches_network = either(command_patterns::is_network);
    judgement.network_hosts = hosts_of_addresses(trimmed);
    return judgement;
}

} // namespace zephrin::agent
