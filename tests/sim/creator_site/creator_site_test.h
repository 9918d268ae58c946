#pragma once

#include <gtest/gtest.h>

#include "creator_site.h"

namespace chenglan::sim {

// A suite against the simulated creator site: one site per suite, named to the program under
// test as both the creator and the home origin; every test starts from a reset site. A suite
// with more to set up calls these first.
class CreatorSiteTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;

    static CreatorSite* site_;
};

}  // namespace chenglan::sim
