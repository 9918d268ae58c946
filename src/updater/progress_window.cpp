/*
 * Shows an update's progress and hands over to the updated program when it ends. start() runs the
 * job on a worker thread, which touches no widget: it pushes events into a queue shared with the
 * window. A timer on the window's own thread calls poll(), which empties the queue, updates the
 * widgets and passes the job's outcome to succeed() or fail(). After a success, restart() calls
 * the launcher and then closes the window. state_ ties the steps together: it ends the polling,
 * stops a second launch and decides whether closeEvent() lets the window go.
 */
#include "updater/progress_window.h"

#include <QCloseEvent>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>
#include <thread>

#include "updater/updater_constants.h"

namespace chenglan::updater {

void UpdateEventQueue::push(UpdateEvent event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
}

// Swaps the whole queue out under the lock, so the worker is held up only for the swap and not
// while the window handles the events. They come back in the order they were pushed; the result is
// empty when nothing is waiting.
std::deque<UpdateEvent> UpdateEventQueue::take_all() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::deque<UpdateEvent> taken;
    taken.swap(events_);
    return taken;
}

namespace {

// The heading, status and percentage are 22 px. The hint and the button are smaller: a failure
// reason runs to two lines, which must fit with the button in the fixed window.
constexpr int kTextPixels = 22;
constexpr int kHintPixels = 16;

// Qt tries the families in this order and takes one that is installed. Sizes are in pixels, like
// the fixed window size, so the text keeps its proportion to the layout.
QFont window_font(bool bold, int pixels = kTextPixels) {
    QFont font;
    font.setFamilies({QStringLiteral("Microsoft YaHei UI"), QStringLiteral("Microsoft YaHei"),
                      QStringLiteral("Noto Sans CJK SC")});
    font.setPixelSize(pixels);
    font.setBold(bold);
    return font;
}

// The label is created without a parent; the caller must add it to a layout of the window, which
// then gives it an owner.
QLabel* make_label(const QString& text, const QString& name, const char* colour, bool bold,
                   int pixels = kTextPixels) {
    auto* label = new QLabel(text);
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);  // error texts may hold anything
    label->setFont(window_font(bold, pixels));
    label->setStyleSheet(QStringLiteral("color: %1;").arg(QLatin1String(colour)));
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    return label;
}

}  // namespace

ProgressWindow::ProgressWindow(Job job, Launcher launcher, QWidget* parent)
    : QWidget(parent), job_(std::move(job)), launcher_(std::move(launcher)) {
    setWindowTitle(QStringLiteral("软件更新"));
    setFixedSize(560, 260);
    setObjectName(QStringLiteral("updaterWindow"));
    // The "#" selectors match object names, so they must stay equal to the names given with
    // setObjectName() here and below.
    setStyleSheet(QStringLiteral(
        "#updaterWindow { background: #f5f7fb; }"
        "#card { background: #ffffff; }"
        "#closeButton { color: #ffffff; background: #ff5757; border: none; padding: 3px 18px; }"));
    setAttribute(Qt::WA_StyledBackground);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(18, 18, 18, 18);
    auto* card = new QFrame;
    card->setObjectName(QStringLiteral("card"));
    outer->addWidget(card);
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(30, 24, 30, 24);
    column->setSpacing(3);

    column->addWidget(make_label(QStringLiteral("正在更新") + APP_NAME, QStringLiteral("heading"),
                                 "#17233d", true));
    status_ =
        make_label(QStringLiteral("正在准备更新…"), QStringLiteral("status"), "#667085", false);
    column->addWidget(status_);

    auto* row = new QHBoxLayout;
    bar_ = new QProgressBar;
    bar_->setObjectName(QStringLiteral("progress"));
    bar_->setOrientation(Qt::Horizontal);
    bar_->setRange(0, 100);
    bar_->setValue(0);
    bar_->setTextVisible(false);
    row->addWidget(bar_, 1);
    percent_ = make_label(QStringLiteral("0%"), QStringLiteral("percent"), "#ff5757", true);
    percent_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // Five digit widths hold "100%", whose percent sign is wider than a digit: with a 12 px digit
    // the label is 60 px. The fixed width keeps the bar from shrinking as the number grows from
    // "0%" to "100%".
    percent_->setFixedWidth(QFontMetrics(percent_->font()).horizontalAdvance(QLatin1Char('0')) * 5);
    row->addWidget(percent_);
    column->addLayout(row);

    hint_ = make_label(QStringLiteral("更新期间请勿关闭电脑或移动软件文件。"),
                       QStringLiteral("hint"), "#98a2b3", false, kHintPixels);
    hint_->setWordWrap(true);
    // Keeps two lines free from the start, as a failure reason may need them: a line spacing of 21
    // px gives 44 px.
    hint_->setMinimumHeight(QFontMetrics(hint_->font()).lineSpacing() * 2 + 2);
    hint_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    column->addWidget(hint_);

    close_button_ = new QPushButton(QStringLiteral("关闭"));
    close_button_->setObjectName(QStringLiteral("closeButton"));
    close_button_->setFlat(true);
    close_button_->setFont(window_font(false, kHintPixels));
    close_button_->setCursor(Qt::PointingHandCursor);
    close_button_->hide();
    connect(close_button_, &QPushButton::clicked, this, &QWidget::close);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(close_button_);
    column->addLayout(buttons);
    column->addStretch(1);

    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        // Puts the window's middle on the middle of the usable area. For a 1920 x 1040 area at the
        // origin the centre is (959, 519), so the corner goes to (679, 389).
        move(area.center() - QPoint(width() / 2, height() / 2));
    }

    poll_timer_ = new QTimer(this);
    poll_timer_->setInterval(80);
    connect(poll_timer_, &QTimer::timeout, this, [this] { poll(); });
}

