#include "transports/h5/h5_transport.h"

#include <gtest/gtest.h>

TEST(H5Transport, Placeholder) {}
