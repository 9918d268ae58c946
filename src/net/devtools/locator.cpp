/*
 * Turns locator notation into a Locator, and that into JSON for the page-side finder.
 * parse_locator tries the "@", "tag:" and "text" forms in turn and leaves attribute conditions to
 * parse_attribute; text that fits no form ends in invalid(), which throws.
 */
#include "net/devtools/locator.h"

#include <QRegularExpression>

#include "support/error.h"

namespace chenglan::devtools {

namespace {

[[noreturn]] void invalid(const QString& text) {
    throw Error(QStringLiteral("无法识别的元素定位：%1").arg(text));
}

// Leaves *out alone for other characters, so parse_locator can use the result to test for the
// "text" form.
bool match_from(QChar op, Locator::Match* out) {
    if (op == QLatin1Char('=')) {
        *out = Locator::Match::Equals;
    } else if (op == QLatin1Char('^')) {
        *out = Locator::Match::BeginsWith;
    } else if (op == QLatin1Char(':')) {
        *out = Locator::Match::Contains;
    } else {
        return false;
    }
    return true;
}

// "A=V" after the "@" (or "@@"): the name runs up to the first operator, the value is the rest.
void parse_attribute(const QString& rest, const QString& whole, Locator* loc) {
    // "href^a=b" gives name "href", BeginsWith and value "a=b", since later operators belong to
    // the value. Position 0 would be an empty name and -1 no operator; both are refused.
    const int op = rest.indexOf(QRegularExpression(QStringLiteral("[=^:]")));
    if (op <= 0) invalid(whole);
    const QString name = rest.left(op);
    static const QRegularExpression kName(QStringLiteral("^[^\\s\"'>/=]+$"));
    if (!kName.match(name).hasMatch()) invalid(whole);
    loc->attribute = name;
    match_from(rest.at(op), &loc->match);
    loc->value = rest.mid(op + 1);
}

}  // namespace

Json Locator::to_json() const {
    Json j = Json::object();
    j["tag"] = json::str(tag);
    j["attribute"] = json::str(attribute);
    j["ownText"] = own_text;
    // kFind compares against these same symbols and treats anything but "=" and "^" as contains,
    // so both sides must change together.
    j["match"] = match == Match::Equals ? "=" : match == Match::BeginsWith ? "^" : ":";
    j["value"] = json::str(value);
    return j;
}

Locator parse_locator(const QString& text) {
    Locator loc;
    if (text.startsWith(QLatin1Char('@'))) {
        parse_attribute(text.mid(1), text, &loc);
        return loc;
    }
    if (text.startsWith(QLatin1String("tag:"))) {
        const QString rest = text.mid(4);
        // For "tag:div@@class=a" the rest is "div@@class=a" and at is 3, leaving "div" as the tag
        // and "class=a" for parse_attribute.
        const int at = rest.indexOf(QLatin1String("@@"));
        loc.tag = at < 0 ? rest : rest.left(at);
        static const QRegularExpression kTag(QStringLiteral("^[A-Za-z][A-Za-z0-9-]*$"));
        if (!kTag.match(loc.tag).hasMatch()) invalid(text);
        if (at >= 0) parse_attribute(rest.mid(at + 2), text, &loc);
        return loc;
    }
    // The size test guards at(4). "text=" passes with an empty value.
    if (text.startsWith(QLatin1String("text")) && text.size() > 4 &&
        match_from(text.at(4), &loc.match)) {
        loc.own_text = true;
        loc.value = text.mid(5);
        return loc;
    }
    invalid(text);
}

}  // namespace chenglan::devtools
