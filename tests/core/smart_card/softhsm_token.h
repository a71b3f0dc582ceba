#pragma once

#include "base/process/process.h"
#include "support/child_run.h"
#include "support/file_text.h"
#include "support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <unistd.h>

// A SoftHSM2 token made by card_fixture.py in a temporary folder: an RSA-2048 and a P-256
// key with certificates from a test CA, and a server certificate for localhost. The
// process's SOFTHSM2_CONF points at it while it lives. Tests skip when a tool is missing.
namespace zephrin::testing {

struct SoftHsmToken {
    test_support::TempDir temp { "softhsm" };
    // The token's folder, once the tools it needs are there.
    std::filesystem::path folder;
    std::string module;
    std::string pin;
    std::string rsa_id;
    std::string ec_id;
    std::string label;
    std::string serial;
    std::string missing;

    SoftHsmToken()
    {
        for (char const* tool : { "/usr/bin/softhsm2-util", "/usr/bin/pkcs11-tool", "/usr/bin/openssl",
                 "/usr/lib/softhsm/libsofthsm2.so" }) {
            if (!std::filesystem::exists(tool)) {
                missing = tool;
                return;
            }
        }
        folder = temp.path;
        process::RunOptions options;
        options.spawn.program = "/usr/bin/python3";
        options.spawn.arguments = { ZEPHRIN_SOURCE_DIR "/tests/core/smart_card/card_fixture.py", folder.string() };
        options.timeout = std::chrono::seconds(60);
        auto made = test_support::run_child(std::move(options));
        if (!made || !made->status.success()) {
            missing = "a token (card_fixture.py failed: " + (made ? made->stderr_text : made.error().message) + ")";
            return;
        }
        ::setenv("SOFTHSM2_CONF", (folder / "softhsm2.conf").c_str(), 1);
        auto token = nlohmann::json::parse(test_support::read_file_text(folder / "token.json"));
        module = token["module"];
        pin = token["pin"];
        rsa_id = token["rsa_id"];
        ec_id = token["ec_id"];
        label = token["label"];
        serial = token["serial"];
    }
    std::filesystem::path file(char const* name) const { return folder / name; }
};

} // namespace zephrin::testing
