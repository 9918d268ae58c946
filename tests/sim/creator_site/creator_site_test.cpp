/*
 * Shares one site through a static pointer: suite setup creates it and exports its origin, each
 * test's setup resets it, and suite teardown frees it.
 */
#include "creator_site_test.h"

#include <QtGlobal>

namespace chenglan::sim {

CreatorSite* CreatorSiteTest::site_ = nullptr;

void CreatorSiteTest::SetUpTestSuite() {
    site_ = new CreatorSite();
    qputenv("CHENGLAN_XHS_CREATOR_ORIGIN", site_->origin().toUtf8());
    qputenv("CHENGLAN_XHS_HOME_ORIGIN", site_->origin().toUtf8());
}

void CreatorSiteTest::TearDownTestSuite() {
    delete site_;
    site_ = nullptr;
}

void CreatorSiteTest::SetUp() {
    // A failed ASSERT_TRUE returns from SetUp at once, so reset() is not reached and the test body
    // does not run.
    ASSERT_TRUE(site_->running()) << "the simulated creator site did not start";
    site_->reset();
}

}  // namespace chenglan::sim
