// Queued signals of the worker threads need an application object in the test's main thread.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include "update_test_env.h"

namespace chenglan::testing {

namespace {
// Borrowed from a local of main() and null until main() sets it, so update_tls() may be used from
// running tests but not from static initialisers.
const sim::TestTls* g_tls = nullptr;
}

const QString OWN_VERSION = QStringLiteral("V1.0.5");

const sim::TestTls& update_tls() {
    return *g_tls;
}

IncrementalUpdateClient make_client(const TempDir& dir, const QString& feed_url,
                                    const Json& overrides) {
    Json config = IncrementalUpdateClient::default_config();
    config["feed_url"] = json::str(feed_url);
    config["allowed_hosts"] = Json::array({"127.0.0.1"});
    // Applied last and key by key, so an override replaces a whole top-level value, feed_url and
    // allowed_hosts included.
    for (auto it = overrides.begin(); it != overrides.end(); ++it) config[it.key()] = it.value();
    const QString path = dir.file(QStringLiteral("assets/update_config.json"));
    write_file(path, json::dump_pretty(config));
    return IncrementalUpdateClient(path, OWN_VERSION, OWN_CODE);
}

}  // namespace chenglan::testing

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    // Lives until main() returns, which keeps the PEM files in place for the whole run.
    QTemporaryDir tls_dir;
    const chenglan::sim::TestTls tls = chenglan::sim::TestTls::create(tls_dir.path());
    chenglan::testing::g_tls = &tls;
    // Set before the tests start, so their HTTPS clients can find the CA.
    qputenv("CHENGLAN_CA_BUNDLE", tls.ca_file.toLocal8Bit());
    return RUN_ALL_TESTS();
}
