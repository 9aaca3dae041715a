#include <gtest/gtest.h>
TEST(Paint, Placeholder) {}
