#pragma once

#include "base/error.h"
#include "base/json/json.h"

#include <expected>
#include <string>
#include <string_view>

namespace zephrin::records {

// Checks that a command argument reads as the named record; the error is the reader's
// text (no position: the argument is already parsed).
using RecordCheck = ErrorOr<void> (*)(Json const&);

// The check for "DotZone", "DotBounds", "VaultDelete", "ShareTarget", "WifiCredentials",
// "ChangeWifiRequest", "StaticIPConfig", "TunnelConfig" or "Channel"; nullptr for any
// other name.
RecordCheck record_check(std::string_view record_name);

} // namespace zephrin::records
