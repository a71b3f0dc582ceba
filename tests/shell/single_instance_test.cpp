#include "shell/single_instance.h"

#include "base/async/runtime.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <condition_variable>
#include <cstring>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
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
    // The hand-overs a test answers itself; empty when every start is taken at once.
    std::vector<HandOver> held;
    bool hold = false;

    void deliver(SecondStart start, HandOver hand_over)
    {
        std::lock_guard lock(mutex);
        starts.push_back(std::move(start));
        if (hold)
            held.push_back(std::move(hand_over));
        else
            hand_over.accept();
        arrived.notify_all();
    }

    bool wait_for(size_t count)
    {
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, 10s, [&] { return starts.size() >= count; });
    }
};

// The copy that holds the socket, serving starts into `inbox` on `runtime`.
std::unique_ptr<SingleInstance> first_copy(std::filesystem::path const& socket, Runtime& runtime, Inbox& inbox)
{
    auto acquired = SingleInstance::acquire(socket, {});
    EXPECT_TRUE(acquired) << acquired.error().message;
    if (!acquired)
        return nullptr;
    EXPECT_EQ(acquired->first, SingleInstance::Role::First);
    acquired->second->listen(runtime,
        [&inbox](SecondStart start, HandOver hand_over) { inbox.deliver(std::move(start), std::move(hand_over)); });
    return std::move(acquired->second);
}

ErrorOr<SingleInstance::Role> start_again(std::filesystem::path const& socket)
{
    auto acquired = TRY(SingleInstance::acquire(socket, { { "/bin/app", "again" }, "/" }));
    return acquired.first;
}

// A connection to the socket that never says anything.
int idle_connection(std::filesystem::path const& socket)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket.c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    return fd;
}

} // namespace

TEST(SingleInstance, a_second_start_hands_its_arguments_and_folder_to_the_first)
{
    TempFolder temp;
    Runtime runtime;
    Inbox inbox;
    auto socket = temp.path / "app.instance";
    auto first = first_copy(socket, runtime, inbox);
    ASSERT_TRUE(first);

    auto [second_role, second]
        = MUST(SingleInstance::acquire(socket, { { "/bin/app", "veltrix-zephrin://x" }, "/work" }));
    EXPECT_EQ(second_role, SingleInstance::Role::Second);
    EXPECT_FALSE(second);
    ASSERT_TRUE(inbox.wait_for(1));
    EXPECT_EQ(inbox.starts[0].arguments, (std::vector<std::string> { "/bin/app", "veltrix-zephrin://x" }));
    EXPECT_EQ(inbox.starts[0].working_directory, "/work");
}

TEST(SingleInstance, idle_connections_do_not_hold_up_a_hand_over)
{
    TempFolder temp;
    Runtime runtime;
    Inbox inbox;
    auto socket = temp.path / "app.instance";
    auto first = first_copy(socket, runtime, inbox);
    ASSERT_TRUE(first);
    std::vector<int> idle;
    for (int i = 0; i < 3; ++i)
        idle.push_back(idle_connection(socket));
    // One more that sends half a start and stops.
    idle.push_back(idle_connection(socket));
    ASSERT_EQ(::send(idle.back(), "{\"args\":[", 9, MSG_NOSIGNAL), 9);

    auto role = start_again(socket);
    ASSERT_TRUE(role) << role.error().message;
    EXPECT_EQ(*role, SingleInstance::Role::Second);
    ASSERT_TRUE(inbox.wait_for(1));
    for (int fd : idle)
        ::close(fd);
}

