/*
 * Drives a real ProgressWindow through success, a failed job and a failed restart, and reads what
 * the user would see from its child widgets. GatedJob stands in for the update: it reports
 * progress and then blocks until the test opens its gate, which holds the window in the running
 * state for as long as needed. The launcher passed to the window is a lambda, so no program is
 * started. The helpers keep the event loop turning while a test waits, since the window changes
 * only when events are handled.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <atomic>
#include <future>

#include "updater/progress_window.h"
#include "updater/update_apply_error.h"

using chenglan::updater::Progress;
using chenglan::updater::ProgressWindow;
using chenglan::updater::UpdateApplyError;

namespace {

// Finds widgets by object name, so renaming one in the window breaks these tests; findChild
// returns null for an unknown name.
QString text_of(const ProgressWindow& window, const char* name) {
    return window.findChild<QLabel*>(QString::fromLatin1(name))->text();
}

struct Shown {
    QString status, percent, hint;
    int bar = -1;
    bool button = false;
};

Shown shown(const ProgressWindow& window) {
    // Qt reports a child as visible only while its window is shown too, so `button` says something
    // only after show().
    return {text_of(window, "status"), text_of(window, "percent"), text_of(window, "hint"),
            window.findChild<QProgressBar*>("progress")->value(),
            window.findChild<QPushButton*>("closeButton")->isVisible()};
}

// A job that reports one step and then waits for the test to let it finish.
struct GatedJob {
    std::shared_ptr<std::promise<void>> gate = std::make_shared<std::promise<void>>();
    ProgressWindow::Job job(const QString& error) {
        // A promise hands out its future once, so call job() once per GatedJob. The shared future
        // keeps the lambda copyable.
        auto released = gate->get_future().share();
        return [released, error](const Progress& progress) {
            // A value above 100 comes first, and the tests then wait for the 47 that follows, so
            // the later report must replace it.
            progress(140, QStringLiteral("正在生成更新文件：bin/engine"));
            progress(47, QStringLiteral("正在生成更新文件：bin/engine"));
            // Blocks the thread that runs the job. start() must therefore run it off the GUI
            // thread, or the test could never get as far as opening the gate.
            released.wait();
            if (!error.isEmpty()) throw UpdateApplyError(error.toStdString());
            return QStringLiteral("/opt/app/program");
        };
    }
};

// Runs the event loop for `ms`.
void spin(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

bool wait_until(const std::function<bool()>& done, int ms) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < ms) spin(20);
    // Asks once more after the loop, so a condition met just at the deadline still counts.
    return done();
}

}  // namespace

TEST(ProgressWindow, SuccessShowsEachStepThenRestartsAndCloses) {
    GatedJob gated;
    QStringList launched;
    ProgressWindow window(gated.job(QString()), [&](const QString& path) { launched << path; });
    EXPECT_EQ(window.windowTitle(), QStringLiteral("软件更新"));
    EXPECT_EQ(window.size(), QSize(560, 260));
    EXPECT_EQ(window.minimumSize(), window.maximumSize()) << "not resizable";
    EXPECT_EQ(text_of(window, "heading"), QStringLiteral("正在更新澄岚小红书短视频矩阵系统"));
    const Shown initial = shown(window);
    EXPECT_EQ(initial.status, QStringLiteral("正在准备更新…"));
    EXPECT_EQ(initial.percent, QStringLiteral("0%"));
    EXPECT_EQ(initial.hint, QStringLiteral("更新期间请勿关闭电脑或移动软件文件。"));
    window.show();
    window.start();

    ASSERT_TRUE(wait_until([&] { return shown(window).percent == QStringLiteral("47%"); }, 5000));
    EXPECT_EQ(shown(window).status, QStringLiteral("正在生成更新文件：bin/engine"));
    EXPECT_EQ(shown(window).bar, 47);

    // Closing while it runs only asks to wait.
    window.close();
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(shown(window).status, QStringLiteral("更新正在进行，请等待完成后自动重启软件。"));

    gated.gate->set_value();
    ASSERT_TRUE(wait_until([&] { return window.state() != ProgressWindow::State::Running; }, 5000));
    const Shown done = shown(window);
    EXPECT_EQ(done.status, QStringLiteral("更新完成，正在重新打开软件…"));
    EXPECT_EQ(done.percent, QStringLiteral("100%"));
    EXPECT_EQ(done.bar, 100);
    EXPECT_EQ(done.hint, QStringLiteral("请稍候，软件将自动启动。"));
    EXPECT_FALSE(done.button);
    EXPECT_TRUE(launched.isEmpty()) << "the program starts 700 ms later";

    QElapsedTimer timer;
    timer.start();
    ASSERT_TRUE(wait_until([&] { return !launched.isEmpty(); }, 3000));
    // The timer starts only after the finished state was noticed, which can be some time into the
    // 700 ms, so the lower bound is looser. The 1700 ms bound below counts from the same start.
    EXPECT_GE(timer.elapsed(), 500);
    EXPECT_EQ(launched, QStringList{QStringLiteral("/opt/app/program")});
    ASSERT_TRUE(wait_until([&] { return !window.isVisible(); }, 3000));
    EXPECT_GE(timer.elapsed(), 1700);
    EXPECT_EQ(window.exit_status(), 0);
}

TEST(ProgressWindow, FailureShowsTheReasonAndTheCloseButton) {
    GatedJob gated;
    bool launched = false;
    // The angle brackets check that the reason reaches the label as written, not escaped as HTML.
    ProgressWindow window(gated.job(QStringLiteral("更新后文件校验失败：bin/<engine>")),
                          [&](const QString&) { launched = true; });
    window.show();
    window.start();
    gated.gate->set_value();
    ASSERT_TRUE(wait_until([&] { return window.state() == ProgressWindow::State::Failed; }, 5000));
    const Shown failed = shown(window);
    EXPECT_EQ(failed.status, QStringLiteral("更新失败"));
    EXPECT_EQ(failed.hint, QStringLiteral("失败原因：更新后文件校验失败：bin/<engine>"));
    // The last reported percentage stays; a failure neither resets it nor fills the bar.
    EXPECT_EQ(failed.percent, QStringLiteral("47%"));
    EXPECT_TRUE(failed.button);
    EXPECT_EQ(window.exit_status(), 1);
    // Longer than the 700 ms restart delay, so a launch scheduled by mistake would have happened
    // by now.
    spin(900);
    EXPECT_FALSE(launched);

    window.findChild<QPushButton*>("closeButton")->click();
    // Unlike during the run, the window may now close, and closing must not turn the exit status
    // back to 0.
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(window.exit_status(), 1);
}

TEST(ProgressWindow, ARestartThatFailsSaysSoAndExitsWithOne) {
    GatedJob gated;
    // Opened before the job starts: the promise keeps its state, so the wait returns at once.
    gated.gate->set_value();
    // The job succeeds and only the launcher throws, so the text must say that the update is done,
    // yet the exit status is still 1.
    ProgressWindow window(gated.job(QString()), [](const QString&) {
        throw UpdateApplyError("无法启动“/opt/app/program”：No such file or directory");
    });
    window.show();
    window.start();
    ASSERT_TRUE(wait_until([&] { return window.state() == ProgressWindow::State::Failed; }, 5000));
    const Shown failed = shown(window);
    EXPECT_EQ(failed.status, QStringLiteral("更新已完成，但自动重启失败"));
    EXPECT_EQ(failed.hint,
              QStringLiteral(
                  "请手动打开软件。原因：无法启动“/opt/app/program”：No such file or directory"));
    EXPECT_TRUE(failed.button);
    EXPECT_EQ(window.exit_status(), 1);
}
