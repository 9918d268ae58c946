/*
 * Checks IP addresses, asks a geolocation service where one is, and turns the answer into a short
 * label. lookup_ip_location validates the text before building the request and returns the
 * service's names trimmed but untranslated. Translation happens only in format_ip_location, so an
 * IpLocation, including its JSON form, keeps the names as received. The only shared state is a
 * constant name table and a compiled pattern, both built on first use.
 */
#include "services/proxies/ip_location.h"

#include <QHash>
#include <QRegularExpression>
#include <QStringList>
#include <cctype>

#include "net/http_client.h"
#include "product/origins.h"
#include "support/error.h"

namespace chenglan {

namespace {

// Keys match exactly, including case. Forms such as "Beijing Shi" that are listed whole are found
// without any suffix being removed.
const QHash<QString, QString>& aliases() {
    static const QHash<QString, QString> table{
        {QStringLiteral("China"), QStringLiteral("中国")},
        {QStringLiteral("Chongqing"), QStringLiteral("重庆")},
        {QStringLiteral("Chongqing Shi"), QStringLiteral("重庆")},
        {QStringLiteral("Beijing"), QStringLiteral("北京")},
        {QStringLiteral("Beijing Shi"), QStringLiteral("北京")},
        {QStringLiteral("Shanghai"), QStringLiteral("上海")},
        {QStringLiteral("Shanghai Shi"), QStringLiteral("上海")},
        {QStringLiteral("Tianjin"), QStringLiteral("天津")},
        {QStringLiteral("Tianjin Shi"), QStringLiteral("天津")},
        {QStringLiteral("Guangdong"), QStringLiteral("广东")},
        {QStringLiteral("Guangdong Sheng"), QStringLiteral("广东")},
        {QStringLiteral("Sichuan"), QStringLiteral("四川")},
        {QStringLiteral("Sichuan Sheng"), QStringLiteral("四川")},
        {QStringLiteral("Jiangsu"), QStringLiteral("江苏")},
        {QStringLiteral("Zhejiang"), QStringLiteral("浙江")},
        {QStringLiteral("Hunan"), QStringLiteral("湖南")},
        {QStringLiteral("Hubei"), QStringLiteral("湖北")},
        {QStringLiteral("Fujian"), QStringLiteral("福建")},
        {QStringLiteral("Shandong"), QStringLiteral("山东")},
        {QStringLiteral("Henan"), QStringLiteral("河南")},
        {QStringLiteral("Hebei"), QStringLiteral("河北")},
        {QStringLiteral("Anhui"), QStringLiteral("安徽")},
        {QStringLiteral("Jiangxi"), QStringLiteral("江西")},
        {QStringLiteral("Yunnan"), QStringLiteral("云南")},
        {QStringLiteral("Guizhou"), QStringLiteral("贵州")},
        {QStringLiteral("Hainan"), QStringLiteral("海南")},
        {QStringLiteral("Guangxi"), QStringLiteral("广西")},
        {QStringLiteral("Shaanxi"), QStringLiteral("陕西")},
        {QStringLiteral("Shanxi"), QStringLiteral("山西")},
        {QStringLiteral("Liaoning"), QStringLiteral("辽宁")},
        {QStringLiteral("Jilin"), QStringLiteral("吉林")},
        {QStringLiteral("Heilongjiang"), QStringLiteral("黑龙江")},
        {QStringLiteral("Gansu"), QStringLiteral("甘肃")},
        {QStringLiteral("Qinghai"), QStringLiteral("青海")},
        {QStringLiteral("Xinjiang"), QStringLiteral("新疆")},
        {QStringLiteral("Ningxia"), QStringLiteral("宁夏")},
        {QStringLiteral("Inner Mongolia"), QStringLiteral("内蒙古")},
        {QStringLiteral("Tibet"), QStringLiteral("西藏")},
        {QStringLiteral("Hong Kong"), QStringLiteral("香港")},
        {QStringLiteral("Macao"), QStringLiteral("澳门")},
        {QStringLiteral("Macau"), QStringLiteral("澳门")},
        {QStringLiteral("Taiwan"), QStringLiteral("台湾")},
        {QStringLiteral("Yuzhong"), QStringLiteral("渝中")},
    };
    return table;
}

// Tries the name as it is, then without its administrative suffix: "Hunan Sheng" is not in the
// table, but "Hunan" is and gives 湖南. A name unknown in both forms is returned without the suffix.
// The pattern needs white space before the suffix, so a name that consists of "City" alone stays
// whole.
QString translate(const QString& raw) {
    const QString name = raw.trimmed();
    if (name.isEmpty()) return name;
    const auto& table = aliases();
    auto hit = table.constFind(name);
    if (hit != table.constEnd()) return *hit;
    static const QRegularExpression suffix(QStringLiteral("\\s+(Shi|Sheng|Province|City)$"));
    const QRegularExpressionMatch m = suffix.match(name);
    if (!m.hasMatch()) return name;
    const QString stripped = name.left(m.capturedStart()).trimmed();
    hit = table.constFind(stripped);
    return hit != table.constEnd() ? *hit : stripped;
}

bool is_ipv4(const QString& s) {
    // Empty parts are kept by the split, so "1.2.3.4." has five parts and fails here, while
    // "1..2.3" has four and fails on the empty one.
    const QStringList parts = s.split(QLatin1Char('.'));
    if (parts.size() != 4) return false;
    for (const QString& p : parts) {
        if (p.isEmpty() || p.size() > 3) return false;
        for (QChar c : p) {
            if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
        }
        if (p.toInt() > 255) return false;
    }
    return true;
}

bool hex_group(const QString& g) {
    if (g.isEmpty() || g.size() > 4) return false;
    for (QChar c : g) {
        // toLatin1() yields 0 for characters outside Latin-1, which is no hex digit. The second
        // test turns away Latin-1 characters above ASCII whatever the C locale says about them.
        if (!std::isxdigit(static_cast<unsigned char>(c.toLatin1())) || c.unicode() > 0x7f) {
            return false;
        }
    }
    return true;
}

// Counts the 16-bit groups of one side of "::"; -1 when malformed. An embedded IPv4 address
// (two groups) may only end the address.
int count_groups(const QString& side, bool may_end_with_ipv4) {
    // An empty side is valid, since "::1" has nothing to the left of the gap.
    if (side.isEmpty()) return 0;
    // A stray single colon, as in "1:", leaves an empty group here, which hex_group refuses.
    const QStringList groups = side.split(QLatin1Char(':'));
    int n = 0;
    for (int i = 0; i < groups.size(); ++i) {
        const QString& g = groups[i];
        if (i == groups.size() - 1 && may_end_with_ipv4 && g.contains(QLatin1Char('.'))) {
            if (!is_ipv4(g)) return -1;
            n += 2;
        } else if (hex_group(g)) {
            n += 1;
        } else {
            return -1;
        }
    }
    return n;
}

bool is_ipv6(const QString& s) {
    if (!s.contains(QLatin1Char(':'))) return false;
    const int gap = s.indexOf(QLatin1String("::"));
    if (gap < 0) return count_groups(s, true) == 8;
    // Starting one character after the gap also finds an overlapping match, so ":::" is refused as
    // well as two separate gaps.
    if (s.indexOf(QLatin1String("::"), gap + 1) >= 0) return false;
    const int left = count_groups(s.left(gap), false);
    const int right = count_groups(s.mid(gap + 2), true);
    // Both sides together may hold at most seven groups, so the gap stands for at least one. A
    // malformed side gives -1 and must be caught before the sum, or it could hide behind the other
    // side's count.
    return left >= 0 && right >= 0 && left + right <= 7;
}

}  // namespace

Json IpLocation::to_json() const {
    Json j = Json::object();
    j["country"] = json::str(country);
    j["region"] = json::str(region);
    j["city"] = json::str(city);
    return j;
}

bool is_ip_address(const QString& text) {
    const QString s = text.trimmed();
    return is_ipv4(s) || is_ipv6(s);
}

IpLocation lookup_ip_location(const QString& ip_text) {
    const QString ip = ip_text.trimmed();
    // This check stays outside the try block; inside it, the catch would turn a bad argument into
    // an empty location.
    if (!is_ip_address(ip)) {
        throw Error(QStringLiteral("IP地址格式无效：") + ip);
    }
    try {
        HttpClient client;
        HttpOptions options;
        options.connect_timeout_ms = 5000;
        options.read_timeout_ms = 10000;
        options.fail_on_error_status = true;
        QString url = origins::ip_geo();
        // The check above leaves only hex digits, colons and dots in the address, so it is
        // inserted without escaping.
        url.replace(QLatin1String("{ip}"), ip);
        const Json reply = client.get(url, options).json();
        if (!reply.is_object() || !json::get_bool(reply, "success", true)) return {};
        return {json::get_string(reply, "country").trimmed(),
                json::get_string(reply, "region").trimmed(),
                json::get_string(reply, "city").trimmed()};
    } catch (const std::exception&) {
        // A location is a display nicety: no answer means "unknown", never a failed test.
        return {};
    }
}

QString format_ip_location(const IpLocation& location) {
    const QString country = translate(location.country);
    QStringList parts;
    // The comparison comes after translation, so "China" and "中国" are both left out of the label.
    if (!country.isEmpty() && country != QStringLiteral("中国")) parts << country;
    parts << translate(location.region) << translate(location.city);
    QStringList kept;
    for (const QString& p : parts) {
        // Comparing translated names removes repeats that differ in the reply: region "Chongqing"
        // and city "Chongqing Shi" both become 重庆 and appear once. With city "Yuzhong" the label
        // is "重庆 · 渝中".
        if (!p.isEmpty() && !kept.contains(p)) kept << p;
    }
    return kept.join(QStringLiteral(" · "));
}

}  // namespace chenglan