TEST(SingleInstance, a_copy_that_is_ending_refuses_the_start_which_then_runs_itself)
{
    enum class Ending {
        BeforeTheStart, // the exit came first
        WithTheStartInHand, // the start arrived, the exit was handled before it
        BeforeListening, // the start waits among the queued connections
    };
    struct Case {
        char const* name;
        Ending ending;
    };
    Case const cases[] = {
        { "ended before the start", Ending::BeforeTheStart },
        { "ended with the start in hand", Ending::WithTheStartInHand },
        { "ended with the start queued", Ending::BeforeListening },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder temp;
        Runtime runtime;
        Inbox old_inbox;
        old_inbox.hold = true;
        auto socket = temp.path / "app.instance";
        std::unique_ptr<SingleInstance> ending;
        if (c.ending == Ending::BeforeListening) {
            ending = std::move(MUST(SingleInstance::acquire(socket, {})).second);
        } else {
            ending = first_copy(socket, runtime, old_inbox);
        }
        ASSERT_TRUE(ending);
        if (c.ending == Ending::BeforeTheStart)
            ending->stop();

        std::optional<ErrorOr<std::pair<SingleInstance::Role, std::unique_ptr<SingleInstance>>>> late;
        std::thread starting([&] { late = SingleInstance::acquire(socket, { { "late" }, "/" }); });
        if (c.ending == Ending::WithTheStartInHand) {
            ASSERT_TRUE(old_inbox.wait_for(1));
            ending->stop();
            std::lock_guard lock(old_inbox.mutex);
            old_inbox.held.clear();
        }
        if (c.ending == Ending::BeforeListening) {
            ending->stop();
            ending.reset();
        }
        starting.join();
        ASSERT_TRUE(late && *late) << (late ? (*late).error().message : "no answer");
        EXPECT_EQ((*late)->first, SingleInstance::Role::First);

        // The ended copy takes nothing of the new one's with it when it goes: a later
        // start reaches the new copy.
        ending.reset();
        Inbox new_inbox;
        (*late)->second->listen(runtime, [&new_inbox](SecondStart start, HandOver hand_over) {
            new_inbox.deliver(std::move(start), std::move(hand_over));
        });
        auto role = start_again(socket);
        ASSERT_TRUE(role) << role.error().message;
        EXPECT_EQ(*role, SingleInstance::Role::Second);
        ASSERT_TRUE(new_inbox.wait_for(1));
        EXPECT_EQ(new_inbox.starts[0].arguments, (std::vector<std::string> { "/bin/app", "again" }));
    }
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

TEST(SingleInstance, a_folder_deeper_than_a_socket_address_holds_still_serves_later_starts)
{
    TempFolder temp;
    Runtime runtime;
    Inbox inbox;
    auto folder = temp.path / std::string(100, 'd') / std::string(100, 'e');
    std::filesystem::create_directories(folder);
    auto socket = folder / "app.instance";
    ASSERT_GT(socket.native().size(), sizeof(sockaddr_un::sun_path));
    auto first = first_copy(socket, runtime, inbox);
    ASSERT_TRUE(first);
    // The socket is where its path says, for the next start to find.
    struct stat status { };
    ASSERT_EQ(::lstat(socket.c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));

    auto role = start_again(socket);
    ASSERT_TRUE(role) << role.error().message;
    EXPECT_EQ(*role, SingleInstance::Role::Second);
    ASSERT_TRUE(inbox.wait_for(1));
    EXPECT_EQ(inbox.starts[0].arguments, (std::vector<std::string> { "/bin/app", "again" }));
    // Once the first has gone, the next start takes the socket over.
    first.reset();
    auto [again, next] = MUST(SingleInstance::acquire(socket, {}));
    EXPECT_EQ(again, SingleInstance::Role::First);
}

TEST(SingleInstance, without_a_runtime_folder_the_socket_lives_in_the_private_cache_folder)
{
    TempFolder temp;
    // Scoped, so the tests after this one in the same process keep a temporary folder
    // that exists (this one is removed at the end).
    test_support::ScopedEnv runtime_dir("XDG_RUNTIME_DIR", std::nullopt);
    test_support::ScopedEnv cache("XDG_CACHE_HOME", (temp.path / "cache").string());
    test_support::ScopedEnv tmpdir("TMPDIR", (temp.path / "tmp").string());
    std::filesystem::create_directories(temp.path / "tmp");
    // What another user could make first in the shared temporary folder is not used.
    ::mkdir((temp.path / "tmp" / fmt::format("com.example.app-{}", ::geteuid())).c_str(), 0755);

    auto path = SingleInstance::socket_path("com.example.app");
    ASSERT_TRUE(path) << path.error().message;
    EXPECT_EQ(path->parent_path(), temp.path / "cache" / "com.example.app");
    struct stat status { };
    ASSERT_EQ(::lstat(path->parent_path().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    EXPECT_EQ(status.st_uid, ::geteuid());
    ASSERT_EQ(::lstat((temp.path / "cache").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);

    // The program's own folder, opened up by another save or by hand, is closed again.
    ::chmod(path->parent_path().c_str(), 0755);
    ASSERT_TRUE(SingleInstance::socket_path("com.example.app"));
    ASSERT_EQ(::lstat(path->parent_path().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);

    // A link, or a folder of another user's, is refused.
    std::filesystem::remove_all(path->parent_path());
    std::filesystem::create_directory_symlink(temp.path, path->parent_path());
    EXPECT_FALSE(SingleInstance::socket_path("com.example.app"));
    std::filesystem::remove(path->parent_path());
    if (::geteuid() == 0) {
        ::mkdir(path->parent_path().c_str(), 0700);
        ASSERT_EQ(::chown(path->parent_path().c_str(), 65534, 65534), 0);
        auto refused = SingleInstance::socket_path("com.example.app");
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().message.find("is not private to this user"), std::string::npos);
    }
}
