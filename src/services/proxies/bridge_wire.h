#pragma once

#include <cstddef>
#include <string>

// What the loopback bridge reads from its clients and its upstream proxy, apart from the sockets,
// so that every reader can be tried on any bytes.
namespace chenglan::bridge_wire {

struct Target {
    std::string host;  // as the client wrote it; an IPv6 literal keeps its brackets
    int port = 0;
};

struct RequestHead {
    std::string method, target, version;
    bool connect = false;
    Target where;
};

// The client's request head (its first line, and the Host line for an origin-form request).
// False when it names no place to go; `out` is then unspecified.
bool parse_request_head(const std::string& head, RequestHead* out);

// Origin form of a request target: path ("/" when empty) and query, fragment dropped. Works on the
// raw bytes so that the client's percent-encoding passes unchanged.
std::string origin_form(const std::string& target);

// The head of an absolute-form request as it goes to an HTTP upstream: the client's own
// Proxy-Authorization lines dropped, ours added, anything after the head kept. Empty when `head`
// holds no complete head.
std::string forward_head(const std::string& head, const std::string& basic);

// An upstream's reply to CONNECT, once its head is complete: the status code as a word of its
// own decides; "HTTP/1.1 200" without a reason phrase is a success as well.
bool connect_reply_accepted(const std::string& reply);

// SOCKS5 (RFC 1928) method selection reply, two bytes. A method that was not offered is a
// refusal.
enum class SocksMethod { Refused, None, Password };
SocksMethod socks_method(const unsigned char reply[2], bool offered_password);

// RFC 1929 status reply, two bytes.
bool socks_auth_accepted(const unsigned char reply[2]);

// The first four bytes of a SOCKS5 connect reply: how many bytes of bound address and port follow
// (kSocksNameFollows: one length byte comes first, then that many and the port), or
// kSocksRefused.
constexpr int kSocksRefused = -1;
constexpr int kSocksNameFollows = -2;
int socks_connect_rest(const unsigned char reply[4]);

}  // namespace chenglan::bridge_wire
