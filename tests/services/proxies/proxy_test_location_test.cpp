/*
 * These tests pin down three functions: one turns a country, region and city into a display label,
 * one decides whether text is an IP address, and one asks a location service about an address. The
 * first two are pure and run from tables of inputs and results. The lookup runs against a fake
 * HTTP service whose reply handler is swapped for each row, after the fake has exported its
 * environment. Together the lookup rows separate a bad argument, which throws, from a failing
 * service, which gives an empty location.
 */
#include <gtest/gtest.h>

#include "fake_vendor_services.h"
#include "services/proxies/ip_location.h"
#include "support/error.h"

using namespace chenglan;
using chenglan::sim::FakeVendorServices;
using chenglan::sim::VendorReply;

// Each row fixes a rule by its result. With "China", "Beijing Shi", "Beijing", the country is left
// out, the suffix goes, both remaining parts become 北京 and the repeat collapses to one. Other
// countries stay in front, parts without a translation stay in English, and a lone "China" gives
// an empty label.
TEST(FormatIpLocation, TranslatesOrdersAndDeduplicates) {
    struct Case {
        IpLocation in;
        QString label;
    } cases[] = {
        {{"China", "Chongqing Shi", "Yuzhong"}, "重庆 · 渝中"},
        {{"United States", "California", "Los Angeles City"},
         "United States · California · Los Angeles"},
        {{"中国", "北京", "北京"}, "北京"},
        {{"China", "Beijing Shi", "Beijing"}, "北京"},
        {{"China", "Guangdong Sheng", "Shenzhen City"}, "广东 · Shenzhen"},
        {{"China", "Zhejiang Province", "Hangzhou"}, "浙江 · Hangzhou"},
        {{"  China ", "  Inner Mongolia  ", ""}, "内蒙古"},
        {{"Hong Kong", "Hong Kong", "Hong Kong"}, "香港"},
        {{"Macao", "", ""}, "澳门"},
        {{"Macau", "Macau", ""}, "澳门"},
        {{"Japan", "Tokyo", "Tokyo"}, "Japan · Tokyo"},
        {{"", "", ""}, ""},
        {{"China", "", ""}, ""},
        // The suffix is a separate word only; "Shi" glued to a name stays.
        {{"", "Lishi", ""}, "Lishi"},
        {{"", "Shanxi", "Taiyuan Shi"}, "山西 · Taiyuan"},
        {{"", "Tibet", "Lhasa"}, "西藏 · Lhasa"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(format_ip_location(c.in), c.label)
            << c.in.country.toStdString() << "/" << c.in.region.toStdString();
    }
}

// Each alias is passed as the city, with country and region null, so the label can come from that
// part alone. This also shows that "China" vanishes only as a country: in the city place it is
// translated to 中国.
TEST(FormatIpLocation, EveryAliasTranslates) {
    const std::pair<const char*, const char*> table[] = {
        {"China", "中国"},
        {"Chongqing", "重庆"},
        {"Chongqing Shi", "重庆"},
        {"Beijing", "北京"},
        {"Beijing Shi", "北京"},
        {"Shanghai", "上海"},
        {"Shanghai Shi", "上海"},
        {"Tianjin", "天津"},
        {"Tianjin Shi", "天津"},
        {"Guangdong", "广东"},
        {"Guangdong Sheng", "广东"},
        {"Sichuan", "四川"},
        {"Sichuan Sheng", "四川"},
        {"Jiangsu", "江苏"},
        {"Zhejiang", "浙江"},
        {"Hunan", "湖南"},
        {"Hubei", "湖北"},
        {"Fujian", "福建"},
        {"Shandong", "山东"},
        {"Henan", "河南"},
        {"Hebei", "河北"},
        {"Anhui", "安徽"},
        {"Jiangxi", "江西"},
        {"Yunnan", "云南"},
        {"Guizhou", "贵州"},
        {"Hainan", "海南"},
        {"Guangxi", "广西"},
        {"Shaanxi", "陕西"},
        {"Shanxi", "山西"},
        {"Liaoning", "辽宁"},
        {"Jilin", "吉林"},
        {"Heilongjiang", "黑龙江"},
        {"Gansu", "甘肃"},
        {"Qinghai", "青海"},
        {"Xinjiang", "新疆"},
        {"Ningxia", "宁夏"},
        {"Inner Mongolia", "内蒙古"},
        {"Tibet", "西藏"},
        {"Hong Kong", "香港"},
        {"Macao", "澳门"},
        {"Macau", "澳门"},
        {"Taiwan", "台湾"},
        {"Yuzhong", "渝中"},
    };
    // The count catches a row lost by accident, so adding or removing an alias means changing this
    // number too.
    EXPECT_EQ(std::size(table), 43u);
    for (const auto& [english, chinese] : table) {
        const QString expected = QString::fromUtf8(chinese);
        const QString label =
            format_ip_location({QString(), QString(), QString::fromUtf8(english)});
        EXPECT_EQ(label, expected) << english;
    }
}

// Surrounding blanks are accepted, but a scope suffix such as "%eth0" is not. The rows
// "1:2:3:4:5:6:7::" and "1:2:3:4:5:6:7:8:9" mark the edge: "::" may stand for a single group,
// while nine groups are too many.
TEST(IsIpAddress, AcceptsOnlyAddresses) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {"1.2.3.4", true},
        {" 203.0.113.45 ", true},
        {"255.255.255.255", true},
        {"256.1.1.1", false},
        {"1.2.3", false},
        {"1.2.3.4.5", false},
        {"a.b.c.d", false},
        {"", false},
        {"::1", true},
        {"2001:db8::1", true},
        {"::", true},
        {"::ffff:1.2.3.4", true},
        {"1:2:3:4:5:6:7:8", true},
        {"1:2:3:4:5:6:7:8:9", false},
        {"1::2::3", false},
        {"12345::1", false},
        {"fe80::1%eth0", false},
        {"example.com", false},
        {"1:2:3:4:5:6:7::", true},
        {"g::1", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_ip_address(c.text), c.ok) << c.text;
}

