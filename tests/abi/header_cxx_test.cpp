// The public header compiles as C++ with strict warnings and its functions link with C names.
#include <gtest/gtest.h>

#include "tessimor_runtime.h"

TEST(PublicHeader, AbiVersionIs0xF0000) { EXPECT_EQ(tessimor_runtime_abi_version(), 0xF0000u); }
