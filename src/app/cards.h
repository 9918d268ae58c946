#pragma once

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QList>
#include <QVBoxLayout>
#include <initializer_list>

namespace chenglan {

// The white rounded panel every page is built from (QFrame#card in the shared style).
inline QFrame* card() {
    auto* frame = new QFrame;
    frame->setObjectName(QStringLiteral("card"));
    return frame;
}

// A row of cards, each a muted caption over a title-styled value that starts at "0". The value
// labels are appended to `values` in caption order.
inline QHBoxLayout* metric_cards(std::initializer_list<const char*> captions,
                                 QList<QLabel*>& values) {
    auto* row = new QHBoxLayout;
    for (const char* caption : captions) {
        auto* metric = card();
        auto* layout = new QVBoxLayout(metric);
        auto* caption_label = new QLabel(QString::fromUtf8(caption));
        caption_label->setObjectName(QStringLiteral("muted"));
        auto* value = new QLabel(QStringLiteral("0"));
        value->setObjectName(QStringLiteral("title"));
        layout->addWidget(caption_label);
        layout->addWidget(value);
        values.append(value);
        row->addWidget(metric);
    }
    return row;
}

}  // namespace chenglan
