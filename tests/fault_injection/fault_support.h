#pragma once

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>

namespace chenglan::testing {

// A folder for files written thousands of times: on /dev/shm when there is one. Killing a
// process tests what the page cache holds, which is the same on any file system; on a disk every
// save would wait for its flush (tens of milliseconds here), and a thousand of them would not
// fit in the test's minute.
class ScratchDir {
  public:
    ScratchDir()
        : dir_((QFileInfo(QStringLiteral("/dev/shm")).isWritable() ? QStringLiteral("/dev/shm")
                                                                   : QDir::tempPath()) +
               QStringLiteral("/chenglan-fault-XXXXXX")) {
        EXPECT_TRUE(dir_.isValid());
    }
    QString path() const { return dir_.path(); }
    QString file(const QString& relative) const { return dir_.filePath(relative); }

  private:
    QTemporaryDir dir_;
};

inline QString helper_program() {
    return QStringLiteral(CHENGLAN_FAULT_HELPER);
}

inline std::unique_ptr<QProcess> start_helper(const QStringList& args) {
    auto process = std::make_unique<QProcess>();
    process->setProcessChannelMode(QProcess::SeparateChannels);
    process->start(helper_program(), args);
    EXPECT_TRUE(process->waitForStarted(10000)) << process->errorString().toStdString();
    return process;
}

// The next line the helper prints (without its end), or empty after `timeout_ms`.
inline QString read_line(QProcess& process, int timeout_ms = 20000) {
    while (!process.canReadLine()) {
        if (!process.waitForReadyRead(timeout_ms)) return QString();
    }
    return QString::fromUtf8(process.readLine()).trimmed();
}

// Waits for the helper to end normally with `code`; everything it printed.
inline QString finish(QProcess& process, int code = 0, int timeout_ms = 60000) {
    EXPECT_TRUE(process.waitForFinished(timeout_ms));
    const QString out = QString::fromUtf8(process.readAllStandardOutput());
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), code)
        << out.toStdString() << process.readAllStandardError().toStdString();
    return out;
}

}  // namespace chenglan::testing
