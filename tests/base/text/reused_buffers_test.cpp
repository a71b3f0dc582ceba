#include "base/text/reused_buffers.h"

#include <gtest/gtest.h>

using namespace zephrin;

TEST(ReusedBuffers, a_buffer_given_back_serves_the_next_take_that_fits_in_it)
{
    ReusedBuffers buffers(1024, 64 * 1024, 2);
    std::string first = buffers.take(4096);
    first.assign(4000, 'x');
    char const* memory = first.data();
    buffers.give_back(std::move(first));

    // Too large for it: a new buffer, and the kept one stays for a take that fits.
    std::string larger = buffers.take(8192);
    EXPECT_NE(larger.data(), memory);
    EXPECT_GE(larger.capacity(), 8192u);
    std::string again = buffers.take(2048);
    EXPECT_EQ(again.data(), memory);
    EXPECT_TRUE(again.empty()) << "a buffer comes back empty";
}

TEST(ReusedBuffers, only_a_few_buffers_of_the_kept_sizes_stay)
{
    ReusedBuffers buffers(1024, 64 * 1024, 2);
    std::string small;
    small.reserve(100);
    std::string huge;
    huge.reserve(1024 * 1024);
    buffers.give_back(std::move(small));
    buffers.give_back(std::move(huge));
    EXPECT_LT(buffers.take(1).capacity(), 1024u) << "a buffer outside the bounds was kept";

    std::vector<char const*> kept;
    for (int i = 0; i < 3; ++i) {
        std::string buffer;
        buffer.reserve(4096);
        kept.push_back(buffer.data());
        buffers.give_back(std::move(buffer));
    }
    // The two given back first stay, the last given back first out; the third went.
    EXPECT_EQ(buffers.take(4096).data(), kept[1]);
    EXPECT_EQ(buffers.take(4096).data(), kept[0]);
}
