#include <gtest/gtest.h>

#include "app/cloud_source_page.h"
#include "window_fixture.h"

namespace chenglan {
namespace {

TEST(CloudSourcePage, Builds) {
    testing::WindowInstallation install;
    CloudSourcePage page(*install.store, install.paths.app_dir);
}

}  // namespace
}  // namespace chenglan
