#pragma once

#include <QString>

#include "support/json_io.h"

namespace chenglan::devtools {

// One parsed element locator:
//   @A=V  @A^V  @A:V             attribute A equals / begins with / contains V
//   tag:T                        tag name T (any case)
//   tag:T@@A=V  tag:T@@A^V  tag:T@@A:V
//   text=V  text^V  text:V       the element's own text (its direct text nodes joined, trimmed)
// "@class=a b" compares the whole attribute text, so it needs exactly those classes in that order.
struct Locator {
    enum class Match { Equals, BeginsWith, Contains };

    QString tag;        // empty: any element
    QString attribute;  // empty: no attribute condition
    bool own_text = false;
    Match match = Match::Equals;
    QString value;

    bool operator==(const Locator& o) const {
        return tag == o.tag && attribute == o.attribute && own_text == o.own_text &&
               match == o.match && value == o.value;
    }
    // The form the page-side finder takes.
    Json to_json() const;
};

// Throws chenglan::Error "无法识别的元素定位：…" for anything outside the notation.
Locator parse_locator(const QString& text);

}  // namespace chenglan::devtools
