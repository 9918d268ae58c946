#pragma once

#include <gtest/gtest.h>

#include <QTimer>
#include <functional>

#include "app/proxy_manager_dialog.h"

namespace chenglan::testing {

// Opens the manager's modal proxy editor with `open` and works it with `act` while it is shown.
// An editor still open afterwards (a refused save) is cancelled, so the test goes on.
inline void with_proxy_editor(ProxyManagerDialog& manager, const std::function<void()>& open,
                              const std::function<void(ProxyEditorDialog&)>& act) {
    bool acted = false;
    // Gone with this function, so it cannot fire later when `open` showed no editor.
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &manager, [&] {
        auto* editor = manager.findChild<ProxyEditorDialog*>();
        if (!editor) return;
        acted = true;
        act(*editor);
        if (editor->isVisible()) editor->reject();
    });
    timer.start(0);
    open();
    EXPECT_TRUE(acted) << "no proxy editor was opened";
}

}  // namespace chenglan::testing
