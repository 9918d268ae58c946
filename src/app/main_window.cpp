#include "app/main_window.h"

#include <QFile>
#include <QFileInfo>
#include <QDir>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTableWidget>
#include <QVBoxLayout>

#include "app/brand_image_label.h"
#include "app/dialogs.h"
#include "app/readable_table.h"
#include "platform/desktop.h"
#include "product/app_constants.h"
#include "services/config/json_store.h"
#include "support/time_format.h"

namespace chenglan {

namespace {
const char* const kPageTitles[] = {"运行总览", "账号中心", "发布任务", "发布记录", "系统设置"};

QFrame* card(QWidget* parent = nullptr) {
    auto* frame = new QFrame(parent);
    frame->setObjectName(QStringLiteral("card"));
    return frame;
}

QPushButton* primary_button(const QString& text) {
    auto* button = new QPushButton(text);
    button->setObjectName(QStringLiteral("primary"));
    return button;
}
}  // namespace

QString MainWindow::page_title(int index) {
    return index >= 0 && index < PAGE_COUNT ? QString::fromUtf8(kPageTitles[index]) : QString();
}

MainWindow::MainWindow(JsonStore& store, AppPaths paths, QWidget* parent)
    : QMainWindow(parent), store_(store), paths_(std::move(paths)) {
    setWindowTitle(APP_WINDOW_TITLE);
    setWindowIcon(QIcon(paths_.asset(APP_ICON_FILE_NAME)));
    resize(1740, 980);
    setMinimumSize(1440, 760);
    setup_ui();
}

std::pair<QWidget*, QVBoxLayout*> MainWindow::page_container() {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 14, 0, 0);
    return {page, layout};
}

void MainWindow::setup_ui() {
    auto* root = new QWidget;
    root->setObjectName(QStringLiteral("root"));
    auto* root_layout = new QHBoxLayout(root);
    root_layout->setContentsMargins(0, 0, 0, 0);
    root_layout->setSpacing(0);
    root_layout->addWidget(build_sidebar());

    auto* content = new QVBoxLayout;
    content->setContentsMargins(24, 18, 24, 24);
    content->addWidget(build_topbar());
    stack_ = new QStackedWidget;
    content->addWidget(stack_, 1);
    root_layout->addLayout(content, 1);
    setCentralWidget(root);

    stack_->addWidget(build_dashboard());
    stack_->addWidget(build_placeholder_page(ACCOUNTS, false, false));
    stack_->addWidget(build_placeholder_page(TASKS, true, false));
    stack_->addWidget(build_placeholder_page(RECORDS, false, false));
    stack_->addWidget(build_placeholder_page(SETTINGS, false, true));
    switch_page(DASHBOARD);
}

QWidget* MainWindow::build_sidebar() {
    auto* sidebar = new QFrame;
    sidebar->setObjectName(QStringLiteral("sidebar"));
    sidebar->setFixedWidth(290);
    auto* layout = new QVBoxLayout(sidebar);
    layout->setContentsMargins(12, 10, 12, 16);

    auto* brand = new BrandImageLabel(paths_.asset(BRAND_IMAGE_FILE_NAME));
    brand->setFixedSize(260, 84);
    layout->addWidget(brand);

    for (int i = 0; i < PAGE_COUNT; ++i) {
        auto* button = new QPushButton(page_title(i));
        button->setObjectName(QStringLiteral("nav"));
        button->setCheckable(true);
        connect(button, &QPushButton::clicked, this, [this, i] { switch_page(i); });
        nav_buttons_.append(button);
        layout->addWidget(button);
    }
    auto* website = new QPushButton(QStringLiteral("前往官网"));
    website->setObjectName(QStringLiteral("nav"));
    connect(website, &QPushButton::clicked, this, &MainWindow::open_website);
    layout->addWidget(website);
    layout->addStretch(1);

    auto* version = new QLabel(QStringLiteral("服务就绪\n") + APP_VERSION);
    version->setStyleSheet(QStringLiteral("color:#687186;padding:12px;"));
    layout->addWidget(version);
    return sidebar;
}

QWidget* MainWindow::build_topbar() {
    auto* topbar = new QFrame;
    topbar->setObjectName(QStringLiteral("topbar"));
    auto* layout = new QHBoxLayout(topbar);
    title_label_ = new QLabel(page_title(DASHBOARD));
    title_label_->setObjectName(QStringLiteral("title"));
    layout->addWidget(title_label_);
    layout->addStretch(1);
    // The pre-run check and the task wizard are wired in by the pages that own them.
    layout->addWidget(new QPushButton(QStringLiteral("运行前检测")));
    layout->addWidget(primary_button(QStringLiteral("＋ 新建发布任务")));
    return topbar;
}

