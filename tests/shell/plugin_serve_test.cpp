#include "shell/arguments.h"
#include "shell/plugin.h"
#include "shell/serve.h"
#include "support/test_app.h"

#include <gtest/gtest.h>
#include <new>
#include <stdexcept>

namespace zephrin::shell {

namespace {

    using test_support::TestApp;

    // Lets every page call every plug-in command.
    class GrantEverything final : public AccessControl {
    public:
        CheckResult check_plugin_call(std::string_view, Caller const&) const override { return nullptr; }
    };

    // A plug-in whose commands run on the blocking pool: "fail" throws a standard
    // exception, "fail_oddly" throws something else, "exhaust" fails an allocation,
    // "answer" answers 42, "echo" answers its argument "x".
    constexpr Param ECHO[] = { params::any_json("x") };
    constexpr CommandSpec BLOCKING_COMMANDS[] = {
        { "answer", {}, Mode::Blocking, Owner::AppShell },
        { "echo", ECHO, Mode::Blocking, Owner::AppShell },
        { "fail", {}, Mode::Blocking, Owner::AppShell },
        { "fail_oddly", {}, Mode::Blocking, Owner::AppShell },
        { "exhaust", ECHO, Mode::Blocking, Owner::AppShell },
    };

    class BlockingPlugin final : public Plugin {
    public:
        BlockingPlugin()
            : m_commands(BLOCKING_COMMANDS)
        {
            MUST(m_commands.bind(
                "fail", [](Arguments&) -> CommandResult { throw std::runtime_error("the disk went away"); }));
            MUST(m_commands.bind("fail_oddly", [](Arguments&) -> CommandResult { throw 7; }));
            MUST(m_commands.bind("exhaust", [](Arguments& arguments) -> CommandResult {
                (void)arguments.json("x");
                throw std::bad_alloc();
            }));
            MUST(m_commands.bind("answer", [](Arguments&) -> CommandResult { return OrderedJson(42); }));
            MUST(m_commands.bind(
                "echo", [](Arguments& arguments) -> CommandResult { return OrderedJson(arguments.json("x")); }));
        }
        std::string_view name() const override { return "blocking"; }
        CommandSet const& commands() const override { return m_commands; }

    private:
        CommandSet m_commands;
    };

    TestApp blocking_app()
    {
        Builder builder;
        builder.plugin(std::make_unique<BlockingPlugin>());
        // One blocking thread, so the call after a throw runs on the thread that threw.
        builder.runtime_options({ .workers = 2, .blocking_threads = 1, .network_threads = 1 });
        return TestApp(std::move(builder), { .access = std::make_shared<GrantEverything>() });
    }

} // namespace

TEST(PluginServe, a_body_that_throws_on_the_blocking_pool_rejects_its_call_with_the_exceptions_text)
{
    TestApp app = blocking_app();
    auto failed = app.invoke("plugin:blocking|fail");
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.value, "the disk went away");

    // The pool's thread and the application outlive the throw.
    auto answered = app.invoke("plugin:blocking|answer");
    EXPECT_TRUE(answered.ok);
    EXPECT_EQ(answered.value, 42);
}

TEST(PluginServe, a_thrown_value_that_is_no_exception_rejects_with_the_commands_name)
{
    TestApp app = blocking_app();
    auto failed = app.invoke("plugin:blocking|fail_oddly");
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.value, "plugin:blocking|fail_oddly failed");
    EXPECT_TRUE(app.invoke("plugin:blocking|answer").ok);
}

// Arguments that came as the text of a message reach a plug-in as a value.
TEST(PluginServe, a_body_that_runs_out_of_memory_rejects_its_call_with_the_size_of_its_request)
{
    TestApp app = blocking_app();
    std::string message = R"({"args":{"x":"a long text"}})";
    auto failed = app.invoke("plugin:blocking|exhaust", ArgumentsText { message, 8, message.size() - 9 });
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.value, "not enough memory for this request (19 bytes)");
    EXPECT_TRUE(app.invoke("plugin:blocking|answer").ok);
}

TEST(PluginServe, a_plugin_reads_arguments_that_came_as_text_as_a_value)
{
    TestApp app = blocking_app();
    std::string message = R"({"args":{"x":[1,{"y":"z"}],"w":0}})";
    auto echoed = app.invoke("plugin:blocking|echo", ArgumentsText { message, 8, message.size() - 9 });
    EXPECT_TRUE(echoed.ok);
    EXPECT_EQ(echoed.value, Json::parse(R"([1,{"y":"z"}])"));
}

} // namespace zephrin::shell
