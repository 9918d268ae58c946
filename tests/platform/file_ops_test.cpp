/*
 * Tests the file helpers on real files in a fresh temporary folder: write_file_atomic,
 * replace_file, copy_file_with_times and the last_error_was_permission flag. Besides the success
 * paths, the tests check what a failure leaves behind: the old content must be intact, no partial
 * file may remain, and the reason must be reported.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <QDir>
#include <QFileInfo>
#include <QProcess>

#include "platform/file_ops.h"
#include "test_support/temp_dir.h"

using namespace chenglan;
using namespace chenglan::platform;
using chenglan::testing::read_file;
using chenglan::testing::TempDir;
using chenglan::testing::write_file;

TEST(WriteFileAtomic, CreatesAndReplacesKeepingPermissions) {
    TempDir dir;
    const QString path = dir.file("config.json");
    const QString temp = dir.file("config.json.tmp");
    QString error;
    ASSERT_TRUE(write_file_atomic(path, "first", temp, &error)) << error.toStdString();
    // The mode is narrowed between the two writes, so the second one shows whether replacing the
    // file carries 0600 over.
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0600), 0);

    ASSERT_TRUE(write_file_atomic(path, QByteArray(100000, 'x'), temp, &error));
    EXPECT_EQ(read_file(path), QByteArray(100000, 'x'));
    EXPECT_FALSE(QFileInfo::exists(temp));
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    // The mask removes the file type bits from st_mode and leaves the permission and special bits.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Tests run as root, which permission bits do not stop, so each case breaks a step another way.
TEST(WriteFileAtomic, FailureKeepsTheOldFileAndLeavesNoTemporary) {
    // A folder can't be replaced by a file, "old.txt/" treats a file as a folder, and the last two
    // rows stop the temporary file from being written at all.
    struct Case {
        const char* name;
        QString target;  // relative to the folder; the old file is always "old.txt"
        QString temp;
        bool temp_is_ours;  // false: something else lives there and must survive
    } cases[] = {
        {"target is a folder", "folder", "folder.tmp", true},
        {"target below a file", "old.txt/", "old.tmp", true},
        {"temp folder missing", "old.txt", "missing/old.tmp", true},
        {"temp is a folder", "old.txt", "folder", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir.file("old.txt"), "old content");
        write_file(dir.file("folder/inside.txt"), "inside");
        QString error;
        EXPECT_FALSE(write_file_atomic(dir.file(c.target), "new", dir.file(c.temp), &error));
        EXPECT_FALSE(error.isEmpty());
        EXPECT_EQ(read_file(dir.file("old.txt")), QByteArray("old content"));
        EXPECT_EQ(read_file(dir.file("folder/inside.txt")), QByteArray("inside"));
        if (c.temp_is_ours) {
            EXPECT_FALSE(QFileInfo::exists(dir.file(c.temp)));
        }
        // These failures come from the wrong kind of path or a missing one, so they must not be
        // reported as permission errors.
        EXPECT_FALSE(last_error_was_permission()) << error.toStdString();
    }
}

// A running program cannot be written to: the Linux counterpart of a file held by another process.
TEST(WriteFileAtomic, FileInUseIsAPermissionError) {
    TempDir dir;
    const QString program = dir.file("busy");
    ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), program));
    QProcess running;
    running.start(program, {QStringLiteral("30")});
    ASSERT_TRUE(running.waitForStarted());

    QString error;
    // The running program is passed as the temporary path, so opening it for writing is refused.
    // Its size is checked afterwards because the attempt must not empty it.
    EXPECT_FALSE(write_file_atomic(dir.file("target"), "x", program, &error));
    EXPECT_TRUE(last_error_was_permission()) << error.toStdString();
    EXPECT_TRUE(QFileInfo(program).size() > 0);

    EXPECT_FALSE(write_file_atomic(dir.file("target"), "x", dir.file("no/such"), &error));
    // A later failure of another kind must clear the flag left by the one before.
    EXPECT_FALSE(last_error_was_permission());
    running.kill();
    running.waitForFinished();
}

TEST(ReplaceFile, MovesSourceOverTargetOrExplains) {
    TempDir dir;
    write_file(dir.file("a"), "new");
    write_file(dir.file("b"), "old");
    QString error;
    ASSERT_TRUE(replace_file(dir.file("a"), dir.file("b"), &error));
    EXPECT_EQ(read_file(dir.file("b")), QByteArray("new"));
    EXPECT_FALSE(QFileInfo::exists(dir.file("a")));

    // The first call moved "a" away, so this one has no source. The error must name the target,
    // and the target keeps its content.
    EXPECT_FALSE(replace_file(dir.file("a"), dir.file("b"), &error));
    EXPECT_TRUE(error.contains(dir.file("b"))) << error.toStdString();
    EXPECT_EQ(read_file(dir.file("b")), QByteArray("new"));
}

TEST(CopyFileWithTimes, KeepsContentAndTimesAndNeverOverwrites) {
    TempDir dir;
    const QString source = dir.file("source.bin");
    QByteArray content;
    // 7 and 256 share no factor, so the bytes run through all 256 values, including NUL and line
    // ends, before repeating.
    for (int i = 0; i < 200000; ++i) content.append(char(i * 7));
    write_file(source, content);
    // utimensat takes the access time first, then the modification time. The two differ, and both
    // have nanoseconds, so swapped or rounded times would show up.
    const struct timespec times[2] = {{1500000000, 123456789}, {1600000000, 987654321}};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(source).constData(), times, 0), 0);

    QString error;
    ASSERT_TRUE(copy_file_with_times(source, dir.file("copy.bin"), &error)) << error.toStdString();
    struct stat st;  // before reading the copy, which may touch its access time
    ASSERT_EQ(::stat(QFile::encodeName(dir.file("copy.bin")).constData(), &st), 0);
    EXPECT_EQ(st.st_atim.tv_sec, 1500000000);
    EXPECT_EQ(st.st_atim.tv_nsec, 123456789);
    EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);
    EXPECT_EQ(read_file(dir.file("copy.bin")), content);

    write_file(dir.file("taken"), "keep me");
    EXPECT_FALSE(copy_file_with_times(source, dir.file("taken"), &error));
    EXPECT_EQ(read_file(dir.file("taken")), QByteArray("keep me"));
    EXPECT_FALSE(copy_file_with_times(dir.file("absent"), dir.file("other"), &error));
    // A missing source must not leave an empty target behind.
    EXPECT_FALSE(QFileInfo::exists(dir.file("other")));
}
