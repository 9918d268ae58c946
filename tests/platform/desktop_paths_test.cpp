/*
 * Covers display detection, the message shown when there is no display, and two path helpers.
 * Detection depends on environment variables, so that test changes them under an EnvGuard, which
 * restores them on every way out of the test. The message is checked by running its quoted path
 * through a real shell instead of comparing the quoting.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QProcess>

#include "platform/desktop.h"
#include "platform/paths.h"

using namespace chenglan::platform;

namespace {

// Sets or clears variables for one test and puts them back afterwards.
class EnvGuard {
  public:
    explicit EnvGuard(std::initializer_list<const char*> names) {
        // qgetenv returns an empty array both for an unset variable and for one set to nothing, so
        // was_set is stored separately. The names are kept as pointers and must outlive the guard,
        // as literals do.
        for (const char* n : names) saved_.push_back({n, qEnvironmentVariableIsSet(n), qgetenv(n)});
    }
    ~EnvGuard() {
        for (const auto& s : saved_) {
            if (s.was_set) {
                qputenv(s.name, s.value);
            } else {
                qunsetenv(s.name);
            }
        }
    }

  private:
    struct Saved {
        const char* name;
        bool was_set;
        QByteArray value;
    };
    std::vector<Saved> saved_;
};

}  // namespace

TEST(Desktop, DisplayIsDetectedFromTheEnvironment) {
    EnvGuard guard{"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"};
    // nullptr means unset and "" means set but empty; with all three empty there is still no
    // display.
    const struct {
        const char* qpa;
        const char* display;
        const char* wayland;
        bool expected;
    } cases[] = {
        {nullptr, nullptr, nullptr, false},    {"", "", "", false},
        {"offscreen", nullptr, nullptr, true}, {nullptr, ":99", nullptr, true},
        {nullptr, nullptr, "wayland-0", true},
    };
    for (const auto& c : cases) {
        const auto set = [](const char* name, const char* value) {
            if (value) {
                qputenv(name, value);
            } else {
                qunsetenv(name);
            }
        };
        set("QT_QPA_PLATFORM", c.qpa);
        set("DISPLAY", c.display);
        set("WAYLAND_DISPLAY", c.wayland);
        EXPECT_EQ(has_display(), c.expected)
            << (c.qpa ? c.qpa : "-") << " " << (c.display ? c.display : "-") << " "
            << (c.wayland ? c.wayland : "-");
    }
}

// The suggested command is meant to be pasted into a shell, whatever the path holds.
TEST(Desktop, NoDisplayMessageGivesAPastableCommand) {
    // The second path holds a single quote, double quotes, a dollar sign and backquotes, which the
    // shell would act on if the quoting let them through.
    for (const QString& exe :
         {QStringLiteral("/opt/澄岚/矩阵 系统"), QStringLiteral("/tmp/it's \"$HOME\" `x`")}) {
        const QString message = no_display_message(exe);
        EXPECT_TRUE(message.contains(QStringLiteral("DISPLAY"))) << message.toStdString();
        const QString marker = QStringLiteral("xvfb-run -a ");
        const int at = message.lastIndexOf(marker);
        ASSERT_GE(at, 0) << message.toStdString();
        // Takes all that follows the marker, so the message has to end with the quoted path.
        const QString quoted = message.mid(at + marker.size()).trimmed();

        QProcess sh;
        // printf %s joins its arguments without a separator, so a path split at a blank would come
        // back without that blank and fail the comparison.
        sh.start(QStringLiteral("sh"),
                 {QStringLiteral("-c"), QStringLiteral("printf %s ") + quoted});
        ASSERT_TRUE(sh.waitForFinished());
        EXPECT_EQ(QString::fromUtf8(sh.readAllStandardOutput()), exe);
    }
}

TEST(Paths, RunningExecutableIsThisTestProgram) {
    const QString exe = running_executable_path();
    const QFileInfo info(exe);
    EXPECT_TRUE(info.isAbsolute());
    EXPECT_TRUE(info.isExecutable());
    EXPECT_FALSE(info.isSymLink());
    // Tied to the name of the test binary; renaming the build target means changing this too.
    EXPECT_EQ(info.fileName(), QStringLiteral("platform_tests"));
}

TEST(Paths, CompareKeyIsAbsoluteCleanAndCaseSensitive) {
    const QString cwd = QDir::currentPath();
    // Doubled slashes, "." and ".." are resolved and a trailing slash is dropped; a relative path
    // is taken from the current folder. An empty path stays empty and does not become the current
    // folder.
    const struct {
        QString in;
        QString key;
    } cases[] = {
        {QStringLiteral("/x//y/./z/"), QStringLiteral("/x/y/z")},
        {QStringLiteral("/x/y/../Y"), QStringLiteral("/x/Y")},
        {QStringLiteral("rel/a/../b"), cwd + QStringLiteral("/rel/b")},
        {QStringLiteral("/账号文件夹/甲"), QStringLiteral("/账号文件夹/甲")},
        {QString(), QString()},
    };
    for (const auto& c : cases) EXPECT_EQ(path_compare_key(c.in), c.key) << c.in.toStdString();
    EXPECT_NE(path_compare_key(QStringLiteral("/A/b")), path_compare_key(QStringLiteral("/a/b")));
}
