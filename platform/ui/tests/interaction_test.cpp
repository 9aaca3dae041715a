#include <gtest/gtest.h>
TEST(Interaction, Placeholder) {}
