"""Turns the inline strings openpyxl writes into a shared string table, the way Excel stores text,
and rewrites single zip members."""
import re
import zipfile

SST_TYPE = "application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"
SST_REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings"

CELL = re.compile(r'<c r="([A-Z]+\d+)"( s="\d+")? t="inlineStr">(?:<is><t(?: xml:space="preserve")?>(.*?)</t></is>)?</c>')


def rewrite(path, edits, extra=None):
    """edits: member name -> function(text) -> text; extra: new members (name -> text)."""
    with zipfile.ZipFile(path) as src:
        items = [(info, src.read(info.filename)) for info in src.infolist()]
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as dst:
        for info, data in items:
            edit = edits.get(info.filename)
            if edit:
                text = data.decode("utf-8")
                changed = edit(text)
                assert changed != text, "edit of %s changed nothing" % info.filename
                data = changed.encode("utf-8")
            dst.writestr(info, data)
        for name, text in (extra or {}).items():
            dst.writestr(name, text.encode("utf-8"))


def share_strings(path):
    with zipfile.ZipFile(path) as z:
        sheets = [n for n in z.namelist() if n.startswith("xl/worksheets/sheet")]
    table = []
    index = {}

    def to_shared(xml):
        def replace(m):
            ref, style, text = m.group(1), m.group(2) or "", m.group(3)
            if text is None:
                return '<c r="%s"%s/>' % (ref, style)
            if text not in index:
                index[text] = len(table)
                table.append(text)
            return '<c r="%s"%s t="s"><v>%d</v></c>' % (ref, style, index[text])
        return CELL.sub(replace, xml)

    edits = {name: to_shared for name in sheets}
    # The sheets are converted first so that the table is complete when it is written.
    rewrite(path, edits)
    items = "".join(
        '<si><t xml:space="preserve">%s</t></si>' % t if t != t.strip() else "<si><t>%s</t></si>" % t
        for t in table)
    sst = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
           '<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" '
           'count="%d" uniqueCount="%d">%s</sst>' % (len(table), len(table), items))
    rewrite(path, {
        "xl/_rels/workbook.xml.rels": lambda x: x.replace(
            "</Relationships>",
            '<Relationship Id="rIdStrings" Type="%s" Target="sharedStrings.xml"/></Relationships>'
            % SST_REL),
        "[Content_Types].xml": lambda x: x.replace(
            "</Types>",
            '<Override PartName="/xl/sharedStrings.xml" ContentType="%s"/></Types>' % SST_TYPE),
    }, {"xl/sharedStrings.xml": sst})
