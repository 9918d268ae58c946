#pragma once

#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <string>

#include "support/json_io.h"

namespace chenglan::devtools {

namespace detail {
struct Core;
}

// One element of a page, as found by Tab::find. Valid until the page navigates or re-renders it;
// afterwards every call fails with a message saying the element is gone. Copies are cheap and
// refer to the same element.
class Element {
  public:
    // A real left click at the centre of the element's visible box, after scrolling it into view:
    // mouse moved, pressed, released, so the page sees a person's click (and may open a file
    // chooser). An element without a visible box cannot be clicked.
    void click() const;
    // Clicks and answers the file chooser that the click opens with `paths` (absolute or
    // relative to the working folder; each must be an existing file). Fails when no chooser
    // opens within `timeout_ms`.
    void click_and_choose_files(const QStringList& paths, int timeout_ms = 5000) const;
    // Puts `paths` into this <input type=file> directly, as the chooser would.
    void set_files(const QStringList& paths) const;

    // Focuses the element (or the editable field inside it), selects everything and deletes it
    // with real key events.
    void clear() const;
    // Focuses the element and inserts `text` as typed text; inputs, text areas and
    // content-editable editors alike. Without clearing, the text goes after what is there.
    void type(const QString& text, bool clear_first = false) const;

    QString text() const;
    // The attribute's value; nullopt when the element has no such attribute.
    std::optional<QString> attribute(const QString& name) const;

    Element(std::shared_ptr<detail::Core> core, std::string session_id, std::string object_id);

  private:
    Json call(const std::string& method, Json params) const;
    Json call_function(const char* declaration, Json arguments) const;
    void focus() const;
    void press_key(const Json& key_down, const Json& key_up) const;
    void put_files(const QStringList& paths, Json target) const;

    std::shared_ptr<detail::Core> core_;
    std::string session_id_;
    std::string object_id_;
};

}  // namespace chenglan::devtools
