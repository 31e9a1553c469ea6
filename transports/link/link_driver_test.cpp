#include "transports/link/link_driver.h"

#include <gtest/gtest.h>

TEST(LinkDriver, Placeholder) {}
