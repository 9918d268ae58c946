/*
 * Keeps a row total, a page size and a one-based page number, and turns button and size choices
 * into changed(), on which a table can redraw. The page is clamped to the existing pages whenever
 * a total is set or a move is made. Setting a total emits nothing, so a slot of changed() can call
 * page_slice without starting a loop.
 */
#include "app/pagination_bar.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

namespace chenglan {

PaginationBar::PaginationBar(int default_size, const QList<int>& sizes, QWidget* parent)
    : QWidget(parent),
      total_label_(new QLabel(this)),
      size_box_(new QComboBox(this)),
      prev_(new QPushButton(QStringLiteral("上一页"), this)),
      page_label_(new QLabel(this)),
      next_(new QPushButton(QStringLiteral("下一页"), this)) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 4, 0, 0);
    layout->setSpacing(8);
    layout->addStretch(1);
    layout->addWidget(total_label_);
    layout->addWidget(size_box_);
    layout->addWidget(prev_);
    layout->addWidget(page_label_);
    layout->addWidget(next_);

    for (int size : sizes) {
        size_box_->addItem(size == 0 ? QStringLiteral("全部") : QStringLiteral("%1 条/页").arg(size),
                           size);
    }
    const int default_index = sizes.indexOf(default_size);
    if (default_index >= 0) size_box_->setCurrentIndex(default_index);

    // Connected after the box is filled and its default chosen, so construction emits nothing.
    connect(size_box_, qOverload<int>(&QComboBox::currentIndexChanged), this, [this] {
        page_ = 1;
        set_total(total_);
        Q_EMIT changed();
    });
    connect(prev_, &QPushButton::clicked, this, &PaginationBar::previous_page);
    connect(next_, &QPushButton::clicked, this, &PaginationBar::next_page);
    update_labels();
}

// 0 stands for one page with every row, and is also the answer when there are no sizes.
int PaginationBar::page_size() const {
    return size_box_->count() ? size_box_->currentData().toInt() : 0;
}

int PaginationBar::page_count() const {
    const int size = page_size();
    if (size <= 0) return 1;
    // Rounds up: 41 rows at 20 a page give (41 + 19) / 20 = 3 pages; 0 rows still give 1.
    return qMax(1, (total_ + size - 1) / size);
}

void PaginationBar::set_total(int count) {
    total_ = qMax(0, count);
    // At 20 a page, a drop from 41 rows to 40 moves page 3 back to 2.
    page_ = qBound(1, page_, page_count());
    update_labels();
}

void PaginationBar::reset() {
    page_ = 1;
    update_labels();
}

void PaginationBar::previous_page() { go_to(page_ - 1); }
void PaginationBar::next_page() { go_to(page_ + 1); }
void PaginationBar::select_size_index(int index) { size_box_->setCurrentIndex(index); }

void PaginationBar::go_to(int page) {
    const int bounded = qBound(1, page, page_count());
    // A move past either end lands on the current page and emits nothing.
    if (bounded == page_) return;
    page_ = bounded;
    update_labels();
    Q_EMIT changed();
}

void PaginationBar::update_labels() {
    const int pages = page_count();
    total_label_->setText(QStringLiteral("共 %1 条").arg(total_));
    page_label_->setText(QStringLiteral("第 %1 / %2 页").arg(page_).arg(pages));
    prev_->setEnabled(page_ > 1);
    next_->setEnabled(page_ < pages);
}

}  // namespace chenglan
