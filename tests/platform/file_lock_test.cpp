/*
 * Exercises FileLock within one process: exclusion between two objects on the same path, release
 * by unlock or destruction, and a lock file that can't be opened.
 */
#include <gtest/gtest.h>

#include <QFileInfo>

#include "platform/file_lock.h"
#include "test_support/temp_dir.h"

using chenglan::platform::FileLock;
using chenglan::testing::TempDir;

// Classic record locks do not conflict inside one process, so this fails if FileLock relies on
// them alone.
TEST(FileLock, TwoHoldersInOneProcessExcludeEachOther) {
    TempDir dir;
    const QString path = dir.file("tasks.xlsx.lock");
    FileLock first(path);
    FileLock second(path);
    ASSERT_TRUE(first.try_lock()) << first.error().toStdString();
    EXPECT_TRUE(QFileInfo::exists(path));
    EXPECT_TRUE(first.is_locked());

    EXPECT_FALSE(second.try_lock());
    EXPECT_FALSE(second.error().isEmpty());
    EXPECT_FALSE(second.lock(150));
    EXPECT_FALSE(second.is_locked());

    first.unlock();
    EXPECT_FALSE(first.is_locked());
    EXPECT_TRUE(second.lock(150));
    EXPECT_FALSE(first.try_lock());
}

TEST(FileLock, ReleasedWhenTheHolderIsDestroyed) {
    TempDir dir;
    const QString path = dir.file("a.lock");
    FileLock waiter(path);
    {
        // The inner scope destroys the holder without an unlock call, so the release must come
        // from its destructor.
        FileLock holder(path);
        ASSERT_TRUE(holder.try_lock());
        EXPECT_FALSE(waiter.try_lock());
    }
    EXPECT_TRUE(waiter.try_lock());
}

TEST(FileLock, UnopenableFileIsAnErrorNotABusyLock) {
    TempDir dir;
    FileLock lock(dir.file("missing/folder/a.lock"));
    EXPECT_FALSE(lock.try_lock());
    EXPECT_TRUE(lock.error().contains(QStringLiteral("missing"))) << lock.error().toStdString();
    // Waiting can't help when the folder is missing, so lock gives up with false for a timeout of
    // -1 too.
    EXPECT_FALSE(lock.lock(-1));
}
