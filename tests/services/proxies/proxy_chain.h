#pragma once

#include <QString>

#include "fake_vendor_services.h"
#include "loopback.h"
#include "test_support/temp_dir.h"

namespace chenglan::testing {

// The chain every proxied request of a proxy test takes: [bridge] → tinyproxy (Basic
// credentials) → an upstream that alone resolves *.sim.test → the vendor fakes on 127.0.0.1.
// tinyproxy cannot map names itself, so it forwards everything to that upstream. Sets
// XDG_CONFIG_HOME to its own folder and exports the fakes' addresses to the environment.
// `log_level` is tinyproxy's: "Info" puts every request line into log_file().
struct ProxyChain {
    ProxyChain(const QString& user, const QString& password,
               const QByteArray& log_level = "Warning");
    QString log_file() const { return dir.file(QStringLiteral("tinyproxy.log")); }

    TempDir dir;
    sim::FakeVendorServices vendor;
    sim::SimUpstreamProxy upstream;
    ChildProcess tinyproxy;
    int tiny_port = 0;
    QString problem;  // empty when tinyproxy runs
};

}  // namespace chenglan::testing