TEST(LookupIpLocation, ReadsTheServiceAndNeverFailsForAnAddress) {
    FakeVendorServices vendor;
    vendor.export_environment();
    struct Case {
        const char* what;
        // Builds the reply for one row; an expected value of {} means a location with all parts
        // empty.
        std::function<VendorReply(const QString&)> geo;
        IpLocation expected;
    } cases[] = {
        {"success",
         [](const QString&) {
             return VendorReply::json(
                 {{"success", true}, {"country", " 中国 "}, {"region", "重庆"}, {"city", "渝中"}});
         },
         {"中国", "重庆", "渝中"}},
        {"success absent counts as success",
         [](const QString&) {
             return VendorReply::json({{"country", "Japan"}});
         },
         {"Japan", "", ""}},
        {"success false",
         [](const QString&) {
             return VendorReply::json({{"success", false}, {"message", "x"}, {"country", "X"}});
         },
         {}},
        {"error status",
         [](const QString&) {
             return VendorReply::json({{"country", "X"}}, 503);
         },
         {}},
        {"not JSON", [](const QString&) { return VendorReply::text(200, "<html>"); }, {}},
        {"JSON but not an object",
         [](const QString&) {
             return VendorReply::json({1, 2});
         },
         {}},
    };
    for (const Case& c : cases) {
        // Replacing the handler before the call keeps one row's reply from answering the next.
        vendor.set_geo(c.geo);
        EXPECT_EQ(lookup_ip_location(QStringLiteral(" 203.0.113.45 ")), c.expected) << c.what;
    }
    const auto asked = vendor.requests(QStringLiteral("/geo/"));
    // Guards the front() call below, which has no defined result on an empty list.
    ASSERT_FALSE(asked.empty());
    // The lookup was given blanks around the address, so this path shows they were trimmed before
    // the URL was built.
    EXPECT_EQ(asked.front().path, QStringLiteral("/geo/203.0.113.45"));

    EXPECT_THROW(lookup_ip_location(QStringLiteral("not-an-ip")), Error);
    // Comes last because it redirects later lookups to a loopback port where normally nothing
    // listens. A refused connection must also end in an empty location, not an exception.
    qputenv("CHENGLAN_IP_GEO_URL", "http://127.0.0.1:1/geo/{ip}");
    EXPECT_EQ(lookup_ip_location(QStringLiteral("2001:db8::1")), IpLocation{});
}
