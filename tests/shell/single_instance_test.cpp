#include "shell/single_instance.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <condition_variable>
#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace zephrin;
using namespace zephrin::shell;
using namespace std::chrono_literals;

namespace {

using TempFolder = test_support::TempDir;

struct Inbox {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<SecondStart> starts;

    void deliver(SecondStart start)
    {
        std::lock_guard lock(mutex);
        starts.push_back(std::move(start));
        arrived.notify_all();
    }
};

} // namespace

TEST(SingleInstance, a_second_start_hands_its_arguments_and_folder_to_the_first)
{
    TempFolder temp;
    auto socket = temp.path / "app.instance";
    auto [role, first] = MUST(SingleInstance::acquire(socket, {}));
    ASSERT_EQ(role, SingleInstance::Role::First);
    Inbox inbox;
    first->listen([&](SecondStart start) { inbox.deliver(std::move(start)); });

    auto [second_role, second]
        = MUST(SingleInstance::acquire(socket, { { "/bin/app", "veltrix-zephrin://x" }, "/work" }));
    EXPECT_EQ(second_role, SingleInstance::Role::Second);
    EXPECT_FALSE(second);
    std::unique_lock lock(inbox.mutex);
    ASSERT_TRUE(inbox.arrived.wait_for(lock, 10s, [&] { return !inbox.starts.empty(); }));
    EXPECT_EQ(inbox.starts[0].arguments, (std::vector<std::string> { "/bin/app", "veltrix-zephrin://x" }));
    EXPECT_EQ(inbox.starts[0].working_directory, "/work");
}

TEST(SingleInstance, a_socket_left_by_an_ended_copy_is_taken_over)
{
    TempFolder temp;
    auto socket = temp.path / "app.instance";
    // A bound socket file with nobody listening, as a crashed copy leaves it.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    auto [role, first] = MUST(SingleInstance::acquire(socket, {}));
    EXPECT_EQ(role, SingleInstance::Role::First);
    // And once the first ends, the next start is first again.
    first.reset();
    auto [again, next] = MUST(SingleInstance::acquire(socket, {}));
    EXPECT_EQ(again, SingleInstance::Role::First);
}

TEST(SingleInstance, a_socket_path_that_does_not_fit_is_an_error)
{
    auto result = SingleInstance::acquire(std::filesystem::path("/tmp") / std::string(200, 'x'), {});
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message.find("too long"), std::string::npos);
}

TEST(SingleInstance, without_a_runtime_folder_the_socket_lives_in_a_private_folder)
{
    TempFolder temp;
    // Scoped, so the tests after this one in the same process keep a temporary folder
    // that exists (this one is removed at the end).
    test_support::ScopedEnv runtime_dir("XDG_RUNTIME_DIR", std::nullopt);
    test_support::ScopedEnv tmpdir("TMPDIR", temp.path.string());
    auto path = SingleInstance::socket_path("com.example.app");
    ASSERT_TRUE(path) << path.error().message;
    struct stat status { };
    ASSERT_EQ(::lstat(path->parent_path().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    EXPECT_EQ(status.st_uid, ::geteuid());

    // A folder of that name that others can enter is refused.
    std::filesystem::remove_all(path->parent_path());
    ::mkdir(path->parent_path().c_str(), 0755);
    ::chmod(path->parent_path().c_str(), 0755);
    EXPECT_FALSE(SingleInstance::socket_path("com.example.app"));
}
