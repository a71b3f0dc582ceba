#pragma once

#include "records/signing.h"

#include <optional>
#include <string>
#include <vector>

// Finding the PKCS#11 modules of the machine and listing the tokens they see with the
// certificates on them. Blocks on the modules: runs on the blocking pool, under
// smart_card_lock() for the whole listing.
namespace zephrin::smart_card {

// Where the modules come from; the default reads the process's environment and the
// fixed paths. Tests give their own.
struct ModuleSources {
    // The value of VX_PKCS11_MODULE; nothing when unset.
    std::optional<std::string> environment_module;
    // Paths of the vendors' modules this platform knows; those that exist are tried.
    std::vector<std::string> known_paths;

    static ModuleSources from_process();
};

// The vendors' modules (bit4id, Athena, Thales IDPrime, SafeNet eToken, InfoCert,
// OpenSC) at their usual places on Linux.
std::vector<std::string> const& known_module_paths();

// The extra module (unless blank), the environment's, then the known paths that exist;
// a run of equal neighbours counts once.
std::vector<std::string> candidate_modules(std::optional<std::string> const& extra_module, ModuleSources const&);

// Every token every usable candidate sees, each physical token (serial and label) once,
// under the first module that reached it. Never fails: modules and slots that cannot
// be used are skipped, a module with a log line.
std::vector<records::Pkcs11Token> list_pkcs11_tokens(
    std::optional<std::string> const& extra_module, ModuleSources const& = ModuleSources::from_process());

} // namespace zephrin::smart_card
