#include <gtest/gtest.h>

#include "app/app_services.h"
#include "app/records_page.h"
#include "window_fixture.h"

namespace chenglan {
namespace {

TEST(PublishRecordsPage, Builds) {
    testing::WindowInstallation install;
    auto window = install.open_window();
    PublishRecordsPage page(window->services(), {});
}

}  // namespace
}  // namespace chenglan
