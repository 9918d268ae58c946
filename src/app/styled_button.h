#pragma once

#include <QHBoxLayout>
#include <QPushButton>
#include <QWidget>
#include <initializer_list>

namespace chenglan {

// A button in one of the style's roles: "primary", "danger", or none (the plain button).
inline QPushButton* styled_button(const QString& text, const char* role = nullptr) {
    auto* button = new QPushButton(text);
    if (role) button->setObjectName(QLatin1String(role));
    return button;
}

// The buttons of one table row, side by side. A cell widget gets the cell less the style's item
// padding (42 px of a 60 px row), so these buttons are lower than elsewhere; a disabled one
// must look it.
inline QWidget* row_actions(std::initializer_list<QPushButton*> buttons) {
    auto* widget = new QWidget;
    widget->setStyleSheet(QStringLiteral(
        "QPushButton { min-height: 34px; padding: 0 10px; }"
        "QPushButton:disabled { color: #a3abb9; background: #f4f6fa; border-color: #e2e6ed; }"));
    auto* row = new QHBoxLayout(widget);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    for (QPushButton* button : buttons) row->addWidget(button);
    return widget;
}

}  // namespace chenglan
