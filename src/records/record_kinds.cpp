/*
 * Turns a record name into a function that tests whether a parsed JSON value reads as that record.
 * The template check() supplies one function per type, CHECKS pairs those with names, and
 * record_check() searches the table. A new kind needs a row here.
 */
#include "records/record_kinds.h"

#include "base/json/json_record.h"
#include "records/desktop.h"
#include "records/proxy.h"
#include "records/recording.h"
#include "records/tunnel.h"

#include <array>
#include <utility>

namespace zephrin::records {

namespace {

    // Performs a full read and drops the result, so the check follows the same rules as real
    // reading. TRY returns the reader's error at once.
    template<typename T> ErrorOr<void> check(Json const& value)
    {
        TRY(json::read_value<T>(value));
        return {};
    }

    // The size is written out: a tenth row without raising it does not compile, while too large a
    // size leaves entries with an empty name and a null function.
    constexpr std::array<std::pair<std::string_view, RecordCheck>, 9> CHECKS { {
        { "DotZone", &check<DotZone> },
        { "DotBounds", &check<DotBounds> },
        { "VaultDelete", &check<VaultDelete> },
        { "ShareTarget", &check<ShareTarget> },
        { "WifiCredentials", &check<WifiCredentials> },
        { "ChangeWifiRequest", &check<ChangeWifiRequest> },
        { "StaticIPConfig", &check<StaticIPConfig> },
        { "TunnelConfig", &check<TunnelConfig> },
        { "Channel", &check<ReleaseChannel> },
    } };

} // namespace

// The match is exact and case-sensitive: "dotzone" finds nothing.
RecordCheck record_check(std::string_view record_name)
{
    for (auto const& [name, function] : CHECKS) {
        if (name == record_name)
            return function;
    }
    // Callers must test for this before calling the result.
    return nullptr;
}

} // namespace zephrin::records
