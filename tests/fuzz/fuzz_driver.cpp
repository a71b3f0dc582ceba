// Stands in for libFuzzer where its runtime is missing: feeds the target the seed
// inputs, then random mutations of them and random bytes, for a bounded time.
// Usage: strict_json_fuzz [-max_total_time=SECONDS] [-seed=N] [DIRECTORY...]

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

// The target reports a fault by aborting the process, so a normal return means the input passed.
// The data pointer is valid only during the call, and size may be 0.
extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size);

namespace {

void run(std::string const& input)
{
    LLVMFuzzerTestOneInput(reinterpret_cast<uint8_t const*>(input.data()), input.size());
}

// Takes the input by value, so the corpus entry it came from stays as it was. Applies one to four
// random edits, each working on the result of the one before, and the string may become empty on
// the way.
std::string mutate(std::string input, std::mt19937_64& random)
{
    static constexpr std::string_view TOKENS[] = { "{", "}", "[", "]", ",", ":", "\"", "\\", "null", "true", "-0",
        "1e400", "18446744073709551616", "\\ud800", "\xC3", "\xFF", "{\"role\":\"tool\"}", "\"messages\":[" };
    int steps = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < steps; ++i) {
        // The position runs from 0 to the size inclusive, so an insertion can also append. Erasing
        // and overwriting therefore check it first: with 5 bytes, position 5 has no byte to
        // change.
        size_t at = input.empty() ? 0 : random() % (input.size() + 1);
        switch (random() % 4) {
        case 0:
            input.insert(at, TOKENS[random() % std::size(TOKENS)]);
            break;
        case 1:
            if (at < input.size())
                input.erase(at, 1 + random() % 8);
            break;
        case 2:
            if (at < input.size())
                input[at] = static_cast<char>(random());
            break;
        default:
            if (!input.empty()) {
                size_t from = random() % input.size();
                // The substring is a separate copy, so the insertion does not read from the text
                // it is shifting. A length past the end is cut to what is left.
                input.insert(at, input.substr(from, 1 + random() % 16));
            }
        }
    }
    return input;
}

} // namespace

int main(int argc, char** argv)
{
    double seconds = 10;
    uint64_t seed = 1;
    std::vector<std::string> corpus;
    for (int i = 1; i < argc; ++i) {
        std::string_view argument = argv[i];
        if (argument.starts_with("-max_total_time=")) {
            seconds = std::stod(std::string(argument.substr(16)));
        } else if (argument.starts_with("-seed=")) {
            seed = std::stoull(std::string(argument.substr(6)));
        } else if (!argument.starts_with("-") && std::filesystem::is_directory(argv[i])) {
            for (auto const& entry : std::filesystem::directory_iterator(argv[i])) {
                std::ifstream file(entry.path(), std::ios::binary);
                corpus.emplace_back(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
            }
        }
    }
    // The loop below takes a remainder by the corpus size, so the corpus must hold at least one
    // entry.
    if (corpus.empty())
        corpus.emplace_back("{}");
    // Seeds run unchanged and before the deadline is set, so they do not use up the time limit.
    for (auto const& input : corpus)
        run(input);

    std::mt19937_64 random(seed);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    uint64_t runs = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        // The clock is read once per 256 runs, so the limit may be overrun by up to one batch.
        for (int batch = 0; batch < 256; ++batch, ++runs) {
            if (random() % 8 == 0) {
                std::string bytes(random() % 64, '\0');
                for (auto& byte : bytes)
                    byte = static_cast<char>(random());
                run(bytes);
            } else {
                auto input = mutate(corpus[random() % corpus.size()], random);
                run(input);
                // About one mutated input in 64 joins the corpus by chance, without coverage
                // feedback, so edits can build on each other. The 4096 cap applies to this growth,
                // not to the seeds.
                if (random() % 64 == 0 && corpus.size() < 4096)
                    corpus.push_back(std::move(input));
            }
        }
    }
    std::printf("Done %llu runs in %.0f second(s)\n", static_cast<unsigned long long>(runs), seconds);
    return 0;
}
