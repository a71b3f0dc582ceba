// Runs secret redaction, the hard blocks and the permission impact over arbitrary text,
// as a model or a tool might write it. Nothing may crash, hang or trip a sanitizer;
// redaction must leave a text without a mark untouched, keep valid UTF-8 valid and stay
// within a bounded size; the impact must hold its own invariants.

#include "agent/safety/hard_blocks.h"
#include "agent/safety/permission_impact.h"
#include "agent/safety/secret_redaction.h"
#include "base/text/unicode.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string_view>

using namespace zephrin;
using namespace zephrin::agent;

namespace {

[[noreturn]] void fault(char const* what, std::string_view input)
{
    std::fprintf(stderr, "agent_safety_fuzz: %s for input of %zu bytes\n", what, input.size());
    std::abort();
}

void check_redaction(std::string_view input)
{
    auto output = redact_secrets(input);
    if (output.find(REDACTION_MARK) == std::string::npos && output != input)
        fault("a text changed without a mark", input);
    // The shortest match, a user and password after -u ("-u:x"), is 4 bytes and grows by
    // the mark less one byte; every other match grows less for its length.
    if (output.size() > input.size() * 6 + REDACTION_MARK.size())
        fault("redaction grew the text beyond its bound", input);
    if (unicode::is_valid_utf8(input) && !unicode::is_valid_utf8(output))
        fault("redaction cut a character", input);
}

void check_impact(std::string_view tool, Json const& arguments, std::string_view input)
{
    auto impact = permission_impact(tool, arguments, "/work/proj");
    if (impact.risk == records::RiskLevel::Low)
        fault("an impact of low risk", input);
    if (impact.can_grant_permanent && !impact.can_grant_session)
        fault("a permanent grant without a session grant", input);
    if (std::set<std::string>(impact.network_hosts.begin(), impact.network_hosts.end()).size()
        != impact.network_hosts.size())
        fault("a host listed twice", input);
    auto key = session_grant_key(tool, arguments, "/work/proj", impact);
    if (key.has_value() != impact.can_grant_session)
        fault("a session key that disagrees with the impact", input);
    (void)consent_request_impact(std::move(impact));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    std::string_view input(reinterpret_cast<char const*>(data), size);
    check_redaction(input);

    auto block = bash_hard_block(input);
    if (block && block->empty())
        fault("an empty block text", input);

    // Json strings hold valid UTF-8 only; the model's text reaches the agent decoded.
    auto command = unicode::decode_utf8_lossy(input);
    Json const bash_arguments { { "command", command } };
    check_impact("bash", bash_arguments, input);
    auto impact = permission_impact("bash", bash_arguments, "/");
    if (elevation_block(command) && (!impact.requires_elevation || impact.can_grant_session))
        fault("an elevated command that may be granted", input);
    check_impact("write_file", Json { { "path", command } }, input);
    check_impact("ssh_run", Json { { "server", command }, { "command", command } }, input);

    auto arguments = nlohmann::json::parse(input, nullptr, false);
    if (!arguments.is_discarded()) {
        for (auto tool : { "bash", "edit_file", "ssh_run", "box_assistant:x", "grep" })
            check_impact(tool, arguments, input);
    }
    return 0;
}
