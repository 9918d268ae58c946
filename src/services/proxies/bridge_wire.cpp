/*
 * Reads and rewrites the protocol bytes of the proxy bridge as plain functions with no socket and
 * no shared state. A client's head first goes through parse_request_head, which yields the
 * destination; plain HTTP requests are then rewritten by origin_form for a SOCKS5 tunnel or by
 * forward_head for an HTTP upstream. An upstream's answer is judged by connect_reply_accepted, or
 * for SOCKS5 by the method, password and connect readers in that order. The SOCKS5 readers index
 * fixed-size replies without a length, so the caller must have read all the bytes first.
 */
#include "services/proxies/bridge_wire.h"

#include <QString>
#include <QUrl>
#include <cctype>
#include <cstring>
#include <vector>

namespace chenglan::bridge_wire {

namespace {

// The cap of five digits keeps the value at or below 99999, so the int cannot overflow before the
// range check. Signs and blanks fail the digit test, and *port is written only on success.
bool parse_port(const std::string& text, int* port) {
    if (text.empty() || text.size() > 5) return false;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) return false;
    *port = value;
    return true;
}

std::string lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

// Only `s` is folded to lower case, so `prefix` must already be lower case or it will not match.
bool starts_with_ci(const std::string& s, const char* prefix) {
    const std::size_t n = std::strlen(prefix);
    return s.size() >= n && lower(s.substr(0, n)) == prefix;
}

std::vector<std::string> split_words(const std::string& line) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        // The cast matters because isspace is undefined for negative char values, which bytes
        // above 0x7F can be.
        std::size_t j = i;
        while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
        if (j > i) words.push_back(line.substr(i, j - i));
        i = j;
    }
    return words;
}

// "host:port" split at the last colon; a bracketed IPv6 literal without a port keeps its colons.
bool split_host_port(const std::string& text, int default_port, Target* out, bool need_colon) {
    // The last colon is the one before the port even for IPv6: "[::1]:8080" gives host "[::1]" and
    // port 8080, while "[::1]" ends in a bracket and takes the default port.
    const std::size_t colon = text.rfind(':');
    const bool bracketed_only = !text.empty() && text.back() == ']';
    if (colon == std::string::npos || bracketed_only) {
        if (need_colon) return false;
        out->host = text;
        out->port = default_port;
        return !text.empty();
    }
    out->host = text.substr(0, colon);
    const std::string port = text.substr(colon + 1);
    // A colon with nothing after it, as in "example.com:", satisfies need_colon and still takes
    // the default port.
    if (port.empty()) {
        out->port = default_port;
    } else if (!parse_port(port, &out->port)) {
        return false;
    }
    return !out->host.empty();
}

}  // namespace

bool parse_request_head(const std::string& head, RequestHead* out) {
    const std::size_t eol = head.find("\r\n");
    const auto words = split_words(head.substr(0, eol));
    if (words.size() < 2) return false;
    out->method = words[0];
    out->target = words[1];
    out->version = words.size() > 2 ? words[2] : std::string("HTTP/1.1");
    out->connect = lower(out->method) == "connect";
    // CONNECT needs the colon: "example.com" is refused, "example.com:8443" goes to port 8443.
    if (out->connect) return split_host_port(out->target, 443, &out->where, true);
    if (out->target.find("://") != std::string::npos) {
        const QUrl url(QString::fromLatin1(out->target.data(), static_cast<int>(out->target.size())));
        if (!url.isValid() || url.host().isEmpty()) return false;
        out->where.host = url.host(QUrl::FullyEncoded).toStdString();
        // Without an explicit port, https gives 443 and every other scheme 80.
        out->where.port = url.port(url.scheme().toLower() == QLatin1String("https") ? 443 : 80);
        if (out->where.port < 1 || out->where.port > 65535) return false;
        // QUrl::host() returns an IPv6 literal without brackets. They are put back so that the
        // host has the same form as one taken from a CONNECT target or a Host line.
        if (url.host().contains(QLatin1Char(':'))) out->where.host = "[" + out->where.host + "]";
        return true;
    }
    std::size_t pos = eol == std::string::npos ? head.size() : eol + 2;
    while (pos < head.size()) {
        std::size_t end = head.find("\r\n", pos);
        if (end == std::string::npos) end = head.size();
        const std::string line = head.substr(pos, end - pos);
        // The blank line ends the head, so a "Host:" inside a body is not taken for a header.
        if (line.empty()) break;
        if (starts_with_ci(line, "host:")) {
            std::string value = line.substr(5);
            const auto b = value.find_first_not_of(" \t");
            const auto e = value.find_last_not_of(" \t");
            value = b == std::string::npos ? std::string() : value.substr(b, e - b + 1);
            return split_host_port(value, 80, &out->where, false);
        }
        pos = end + 2;
    }
    return false;
}

std::string origin_form(const std::string& target) {
    std::string rest = target;
    const std::size_t scheme = rest.find("://");
    if (scheme != std::string::npos) {
        const std::size_t start = rest.find_first_of("/?#", scheme + 3);
        rest = start == std::string::npos ? std::string() : rest.substr(start);
    }
    const std::size_t hash = rest.find('#');
    if (hash != std::string::npos) rest.resize(hash);
    if (rest.empty() || rest[0] == '?') rest.insert(0, "/");
    return rest;
}

std::string forward_head(const std::string& head, const std::string& basic) {
    const std::size_t blank = head.find("\r\n\r\n");
    if (blank == std::string::npos) return std::string();
    std::string out;
    std::size_t pos = 0;
    // The cut leaves the last header without its line end; the loop gives each kept line a fresh
    // one, and the new credentials line closes the head.
    const std::string lines = head.substr(0, blank);
    while (pos <= lines.size()) {
        std::size_t end = lines.find("\r\n", pos);
        if (end == std::string::npos) end = lines.size();
        const std::string line = lines.substr(pos, end - pos);
        if (!starts_with_ci(line, "proxy-authorization:")) out += line + "\r\n";
        pos = end + 2;
    }
    return out + "Proxy-Authorization: " + basic + "\r\n\r\n" + head.substr(blank + 4);
}

bool connect_reply_accepted(const std::string& reply) {
    const auto words = split_words(reply.substr(0, reply.find("\r\n")));
    // The whole word is compared, so "2000" does not pass, nor does another 2xx code.
    return words.size() >= 2 && words[1] == "200";
}

SocksMethod socks_method(const unsigned char reply[2], bool offered_password) {
    if (reply[0] != 5) return SocksMethod::Refused;
    if (reply[1] == 0) return SocksMethod::None;
    if (reply[1] == 2 && offered_password) return SocksMethod::Password;
    return SocksMethod::Refused;
}

bool socks_auth_accepted(const unsigned char reply[2]) {
    return reply[1] == 0;
}

// The count must be exact, because bytes left unread would be relayed to the client as if the site
// had sent them. An IPv4 reply leaves 6 bytes and an IPv6 reply 18; the two special results are
// negative and so cannot be mistaken for a count.
int socks_connect_rest(const unsigned char reply[4]) {
    if (reply[1] != 0) return kSocksRefused;
    switch (reply[3]) {
        case 1:
            return 4 + 2;
        case 3:
            return kSocksNameFollows;
        case 4:
            return 16 + 2;
        default:
            return kSocksRefused;
    }
}

}  // namespace chenglan::bridge_wire
