#include <gtest/gtest.h>
#include "jpeg.h"
TEST(Placeholder, Builds) { jpeg_stuff s = jpeg_stuff(); EXPECT_EQ(-1, check_block_coords(&s, 0, 0, 0)); }
