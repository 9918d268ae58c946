#pragma once

#include <gtest/gtest.h>

#include <QString>
#include <functional>
#include <memory>

#include "fake_cloud_service.h"
#include "services/cloud/cloud_video_client.h"
#include "support/error.h"
#include "test_support/temp_dir.h"
#include "test_tls.h"

namespace chenglan::testing {

// A fake cloud service over HTTPS with its own test CA, trusted through the environment the
// way the program is pointed at it.
class CloudServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        tls = sim::TestTls::create(dir.file(QStringLiteral("tls")));
        service = std::make_unique<sim::FakeCloudService>(tls);
        service->export_environment();
    }
    void TearDown() override {
        service.reset();
        qunsetenv("CHENGLAN_CLOUD_BASE_URL");
        qunsetenv("CHENGLAN_CA_BUNDLE");
    }

    QString app_dir() const { return dir.file(QStringLiteral("app")); }

    TempDir dir;
    sim::TestTls tls;
    std::unique_ptr<sim::FakeCloudService> service;
};

inline QString error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.message();
    }
    return QStringLiteral("<no error>");
}

}  // namespace chenglan::testing
