#pragma once

#include <QPushButton>

namespace chenglan {

// A button in one of the style's roles: "primary", "danger", or none (the plain button).
inline QPushButton* styled_button(const QString& text, const char* role = nullptr) {
    auto* button = new QPushButton(text);
    if (role) button->setObjectName(QLatin1String(role));
    return button;
}

}  // namespace chenglan
