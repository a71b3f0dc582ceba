#pragma once

#include "base/error.h"
#include "records/proxy.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The user's stored choice of how the program reaches the network, and the text rules
// the proxy code shares: how a typed proxy address is normalised and checked, how a
// bypass list is normalised, and how an address is shown in log lines. Nothing here
// keeps state; every load reads the file again.
namespace zephrin::network {

// "proxy.json" holds a records::ProxyOverride (mode, url, noProxy). A stored mode other
// than "direct" or "manual" is carried along unchanged and acts as "system".

// "<configuration folder of the application>/proxy.json"; nothing without a folder.
std::optional<std::filesystem::path> proxy_config_path(std::string_view identifier);

// Never fails: a missing folder, a missing, unreadable or invalid file all give the
// default choice, silently.
records::ProxyOverride load_proxy_override(std::string_view identifier);

// The file is written whole to a temporary file and renamed over the old one, with
// mode 0600 since the address may carry credentials; a missing folder is created
// with mode 0700. Fails with the Italian sentence of the failing step, the kind and OS
// error of the failing call kept.
[[nodiscard]] ErrorOr<void> save_proxy_override(std::string_view identifier, records::ProxyOverride const&);

// The exact bytes of "proxy.json" for a choice.
std::string serialize_proxy_override(records::ProxyOverride const&);
// The choice held by the bytes of a "proxy.json", or nothing when they are not valid.
std::optional<records::ProxyOverride> parse_proxy_override(std::string_view contents);

// A usable proxy address: trimmed, "http://" in front when it has no "://", trailing
// "/" removed; nothing when empty or ending in ":".
std::optional<std::string> normalize_proxy_url(std::string_view address);

// The check before a manual proxy is stored; the normalised address, or the first
// failing rule's text (InvalidInput).
ErrorOr<std::string> validate_manual_proxy(std::string_view address);

// The bypass list in the form of NO_PROXY: entries separated by "," without blanks,
// each once, the three local names always present. Never empty.
std::string normalize_no_proxy(std::string_view list);

// "192.168.*" gives "192.168.0.0/16"; nothing when the entry is not such a wildcard.
std::optional<std::string> wildcard_to_cidr(std::string_view entry);

// The address for log lines: credentials replaced by "***", "none" for no address.
std::string redact_proxy_url(std::optional<std::string_view> address);

} // namespace zephrin::network
