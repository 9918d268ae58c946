/*
 * Moves a copywriting pool between files and CopywritingItem lists. Loading picks a path by file
 * suffix: workbook rows and CSV records both become a table whose first row names the fields,
 * while TXT lines are split by position and need no header. Both text formats share one reader
 * that also settles the encoding. Problems are thrown as Error, so a caller gets a non-empty list
 * or nothing. Export goes the other way and writes a header row followed by one row per item.
 */
#include "copywriting/copywriting_file.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>

#include "support/error.h"
#include "support/text.h"
#include "xlsx/workbook_reader.h"
#include "xlsx/workbook_writer.h"

namespace chenglan {

// The alias map is built once, on the first call, with case-folded keys. The header is trimmed and
// folded the same way, so " Caption " finds "caption". An unknown header yields an empty string,
// which the table reader takes as a column to skip.
QString copywriting_field_for_header(const QString& header) {
    static const QHash<QString, QString> aliases = [] {
        QHash<QString, QString> map;
        const struct {
            const char* field;
            QStringList headers;
        } table[] = {
            {"caption", {"描述", "发布文案", "视频文案", "caption", "文案"}},
            {"topic", {"标签", "发布话题", "topic", "topics", "话题"}},
            {"account", {"账号", "小红书昵称", "小红书账号", "account", "指定账号"}},
            {"video", {"视频名称", "视频文件", "video", "视频", "文件名", "指定视频"}},
        };
        for (const auto& entry : table) {
            for (const QString& h : entry.headers) map.insert(h.toCaseFolded(), QString::fromLatin1(entry.field));
        }
        return map;
    }();
    return aliases.value(header.trimmed().toCaseFolded());
}

static void set_field(CopywritingItem& item, const QString& field, const QString& value) {
    if (field == QLatin1String("caption")) item.caption = value;
    else if (field == QLatin1String("topic")) item.topic = value;
    else if (field == QLatin1String("account")) item.account = value;
    else if (field == QLatin1String("video")) item.video = value;
}

// The first row is turned into one field name per column, and that list then drives every data
// row. An empty table, or one with only a header, gives an empty list.
QList<CopywritingItem> copywriting_items_from_table(const QList<QStringList>& table,
                                                    const QString& source) {
    QList<CopywritingItem> items;
    if (table.isEmpty()) return items;
    QStringList fields;
    for (const QString& header : table.first()) fields.append(copywriting_field_for_header(header));
    for (int r = 1; r < table.size(); ++r) {
        CopywritingItem item;
        item.source = source;
        // Left to right, so the rightmost column of a field wins even when its cell is empty.
        for (int c = 0; c < fields.size(); ++c) {
            // value(c) returns an empty string past the end of a row, so a CSV record shorter than
            // the header is accepted and its missing cells read as blank.
            if (!fields[c].isEmpty()) set_field(item, fields[c], table[r].value(c).trimmed());
        }
        // Rows with neither caption nor topic are dropped here, which also removes blank
        // spreadsheet rows and rows that only name an account or video.
        if (item.usable()) items.append(item);
    }
    return items;
}

QList<CopywritingItem> copywriting_items_from_lines(const QString& text, const QString& source) {
    QList<CopywritingItem> items;
    for (const QString& raw : text.split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        if (line.isEmpty()) continue;
        QStringList parts;
        int start = 0;
        // Splitting stops after three separators and the remainder stays whole: "a|b|c|d|e" gives
        // a, b, c and "d|e". Absent parts read as empty below, so a line without separators is
        // just a caption.
        for (int i = 0; i < line.size() && parts.size() < 3; ++i) {
            if (line[i] == QLatin1Char('\t') || line[i] == QLatin1Char('|')) {
                parts.append(line.mid(start, i - start));
                start = i + 1;
            }
        }
        parts.append(line.mid(start));
        CopywritingItem item;
        item.caption = parts.value(0).trimmed();
        item.topic = parts.value(1).trimmed();
        item.account = parts.value(2).trimmed();
        item.video = parts.value(3).trimmed();
        item.source = source;
        items.append(item);
    }
    return items;
}

// A character-by-character state machine. Inside quotes, commas and line breaks are plain text;
// outside they end the field or the record. Fields are not trimmed here; the table reader does
// that.
QList<QStringList> parse_csv(const QString& text) {
    QList<QStringList> records;
    QStringList record;
    QString field;
    bool quoted = false, field_started = false;
    auto end_field = [&] {
        record.append(field);
        field.clear();
        field_started = false;
    };
    auto end_record = [&] {
        end_field();
        // A record made of one empty field is a blank line and is dropped. A line holding only ","
        // has two empty fields and is kept.
        if (!(record.size() == 1 && record.first().isEmpty())) records.append(record);
        record.clear();
    };
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (quoted) {
            if (c == QLatin1Char('"')) {
                // Two quotes in a row inside a quoted field stand for one literal quote, so the
                // second is skipped instead of closing the field.
                if (i + 1 < text.size() && text[i + 1] == QLatin1Char('"')) {
                    field.append(c);
                    ++i;
                } else {
                    quoted = false;
                }
            } else {
                field.append(c);
            }
        } else if (c == QLatin1Char('"') && !field_started) {
            // A quote opens quoting only as the first character of a field; in a"b it is kept as
            // text. The flag stays set after the closing quote, so characters that follow it join
            // the same field.
            quoted = field_started = true;
        } else if (c == QLatin1Char(',')) {
            end_field();
        } else if (c == QLatin1Char('\n') || c == QLatin1Char('\r')) {
            // CRLF counts as one line break, and a lone CR or LF also ends a record.
            if (c == QLatin1Char('\r') && i + 1 < text.size() && text[i + 1] == QLatin1Char('\n')) ++i;
            end_record();
        } else {
            field.append(c);
            field_started = true;
        }
    }
    // Flushes a last record that has no trailing line break, including one whose quote was never
    // closed. After a final line break nothing is pending and no extra record appears.
    if (field_started || !field.isEmpty() || !record.isEmpty()) end_record();
    return records;
}

