#pragma once

#include "support/DescriptorFlags.h"

#include <platform/testing/PipeNamespace.h>

#include <gtest/gtest.h>

#include <cstddef>

/// A private set of pipe names for one test. Afterwards no socket under it
/// is bound and no descriptor that the test opened is left.
class PrivatePipesTest : public ::testing::Test
{
protected:
    ~PrivatePipesTest() override
    {
        EXPECT_TRUE(mNames.boundSockets().empty()) << "a pipe socket was left bound";
        EXPECT_EQ(mDescriptors, descriptors::openDescriptorCount()) << "a descriptor was left open";
    }

    platform::testing::PipeNamespace mNames;
    std::size_t mDescriptors = descriptors::openDescriptorCount();
};
