/*
 * Implements the in-memory task row and its JSON form. A row keeps two parallel lists, headers and
 * values, and a lookup finds the header's place in the first to read the second, so the
 * constructor, from_json and set_text each keep their lengths equal. value_of and json_of
 * translate single cells in the two directions. The header list may be shared between rows and is
 * never changed in place; a row that needs another list gets a new one.
 */
#include "services/tasks/task_row.h"

#include <climits>
#include <cmath>

#include "support/text.h"
#include "xlsx/number_format.h"

namespace chenglan {

const char* const TASK_ROW_INDEX_KEY = "__task_row_index";
const char* const TASK_EXCEL_ROW_KEY = "__task_excel_row";

namespace {

// Lets headers() return a reference even for a default-constructed row, whose header pointer is
// null.
const QVector<QString>& no_headers() {
    static const QVector<QString> empty;
    return empty;
}

std::optional<int> int_of(qint64 n) {
    if (n < INT_MIN || n > INT_MAX) return std::nullopt;
    return int(n);
}

// A whole number, also written as text, names a row; 2.5 does not.
std::optional<int> stable_index_of(const Json& v) {
    // Fractions are turned away before the conversion; 3.0 equals its floor and goes on.
    if (v.is_number_float() && v.get<double>() != std::floor(v.get<double>())) return std::nullopt;
    qint64 n = 0;
    if (!json::as_whole_number(v, &n)) return std::nullopt;
    return int_of(n);
}

std::optional<int> sheet_row_of(const Json& v) {
    qint64 n = 0;
    // Stricter than the stable index: the text "5" is no sheet row.
    if (!v.is_number() || !json::as_whole_number(v, &n)) return std::nullopt;
    return int_of(n);
}

TaskValue value_of(const Json& v) {
    using Kind = TaskValue::Kind;
    if (v.is_null()) return {};
    if (v.is_string()) return {Kind::Text, json::to_qstring(v)};
    if (v.is_boolean())
        return {Kind::Boolean, v.get<bool>() ? QStringLiteral("TRUE") : QStringLiteral("FALSE")};
    // Tested before the signed case because is_number_integer() is also true for unsigned numbers,
    // and reading a value above the signed 64-bit range as signed would change it.
    if (v.is_number_unsigned()) return {Kind::Number, QString::number(v.get<qulonglong>())};
    if (v.is_number_integer()) return {Kind::Number, QString::number(v.get<qlonglong>())};
    if (v.is_number()) return {Kind::Number, xlsx::number_text(v.get<double>())};
    // What remains is an array or object, kept as its JSON text.
    return {Kind::Text, QString::fromStdString(v.dump())};
}

Json json_of(const TaskValue& v) {
    switch (v.kind) {
        case TaskValue::Kind::Empty:
            return nullptr;
        case TaskValue::Kind::Boolean:
            return v.text == QLatin1String("TRUE");
        case TaskValue::Kind::Number: {
            bool whole = false;
            // "12" goes out as an integer and "2.5" as a double, so a whole number does not gain a
            // decimal point on its way through JSON.
            const qlonglong n = v.text.toLongLong(&whole);
            if (whole) return n;
            return v.text.toDouble();
        }
        case TaskValue::Kind::Text:
            break;
    }
    return json::str(v.text);
}

}  // namespace

TaskRow::TaskRow(TaskHeaders headers, QVector<TaskValue> values, std::optional<int> index,
                 std::optional<int> excel_row)
    : headers_(std::move(headers)),
      values_(std::move(values)),
      index_(index),
      excel_row_(excel_row) {
    // Enforces one value per header: missing ones become Empty, surplus ones are cut, and without
    // headers none stay. It reads the member because the parameter has been moved from.
    values_.resize(headers_ ? headers_->size() : 0);
}

TaskRow TaskRow::from_json(const Json& row) {
    TaskRow out;
    if (!row.is_object()) return out;
    QVector<QString> headers;
    headers.reserve(int(row.size()));
    out.values_.reserve(int(row.size()));
    for (auto it = row.begin(); it != row.end(); ++it) {
        if (it.key() == TASK_ROW_INDEX_KEY) {
            // An unusable value leaves the index absent, and the key does not become a column
            // either way.
            out.index_ = stable_index_of(it.value());
        } else if (it.key() == TASK_EXCEL_ROW_KEY) {
            out.excel_row_ = sheet_row_of(it.value());
        } else {
            headers.append(QString::fromStdString(it.key()));
            out.values_.append(value_of(it.value()));
        }
    }
    out.headers_ = std::make_shared<const QVector<QString>>(std::move(headers));
    return out;
}

QList<TaskRow> TaskRow::list_from_json(const Json& rows) {
    QList<TaskRow> out;
    if (!rows.is_array()) return out;
    out.reserve(int(rows.size()));
    for (const Json& item : rows) {
        // Skipped items leave no gap, so later rows move up in the list; their stored index does
        // not depend on that place.
        if (!item.is_object()) continue;
        TaskRow row = from_json(item);
        // Only the previous row is compared. from_json always sets a header list for an object, so
        // row.headers_ can be dereferenced here.
        if (!out.isEmpty() && out.last().headers_ && *out.last().headers_ == *row.headers_)
            row.headers_ = out.last().headers_;
        out.append(std::move(row));
    }
    return out;
}

Json TaskRow::to_json() const {
    Json out = Json::object();
    const QVector<QString>& names = headers();
    for (int c = 0; c < names.size(); ++c)
        out[chenglan::text::utf8(names[c])] = json_of(values_[c]);
    // Written after the cells, so the row's own index wins should a header carry the same name.
    if (index_) out[TASK_ROW_INDEX_KEY] = *index_;
    if (excel_row_) out[TASK_EXCEL_ROW_KEY] = *excel_row_;
    return out;
}

Json TaskRow::list_to_json(const QList<TaskRow>& rows) {
    Json out = Json::array();
    for (const TaskRow& row : rows) out.push_back(row.to_json());
    return out;
}

const QVector<QString>& TaskRow::headers() const {
    return headers_ ? *headers_ : no_headers();
}

int TaskRow::column_of(const QString& header) const {
    const QVector<QString>& names = headers();
    for (int c = 0; c < names.size(); ++c) {
        if (names[c] == header) return c;
    }
    return -1;
}

// The pointer goes into the row's own values and does not outlive the row or a set_text that adds
// a column.
const TaskValue* TaskRow::value(const QString& header) const {
    const int c = column_of(header);
    return c < 0 ? nullptr : &values_[c];
}

QString TaskRow::text(const QString& header) const {
    const int c = column_of(header);
    return c < 0 ? QString() : values_[c].text;
}

void TaskRow::set_text(const QString& header, const QString& text) {
    int c = column_of(header);
    if (c < 0) {
        // The list may belong to other rows too, so the new header goes into a copy; the others
        // keep their columns.
        QVector<QString> names = headers();
        names.append(header);
        headers_ = std::make_shared<const QVector<QString>>(std::move(names));
        values_.append(TaskValue{});
        c = int(values_.size()) - 1;
    }
    values_[c] = TaskValue{TaskValue::Kind::Text, text};
}

bool TaskRow::operator==(const TaskRow& o) const {
    // Headers are compared by content, so rows that do not share a list can still be equal.
    return headers() == o.headers() && values_ == o.values_ && index_ == o.index_ &&
           excel_row_ == o.excel_row_;
}

}  // namespace chenglan