// The kind is used only to name the format in the encoding message.
static QString read_text_file(const QString& path, const QString& kind) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw Error(QStringLiteral("无法读取文案文件“%1”：%2").arg(QFileInfo(path).fileName(), file.errorString()));
    }
    QString text;
    if (!text::decode_utf8_or_gb18030(file.readAll(), &text)) {
        throw Error(QStringLiteral("%1 编码无法识别，请另存为 UTF-8 或 GB18030。").arg(kind));
    }
    return text;
}

QList<CopywritingItem> load_copywriting_file(const QString& path) {
    const QFileInfo info(path);
    const QString suffix = info.suffix().toLower();
    const QString source = info.fileName();
    QList<CopywritingItem> items;
    if (suffix == QLatin1String("xlsx")) {
        const xlsx::Sheet sheet = xlsx::read_active_sheet(path);
        QList<QStringList> table;
        const int columns = sheet.last_used_column();
        // Sheet rows count from 1 and the last used row is included, so row 1 becomes the header
        // at table index 0.
        for (int row = 1; row <= sheet.last_used_row(); ++row) table.append(sheet.row_texts(row, columns));
        items = copywriting_items_from_table(table, source);
    } else if (suffix == QLatin1String("csv")) {
        items = copywriting_items_from_table(parse_csv(read_text_file(path, QStringLiteral("CSV"))), source);
    } else if (suffix == QLatin1String("txt")) {
        items = copywriting_items_from_lines(read_text_file(path, QStringLiteral("TXT")), source);
    } else {
        throw Error(QStringLiteral("仅支持 XLSX、CSV 和 TXT 文案文件。"));
    }
    if (items.isEmpty()) throw Error(QStringLiteral("文件中没有识别到有效的文案或话题。"));
    return items;
}

// The first four headings are aliases known to copywriting_field_for_header, so an exported file
// can be loaded again. The fifth is not, so reloaded items take the new file's name as their
// source.
QString export_copywriting_xlsx(const QString& path, const QList<CopywritingItem>& items) {
    xlsx::WorkbookWriter writer(QStringLiteral("文案池"));
    writer.set_header({QStringLiteral("文案"), QStringLiteral("话题"), QStringLiteral("指定账号"),
                       QStringLiteral("指定视频"), QStringLiteral("来源")});
    for (const CopywritingItem& item : items) {
        writer.add_text_row({item.caption.trimmed(), item.topic.trimmed(), item.account.trimmed(),
                             item.video.trimmed(), item.source.trimmed()});
    }
    writer.freeze_panes(QStringLiteral("A2"));
    const double widths[] = {54, 34, 22, 34, 20};
    // The width array is indexed from 0 but sheet columns from 1, hence c + 1.
    for (int c = 0; c < 5; ++c) writer.set_column_width(c + 1, widths[c]);
    writer.save(path);
    return path;
}

}  // namespace chenglan
