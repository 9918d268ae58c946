#include <gtest/gtest.h>

#include "app/copywriting_tab.h"
#include "window_fixture.h"

namespace chenglan {
namespace {

TEST(CopywritingTab, Builds) {
    testing::WindowInstallation install;
    CopywritingTab tab(*install.store);
}

}  // namespace
}  // namespace chenglan
