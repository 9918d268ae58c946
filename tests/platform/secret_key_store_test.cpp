/*
 * Checks how the per-user secret key file is located, created, protected and shared between
 * simultaneous callers. The fixture points XDG_CONFIG_HOME and HOME into a temporary folder before
 * each test and restores them afterwards, so the user's own key is not touched. Because the store
 * looks at the environment on each call, a test can switch folders midway just by setting a
 * variable. The environment belongs to the whole process, so it must be set before any threads
 * start.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <QDir>
#include <QFileInfo>
#include <thread>
#include <vector>

#include "platform/secret_key_store.h"
#include "support/error.h"
#include "test_support/temp_dir.h"

using namespace chenglan;
using chenglan::testing::read_file;
using chenglan::testing::TempDir;
using chenglan::testing::write_file;

namespace {

// Keeps the permission bits and drops the file type. A failed stat gives ~0u, which no masked mode
// can equal, so a missing file fails the comparison.
unsigned mode_of(const QString& path) {
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : ~0u;
}

// Points the key store at a fresh configuration folder and puts the real one back afterwards.
class SecretKeyStore : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_xdg_ = qgetenv("XDG_CONFIG_HOME");
        // `qgetenv` returns an empty array both for an unset and for an empty variable; this flag
        // lets TearDown tell them apart and unset it again.
        had_xdg_ = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
        saved_home_ = qgetenv("HOME");
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir_.file("config")));
        qputenv("HOME", QFile::encodeName(dir_.file("home")));
    }
    void TearDown() override {
        if (had_xdg_) {
            qputenv("XDG_CONFIG_HOME", saved_xdg_);
        } else {
            qunsetenv("XDG_CONFIG_HOME");
        }
        qputenv("HOME", saved_home_);
    }
    // The expected path under the folder chosen in SetUp. It does not follow a test that changes
    // XDG_CONFIG_HOME later.
    QString key_path() const { return dir_.file("config/chenglan-matrix/secret.key"); }

    TempDir dir_;
    QByteArray saved_xdg_, saved_home_;
    bool had_xdg_ = false;
};

}  // namespace

TEST_F(SecretKeyStore, CreatedPrivatelyOnFirstUseThenKept) {
    EXPECT_EQ(platform::user_secret_key_path(), key_path());
    const QByteArray key = platform::user_secret_key();
    EXPECT_EQ(key.size(), 32);
    EXPECT_EQ(read_file(key_path()), key);
    EXPECT_EQ(mode_of(key_path()), 0600u);
    EXPECT_EQ(mode_of(QFileInfo(key_path()).absolutePath()), 0700u);
    // The second call must return the stored key; generating a new one would make everything
    // protected by the first unreadable.
    EXPECT_EQ(platform::user_secret_key(), key);
    EXPECT_EQ(QDir(QFileInfo(key_path()).absolutePath()).entryList(QDir::Files).size(), 1);
}

TEST_F(SecretKeyStore, FollowsTheEnvironmentOfEachCall) {
    const struct {
        const char* xdg;  // nullptr: unset
        QString expected_folder;
    } cases[] = {
        {"other", dir_.file("home/.config")},  // relative values are ignored
        {"", dir_.file("home/.config")},
        {nullptr, dir_.file("home/.config")},
        {"/absolute/elsewhere", QStringLiteral("/absolute/elsewhere")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xdg ? c.xdg : "(unset)");
        if (c.xdg) {
            qputenv("XDG_CONFIG_HOME", c.xdg);
        } else {
            qunsetenv("XDG_CONFIG_HOME");
        }
        EXPECT_EQ(platform::user_secret_key_path(),
                  c.expected_folder + QStringLiteral("/chenglan-matrix/secret.key"));
    }
    // Two folders must give two keys. A key cached in the process after the first call would come
    // back for user-b as well.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir_.file("user-a")));
    const QByteArray a = platform::user_secret_key();
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir_.file("user-b")));
    EXPECT_NE(platform::user_secret_key(), a);
}

TEST_F(SecretKeyStore, KeyFileOfTheWrongSizeIsAnErrorAndStaysUntouched) {
    // One byte short, one byte long, and empty: an existing empty file is an error too and is not
    // treated as a first use.
    for (const QByteArray& content : {QByteArray(), QByteArray(31, 'k'), QByteArray(33, 'k')}) {
        SCOPED_TRACE(content.size());
        write_file(key_path(), content);
        try {
            platform::user_secret_key();
            // Reached only when the call above returned without throwing.
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            EXPECT_TRUE(e.message().contains(key_path())) << e.what();
            EXPECT_TRUE(e.message().contains(QString::number(content.size()))) << e.what();
        }
        // The file must survive the error byte for byte, since replacing it would destroy whatever
        // is left of the key.
        EXPECT_EQ(read_file(key_path()), content);
    }
}

TEST_F(SecretKeyStore, KeyReadableByOthersIsMadePrivate) {
    write_file(key_path(), QByteArray(32, 'k'));
    // Set explicitly because the mode a new file gets depends on the umask.
    ASSERT_EQ(::chmod(QFile::encodeName(key_path()).constData(), 0644), 0);
    EXPECT_EQ(platform::user_secret_key(), QByteArray(32, 'k'));
    EXPECT_EQ(mode_of(key_path()), 0600u);
}

// Two programs starting at once must settle on one key, or one of them loses its secrets.
TEST_F(SecretKeyStore, SimultaneousFirstUseAgreesOnOneKey) {
    // Sized before the threads start, so the references they hold stay valid, and each thread
    // writes its own element without a lock.
    std::vector<QByteArray> keys(8);
    std::vector<std::thread> threads;
    for (auto& key : keys) {
        threads.emplace_back([&key] {
            try {
                key = platform::user_secret_key();
            } catch (const Error& e) {
                // An exception leaving a thread would end the program. Stored as the key, its text
                // fails the comparison below and appears in the output.
                key = e.what();
            }
        });
    }
    for (auto& t : threads) t.join();
    for (const QByteArray& key : keys) EXPECT_EQ(key, read_file(key_path()));
    EXPECT_EQ(read_file(key_path()).size(), 32);
}