QWidget* MainWindow::build_dashboard() {
    auto [page, layout] = page_container();

    auto* hero = card();
    auto* hero_layout = new QHBoxLayout(hero);
    auto* hero_text = new QVBoxLayout;
    auto* running = new QLabel(QStringLiteral("●  自动发布服务运行中"));
    running->setStyleSheet(QStringLiteral("color:#25a56a;font-weight:600;"));
    auto* heading = new QLabel(QStringLiteral("今天的矩阵发布正在有序进行"));
    heading->setObjectName(QStringLiteral("title"));
    auto* muted = new QLabel(QStringLiteral("每个账号独立运行，异常账号不会影响其他发布任务。"));
    muted->setObjectName(QStringLiteral("muted"));
    hero_text->addWidget(running);
    hero_text->addWidget(heading);
    hero_text->addWidget(muted);
    hero_layout->addLayout(hero_text, 1);
    hero_layout->addWidget(primary_button(QStringLiteral("＋ 新建发布任务")));
    layout->addWidget(hero);

    auto* metrics = new QHBoxLayout;
    for (const char* caption : {"今日已发布", "运行中账号", "队列待发布", "今日成功率"}) {
        auto* metric = card();
        auto* metric_layout = new QVBoxLayout(metric);
        auto* caption_label = new QLabel(QString::fromUtf8(caption));
        caption_label->setObjectName(QStringLiteral("muted"));
        auto* value = new QLabel(QStringLiteral("0"));
        value->setObjectName(QStringLiteral("title"));
        metric_layout->addWidget(caption_label);
        metric_layout->addWidget(value);
        metric_values_.append(value);
        metrics->addWidget(metric);
    }
    layout->addLayout(metrics);

    auto* accounts = card();
    auto* accounts_layout = new QVBoxLayout(accounts);
    auto* header = new QHBoxLayout;
    auto* header_text = new QVBoxLayout;
    auto* heading2 = new QLabel(QStringLiteral("账号运行状态"));
    heading2->setStyleSheet(QStringLiteral("font-weight:700;"));
    auto* hint = new QLabel(QStringLiteral("每个账号独立运行，异常不会影响其他任务"));
    hint->setStyleSheet(QStringLiteral("color:#8c95a6;"));
    header_text->addWidget(heading2);
    header_text->addWidget(hint);
    header->addLayout(header_text, 1);
    auto* refresh = new QPushButton(QStringLiteral("刷新"));
    connect(refresh, &QPushButton::clicked, this, &MainWindow::refresh_dashboard);
    header->addWidget(refresh);
    accounts_layout->addLayout(header);

    dashboard_table_ = readable_table(new QTableWidget(0, 5));
    dashboard_table_->setHorizontalHeaderLabels({QStringLiteral("账号"), QStringLiteral("当前任务"),
                                                 QStringLiteral("今日进度"), QStringLiteral("运行状态"),
                                                 QStringLiteral("浏览器模式")});
    dashboard_table_->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    dashboard_table_->verticalHeader()->setVisible(false);
    dashboard_table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    accounts_layout->addWidget(dashboard_table_, 1);
    layout->addWidget(accounts, 1);
    return page;
}

QWidget* MainWindow::build_placeholder_page(int index, bool with_log_pane, bool hidden_log_pane) {
    auto [page, layout] = page_container();
    auto* body = card();
    auto* body_layout = new QVBoxLayout(body);
    auto* note = new QLabel(page_title(index));
    note->setObjectName(QStringLiteral("muted"));
    body_layout->addWidget(note);
    body_layout->addStretch(1);
    layout->addWidget(body, 1);
    if (with_log_pane || hidden_log_pane) {
        auto* pane = new QPlainTextEdit;
        pane->setReadOnly(true);
        pane->setObjectName(QStringLiteral("log"));
        pane->setVisible(!hidden_log_pane);
        layout->addWidget(pane);
        log_panes_.append(pane);
    }
    return page;
}

int MainWindow::current_page() const { return stack_->currentIndex(); }

void MainWindow::switch_page(int index) {
    if (index < 0 || index >= PAGE_COUNT) return;
    stack_->setCurrentIndex(index);
    title_label_->setText(page_title(index));
    for (int i = 0; i < nav_buttons_.size(); ++i) nav_buttons_[i]->setChecked(i == index);
    if (index == DASHBOARD) refresh_dashboard();
}

void MainWindow::refresh_dashboard() {
    const QList<Account> accounts = store_.account_book().accounts();
    int logged_in = 0;
    for (const Account& a : accounts) logged_in += a.status == QStringLiteral("登录正常") ? 1 : 0;
    // Task figures join once the task workbooks are listed by their service.
    metric_values_[0]->setText(QStringLiteral("0"));
    metric_values_[1]->setText(QString::number(logged_in));
    metric_values_[2]->setText(QStringLiteral("0"));
    metric_values_[3]->setText(QStringLiteral("—"));

    // Follows the settings page's headless box once that page exists; until then browsers run
    // without a window.
    const QString browser_mode = QStringLiteral("无窗口");
    dashboard_table_->setRowCount(int(accounts.size()));
    for (int row = 0; row < accounts.size(); ++row) {
        const QStringList cells = {accounts[row].name, QStringLiteral("暂无任务"),
                                   QStringLiteral("0 / 0"), accounts[row].status, browser_mode};
        for (int col = 0; col < cells.size(); ++col) {
            dashboard_table_->setItem(row, col, new QTableWidgetItem(cells[col]));
        }
    }
}

void MainWindow::append_log(const QString& message) {
    const QString line = timefmt::log_line(message);
    for (QPlainTextEdit* pane : log_panes_) {
        pane->appendPlainText(line);
        pane->verticalScrollBar()->setValue(pane->verticalScrollBar()->maximum());
    }
    const QString log_file = paths_.runtime_log_file();
    QDir().mkpath(QFileInfo(log_file).absolutePath());
    QFile file(log_file);
    if (file.open(QIODevice::WriteOnly | QIODevice::Append)) file.write((line + '\n').toUtf8());
}

void MainWindow::open_website() {
    if (!platform::open_with_desktop(store_.settings().website_url())) {
        dialogs::warning(this, QStringLiteral("无法打开"), QStringLiteral("暂时无法打开官网，请稍后重试。"));
    }
}

}  // namespace chenglan