void ProgressWindow::start() {
    // The thread gets its own copies of the job and of the shared queue pointer and never captures
    // `this`. It is detached, so it may outlive the window; the queue then lives until the last
    // holder lets go.
    std::shared_ptr<UpdateEventQueue> queue = queue_;
    Job job = job_;
    std::thread([queue, job] {
        const Progress progress = [queue](int percent, const QString& message) {
            // Percentages outside the bar's range are pulled in: 120 becomes 100 and -5 becomes 0.
            queue->push({UpdateEvent::Kind::Step, std::clamp(percent, 0, 100), message});
        };
        try {
            // The job runs to its end before this push, so its outcome is queued behind the steps
            // it reported. If it throws, nothing is pushed here and a handler below queues the
            // failure instead.
            queue->push({UpdateEvent::Kind::Succeeded, 100, job(progress)});
        } catch (const std::exception& e) {
            queue->push({UpdateEvent::Kind::Failed, 0, QString::fromUtf8(e.what())});
        } catch (...) {
            queue->push({UpdateEvent::Kind::Failed, 0, QStringLiteral("未知错误")});
        }
    }).detach();
    poll_timer_->start();
}

void ProgressWindow::poll() {
    for (const UpdateEvent& event : queue_->take_all()) {
        // A final event earlier in the same batch has already set the closing texts; a later step
        // must not overwrite them.
        if (state_ != State::Running) break;
        switch (event.kind) {
            case UpdateEvent::Kind::Step:
                bar_->setValue(event.percent);
                // Only "%1" is a placeholder; the last "%" has no digit after it and stays, so 7
                // gives "7%".
                percent_->setText(QStringLiteral("%1%").arg(event.percent));
                status_->setText(event.text);
                break;
            case UpdateEvent::Kind::Succeeded:
                succeed(event.text);
                break;
            case UpdateEvent::Kind::Failed:
                fail(event.text);
                break;
        }
    }
    if (state_ != State::Running) poll_timer_->stop();
}

void ProgressWindow::succeed(const QString& launch_path) {
    state_ = State::Succeeded;
    // Provisional: restart() sets it back to 1 if the launcher throws.
    exit_status_ = 0;
    launch_path_ = launch_path;
    bar_->setValue(100);
    percent_->setText(QStringLiteral("100%"));
    status_->setText(QStringLiteral("更新完成，正在重新打开软件…"));
    hint_->setText(QStringLiteral("请稍候，软件将自动启动。"));
    // Leaves the message readable for 0.7 s. With `this` as context, the call is dropped if the
    // window is destroyed first.
    QTimer::singleShot(700, this, [this] { restart(); });
}

// The bar and the percentage keep their last values, which shows how far the update came.
void ProgressWindow::fail(const QString& error) {
    state_ = State::Failed;
    exit_status_ = 1;
    status_->setText(QStringLiteral("更新失败"));
    hint_->setText(QStringLiteral("失败原因：%1").arg(error));
    close_button_->show();
}

void ProgressWindow::restart() {
    // Both the timer set in succeed() and closeEvent() can get here. Whichever comes second finds
    // another state and returns, so the program is not started twice.
    if (state_ != State::Succeeded) return;
    try {
        launcher_(launch_path_);
    } catch (const std::exception& e) {
        state_ = State::Failed;
        exit_status_ = 1;
        status_->setText(QStringLiteral("更新已完成，但自动重启失败"));
        hint_->setText(QStringLiteral("请手动打开软件。原因：%1").arg(QString::fromUtf8(e.what())));
        close_button_->show();
        return;
    }
    state_ = State::Restarting;
    // By now the state is Restarting, so closeEvent() accepts this close without launching again.
    QTimer::singleShot(1200, this, [this] { close(); });
}

void ProgressWindow::closeEvent(QCloseEvent* event) {
    if (state_ == State::Running) {
        // This text stays until the next step event replaces it.
        status_->setText(QStringLiteral("更新正在进行，请等待完成后自动重启软件。"));
        event->ignore();
        return;
    }
    // Closed while the restart is still pending: start the program now, so that an installed
    // update never ends without it.
    if (state_ == State::Succeeded) restart();
    event->accept();
}

}  // namespace chenglan::updater
