/*
 * Tests open_with_desktop against a fake xdg-open script, with PATH pointing at a temporary folder
 * so that no real opener is found. Tests that need an opener call install() first and then read
 * back the arguments the script recorded.
 */
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include "platform/desktop.h"
#include "test_support/temp_dir.h"

using chenglan::testing::read_file;
using chenglan::testing::TempDir;
using chenglan::testing::write_file;

namespace {

// A stand-in xdg-open on PATH that records the arguments it was given.
class FakeOpener : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_path_ = qgetenv("PATH");
        qputenv("PATH", QFile::encodeName(dir_.file("bin")));
    }
    void TearDown() override { qputenv("PATH", saved_path_); }

    void install() {
        // The script writes to a temporary name and then renames it, so recorded_args never reads
        // a half-written file. It calls /bin/mv by full path because PATH holds nothing but the
        // fake's folder.
        const QString script = dir_.file("bin/xdg-open");
        write_file(script,
                   "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args.tmp\"\n"
                   "/bin/mv \"$0.args.tmp\" \"$0.args\"\n");
        QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    QByteArray recorded_args() {
        // The opener is a separate process and may finish after open_with_desktop has returned, so
        // its file is awaited for up to 10 seconds.
        QElapsedTimer timer;
        timer.start();
        const QString args = dir_.file("bin/xdg-open.args");
        while (!QFile::exists(args) && timer.elapsed() < 10000) QThread::msleep(20);
        return read_file(args);
    }

    TempDir dir_;
    QByteArray saved_path_;
};

}  // namespace

TEST_F(FakeOpener, FalseWithoutAnOpener) {
    EXPECT_FALSE(chenglan::platform::open_with_desktop(dir_.path()));
}

TEST_F(FakeOpener, HandsThePathOverAsOneArgument) {
    install();
    const QString path = dir_.file("报告 1.xlsx");
    ASSERT_TRUE(chenglan::platform::open_with_desktop(path));
    EXPECT_EQ(recorded_args(), path.toUtf8() + "\n");
}

TEST_F(FakeOpener, NameLikeAnOptionIsNotTakenForOne) {
    install();
    ASSERT_TRUE(chenglan::platform::open_with_desktop(QStringLiteral("--version")));
    const QByteArray args = recorded_args();
    // A leading slash is what keeps "--version" from being read as an option: the relative name
    // must arrive as an absolute path.
    EXPECT_TRUE(args.startsWith('/')) << args.constData();
    EXPECT_TRUE(args.endsWith("/--version\n")) << args.constData();
}
