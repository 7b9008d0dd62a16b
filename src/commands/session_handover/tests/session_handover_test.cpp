#include <gtest/gtest.h>
TEST(SessionHandover, Placeholder) {}
