// The near end of the tunnel benchmark: a tunnel of this program with its proxy on
// loopback, and nothing else in the process, so the process's CPU time is what the
// tunnel spent. Started by bench/tunnel_vs_socat.py with the far end's port and key
// (tunnel_throughput_bench_far_end); prints {"proxy": "127.0.0.1:N"} once the key
// exchange is done, and ends when its standard input closes.
//
//     tunnel_throughput_bench PEER_PORT PEER_PUBLIC_KEY [--one-datagram-a-receive]
//
// --one-datagram-a-receive: the run does not ask the kernel to coalesce the far end's
// runs of datagrams, so each arrives alone, as on a kernel without that.

#include "base/async/clock.h"
#include "base/async/runtime.h"
#include "core/tunnel/tunnel_crypto.h"
#include "core/tunnel/tunnel_manager.h"

#include <cstdio>
#include <fmt/format.h>
#include <future>
#include <string>
#include <string_view>
#include <unistd.h>

using namespace zephrin;
using namespace zephrin::tunnel;

int main(int argc, char** argv)
{
    bool const one_a_receive = argc == 4 && std::string_view(argv[3]) == "--one-datagram-a-receive";
    if (argc != 3 && !one_a_receive) {
        fmt::print(stderr, "usage: {} PEER_PORT PEER_PUBLIC_KEY [--one-datagram-a-receive]\n", argv[0]);
        return 2;
    }
    Runtime runtime;
    TunnelManager manager;
    auto own = MUST(new_tunnel_key_pair());
    records::TunnelConfig config;
    config.private_key = own.private_key;
    config.public_key = own.public_key;
    config.peer_public_key = std::string(argv[2]);
    config.peer_endpoint = fmt::format("127.0.0.1:{}", argv[1]);
    manager.configure(config);
    std::promise<ErrorOr<std::string>> started;
    TunnelEnvironment environment { runtime, runtime.clock() };
    environment.coalesced_receives = !one_a_receive;
    manager.start(environment, runtime.make_sequence(),
        [&started](ErrorOr<std::string> address) { started.set_value(std::move(address)); });
    auto address = started.get_future().get();
    if (!address) {
        fmt::print(stderr, "tunnel start failed: {}\n", address.error().message);
        return 1;
    }
    fmt::print("{{\"proxy\": \"{}\"}}\n", *address);
    std::fflush(stdout);
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) > 0) { }
    manager.stop();
    runtime.shutdown();
    return 0;
}
