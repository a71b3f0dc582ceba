/*
 * Checks that the frame script built into the program equals its source file byte for byte; the
 * emptiness check catches a file that could not be opened.
 */
#include "core/embedded_links/frame_script.h"

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>

TEST(EmbeddedFile, the_frame_script_in_the_image_is_the_javascript_file)
{
    std::ifstream in(ZEPHRIN_SOURCE_DIR "/src/core/embedded_links/frame_script.js", std::ios::binary);
    std::string const file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(zephrin::embedded_links::frame_script(), file);
}
