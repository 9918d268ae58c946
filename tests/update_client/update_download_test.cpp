// Package downloads from the fake update server: digests, the cache and the ".zip.part" file.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <utility>
#include <vector>

#include "update_test_env.h"

namespace chenglan {
namespace {

using sim::FakeDownload;
using sim::FakeUpdateServer;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

const QString PACKAGE_PATH = QStringLiteral("/pkg/delta-1000005-to-1000009.zip");

QByteArray random_bytes(int n) {
    QByteArray bytes(n, '\0');
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(bytes.data()), n / 4);
    return bytes;
}

// A real package: manifest plus one incompressible payload of `payload_size` bytes.
QByteArray make_package(int payload_size) {
    const QByteArray payload = random_bytes(payload_size);
    const Json manifest = {
        {"format", "chenglan-delta-v1"},
        {"baseVersionCode", 1000005},
        {"files",
         Json::array({{{"path", "bin/app.bin"},
                       {"sha256", QCryptographicHash::hash(payload, QCryptographicHash::Sha256)
                                      .toHex()
                                      .toStdString()}}})},
    };
    return FakeUpdateServer::make_package(manifest,
                                          {{QStringLiteral("files/bin/app.bin"), payload}});
}

QString digest(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

class UpdateDownload : public ::testing::Test {
  protected:
    FakeUpdateServer server{testing::update_tls()};
    TempDir dir;
    IncrementalUpdateClient client = testing::make_client(dir, server.feed_url());
    QString cache = dir.file(QStringLiteral("assets/update_cache"));
    QString package = cache + QStringLiteral("/delta-1000005-to-1000009.zip");
    QString part = package + QStringLiteral(".part");
    std::vector<std::pair<qint64, qint64>> calls;

    UpdateRelease release_for(const QByteArray& bytes, qint64 size = 0) const {
        UpdateRelease r;
        r.version = QStringLiteral("V1.0.9");
        r.version_code = 1000009;
        r.url = server.url(PACKAGE_PATH);
        r.sha256 = digest(bytes);
        r.size = size;
        return r;
    }
    QString download(const UpdateRelease& release) {
        return client.download(release, cache, [this](qint64 received, qint64 total) {
            calls.emplace_back(received, total);
        });
    }
    QString failure(const UpdateRelease& release) {
        try {
            download(release);
        } catch (const UpdateError& e) {
            return e.message();
        }
        return QStringLiteral("<no error>");
    }
};

// Progress comes once per 1 MiB piece and at the end; the total is the Content-Length. The
// server is slowed so that every piece boundary is seen.
TEST_F(UpdateDownload, StoresTheVerifiedPackageUnderItsVersionPairName) {
    FakeDownload served;
    served.body = make_package(3 * 1048576 + 1048576 / 2);
    served.chunk_size = 262144;
    served.chunk_delay_ms = 100;
    server.set_file(PACKAGE_PATH, served);
    const QByteArray& bytes = served.body;
    const QString path = download(release_for(bytes, 42));
    EXPECT_EQ(path, package);
    EXPECT_EQ(read_file(path), bytes);
    EXPECT_FALSE(QFileInfo::exists(part));
    ASSERT_EQ(calls.size(), 4u);  // after 1, 2 and 3 MiB, and the short last piece
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].second, bytes.size());
        if (i == 0) continue;
        EXPECT_GT(calls[i].first, calls[i - 1].first);
        // Between pieces no call repeats a piece; only the final, short one may.
        if (i + 1 < calls.size()) {
            EXPECT_GT(calls[i].first / 1048576, calls[i - 1].first / 1048576);
        }
    }
    EXPECT_EQ(calls.back(), std::make_pair(qint64(bytes.size()), qint64(bytes.size())));
}

// Without a Content-Length the release's size stands in, else the total is unknown (0).
TEST_F(UpdateDownload, TotalFallsBackToTheReleaseSize) {
    const QByteArray bytes = make_package(1048576 + 10);
    FakeDownload chunked;
    chunked.body = bytes;
    chunked.send_length = false;
    server.set_file(PACKAGE_PATH, chunked);
    for (const qint64 size : {qint64(5000), qint64(0)}) {
        calls.clear();
        QFile::remove(package);
        download(release_for(bytes, size));
        ASSERT_FALSE(calls.empty());
        for (const auto& call : calls) EXPECT_EQ(call.second, size);
        EXPECT_EQ(calls.back().first, bytes.size());
    }
}

TEST_F(UpdateDownload, CachedPackageWithTheRightDigestIsReused) {
    const QByteArray bytes = make_package(4096);
    server.set_file(PACKAGE_PATH, bytes);
    write_file(package, bytes);
    EXPECT_EQ(download(release_for(bytes, 999999)), package);
    EXPECT_EQ(server.request_count(PACKAGE_PATH), 0);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], std::make_pair(qint64(bytes.size()), qint64(bytes.size())));
}

// A stale cached file and a leftover partial file from an interrupted run are both replaced.
TEST_F(UpdateDownload, StaleCacheAndLeftoverPartAreReplaced) {
    const QByteArray bytes = make_package(4096);
    server.set_file(PACKAGE_PATH, bytes);
    write_file(package, "an older package");
    write_file(part, "half a download");
    EXPECT_EQ(download(release_for(bytes)), package);
    EXPECT_EQ(server.request_count(PACKAGE_PATH), 1);
    EXPECT_EQ(read_file(package), bytes);
    EXPECT_FALSE(QFileInfo::exists(part));
}

// Every failure leaves no partial file, and a failed download never replaces the package path.
TEST_F(UpdateDownload, FailuresLeaveNoPartialFile) {
    const QByteArray bytes = make_package(300000);
    struct Case {
        const char* name;
        FakeDownload served;
        QString expected;  // exact message, or a prefix when it ends with "…"
    };
    FakeDownload other;
    other.body = make_package(300000);
    FakeDownload missing;
    missing.status = 404;
    FakeDownload cut;
    cut.body = bytes;
    cut.fail_after = 100000;
    FakeDownload cut_chunked = cut;
    cut_chunked.send_length = false;
    const QString mismatch = QStringLiteral("差分包 SHA256 校验失败，已拒绝安装。");
    const Case cases[] = {
        {"digest differs", other, mismatch},
        {"not found", missing, QString()},
        {"connection dropped mid-way", cut, QString()},
        {"chunked connection dropped mid-way", cut_chunked, QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.set_file(PACKAGE_PATH, c.served);
        write_file(part, "leftover");
        const QString error = failure(release_for(bytes));
        if (!c.expected.isEmpty()) {
            EXPECT_EQ(error, c.expected);
        } else {
            EXPECT_NE(error, QStringLiteral("<no error>"));
            EXPECT_NE(error, mismatch);
        }
        EXPECT_FALSE(QFileInfo::exists(part));
        EXPECT_FALSE(QFileInfo::exists(package));
    }
    EXPECT_EQ(QDir(cache).entryList(QDir::Files | QDir::Hidden).size(), 0);
}

// The address rule holds for a release handed in directly, before anything is fetched.
TEST_F(UpdateDownload, PackageAddressIsCheckedAgain) {
    const QByteArray bytes = make_package(1000);
    server.set_file(PACKAGE_PATH, bytes);
    UpdateRelease release = release_for(bytes);
    release.url = server.url(PACKAGE_PATH, QStringLiteral("localhost"));
    EXPECT_EQ(failure(release), QStringLiteral("更新地址不属于允许的腾讯云/CDN 域名。"));
    EXPECT_EQ(server.request_total(), 0);
}

}  // namespace
}  // namespace chenglan
