#pragma once

#include "agent/runtime/runtime_settings.h"

#include <cstdlib>
#include <gtest/gtest.h>

namespace zephrin::agent::test {

// The rules judge with the settings of a fresh start: no assistant's name from the
// environment in their texts and the runtime settings at their defaults, before each test
// and after it, so that a test that changes them leaves the next one unchanged.
class RuleSettingsTest : public testing::Test {
protected:
    void SetUp() override
    {
        ::unsetenv("TAVO_ASSISTANT_NAME");
        agent_runtime_settings_set({});
    }
    void TearDown() override { agent_runtime_settings_set({}); }
};

} // namespace zephrin::agent::test
