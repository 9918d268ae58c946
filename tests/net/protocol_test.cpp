/*
 * Tests the two directions of the message layer without a connection: encode_command turns an id,
 * method, params and session into JSON text, and decode sorts incoming text into Reply, Event or
 * Invalid. Both are called with literal strings, so the expected wire text and the expected fields
 * can be read side by side.
 */
#include <gtest/gtest.h>

#include "net/devtools/protocol.h"

using chenglan::Json;
namespace protocol = chenglan::devtools::protocol;
using Kind = protocol::Incoming::Kind;

namespace {

// The session id is the last argument; when it is empty the "sessionId" key is left out
// altogether.
TEST(DevtoolsProtocol, EncodesCommandsWithAndWithoutSession) {
    EXPECT_EQ(protocol::encode_command(1, "Browser.getVersion", Json::object(), ""),
              R"({"id":1,"method":"Browser.getVersion","params":{}})");
    EXPECT_EQ(
        protocol::encode_command(7, "Runtime.evaluate", {{"expression", "'发布'"}}, "S1"),
        R"({"id":7,"method":"Runtime.evaluate","params":{"expression":"'发布'"},"sessionId":"S1"})");
    // No params at all still sends an object, which the browser insists on.
    EXPECT_EQ(protocol::encode_command(2, "Page.enable", Json(), ""),
              R"({"id":2,"method":"Page.enable","params":{}})");
    // Broken UTF-8 is replaced rather than dropping the connection with an exception.
    const std::string bad =
        protocol::encode_command(3, "Input.insertText", {{"text", std::string("a\xff")}}, "");
    // The byte FF can't occur in UTF-8, so it must come out as EF BF BD, the encoding of U+FFFD,
    // with the "a" before it kept.
    EXPECT_NE(bad.find("\"text\":\"a\xEF\xBF\xBD\""), std::string::npos);
}

TEST(DevtoolsProtocol, DecodesRepliesEventsAndJunk) {
    struct Case {
        const char* text;
        Kind kind;
        quint64 id;
        const char* session;
        const char* method;
        bool failed;
        const char* error;
    };
    // A numeric id makes a Reply, even with neither result nor error, and a method without an id
    // makes an Event. Text that isn't JSON, an array, a string id, or an object with neither id
    // nor method is Invalid. An error's "data" is added to its message in brackets; an error
    // without a string message becomes "unknown error".
    const Case cases[] = {
        {R"({"id":5,"result":{"value":1}})", Kind::Reply, 5, "", "", false, ""},
        {R"({"id":6,"result":{},"sessionId":"AB"})", Kind::Reply, 6, "AB", "", false, ""},
        {R"({"id":7,"error":{"code":-32000,"message":"Could not find node"}})", Kind::Reply, 7, "",
         "", true, "Could not find node"},
        {R"({"id":8,"error":{"code":-32602,"message":"Invalid parameters","data":"url: string value expected"}})",
         Kind::Reply, 8, "", "", true, "Invalid parameters (url: string value expected)"},
        {R"({"id":9,"error":"weird"})", Kind::Reply, 9, "", "", true, "unknown error"},
        {R"({"id":10})", Kind::Reply, 10, "", "", false, ""},
        {R"({"method":"Page.javascriptDialogOpening","params":{"type":"alert"},"sessionId":"S"})",
         Kind::Event, 0, "S", "Page.javascriptDialogOpening", false, ""},
        {R"({"method":"Target.targetCreated","params":{}})", Kind::Event, 0, "",
         "Target.targetCreated", false, ""},
        {R"({"method":"X.y"})", Kind::Event, 0, "", "X.y", false, ""},
        {R"(not json)", Kind::Invalid, 0, "", "", false, ""},
        {R"([1,2])", Kind::Invalid, 0, "", "", false, ""},
        {R"({"id":"x","result":{}})", Kind::Invalid, 0, "", "", false, ""},
        {R"({"result":{}})", Kind::Invalid, 0, "", "", false, ""},
        {R"({"id":11,"error":{"code":"x","message":5}})", Kind::Reply, 11, "", "", true,
         "unknown error"},
    };
    // All six fields are compared for each row, so the table also fixes what stays at its default,
    // such as id 0 for events and invalid input.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const protocol::Incoming in = protocol::decode(c.text);
        EXPECT_EQ(in.kind, c.kind);
        EXPECT_EQ(in.id, c.id);
        EXPECT_EQ(in.session_id, c.session);
        EXPECT_EQ(in.method, c.method);
        EXPECT_EQ(in.failed, c.failed);
        EXPECT_EQ(in.error_message, c.error);
    }
    // The table has no column for JSON payloads, so result and params are checked here on one
    // reply and one event.
    const protocol::Incoming reply = protocol::decode(R"({"id":5,"result":{"value":[1,"二"]}})");
    EXPECT_EQ(reply.result["value"], Json::array({1, "二"}));
    const protocol::Incoming event = protocol::decode(
        R"({"method":"Page.fileChooserOpened","params":{"backendNodeId":12,"mode":"selectMultiple"}})");
    EXPECT_EQ(event.params["backendNodeId"], 12);
}

}  // namespace
