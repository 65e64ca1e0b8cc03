// The heartbeat's wire format: the request record it writes and the reply it reads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "heartbeat/heartbeat_private.hpp"

namespace tb::heartbeat {
namespace {

struct EncodeCase {
    std::string Name;
    // Fields in aggregate order, as the Full case fills them: printer name, available printers,
    // port, online, ip, version, then the params pairs.
    PrinterRecord Record;
    std::string Want;
};
// gtest prints a failing parameter through this overload, so a failure names the case instead of
// dumping the record.
void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.Name; }

class EncodeRequestTest : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeRequestTest, WritesCompactJsonWithMembersInOrder) {
    // The text must match exactly, so an added space, a reordered member or a different escape
    // fails the case.
    EXPECT_EQ(encodeRequest(GetParam().Record), GetParam().Want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EncodeRequestTest,
    ::testing::Values(
        EncodeCase{"Full",
                   {"Label_Writer",
                    {"Label_Writer", "Office Laser"},
                    "8080",
                    "1",
                    "192.168.1.20",
                    "1.0.0",
                    {{"shop", "42"}, {"api_key", "x"}}},
                   R"({"printer":{"printer":"Label_Writer",)"
                   R"("available_printers":["Label_Writer","Office Laser"],"port":"8080",)"
                   R"("online":"1","ip":"192.168.1.20","version":"1.0.0",)"
                   R"("params":{"api_key":"x","shop":"42"}}})"},
        EncodeCase{"NoPrintersAndNoParamsAreNull",
                   {"zebra", {}, "8080", "0", "", "1.0.0", {}},
                   R"({"printer":{"printer":"zebra","available_printers":null,"port":"8080",)"
                   R"("online":"0","ip":"","version":"1.0.0","params":null}})"},
        // Upper case before lower case before anything beyond ASCII, whatever the locale.
        EncodeCase{"ParamsInByteOrder",
                   {"p", {"q"}, "1", "1", "h", "v", {{"\xC3\xA9", "3"}, {"b", "2"}, {"B", "1"}}},
                   "{\"printer\":{\"printer\":\"p\",\"available_printers\":[\"q\"],\"port\":\"1\","
                   "\"online\":\"1\",\"ip\":\"h\",\"version\":\"v\","
                   "\"params\":{\"B\":\"1\",\"b\":\"2\",\"\xC3\xA9\":\"3\"}}}"},
        EncodeCase{"EscapesAndBytesThatAreNotUtf8",
                   {"a\"b\\c\n\x01", {"bad\xFF"}, "", "", "", "", {}},
                   "{\"printer\":{\"printer\":\"a\\\"b\\\\c\\n\\u0001\","
                   "\"available_printers\":[\"bad\xEF\xBF\xBD\"],\"port\":\"\",\"online\":\"\","
                   "\"ip\":\"\",\"version\":\"\",\"params\":null}}"}),
    [](const ::testing::TestParamInfo<EncodeCase>& p) { return p.param.Name; });

// Copies the labels out through Size() and indexing so that EXPECT_EQ can compare them with a
// vector and print both sides.
std::vector<std::string> labelsOf(const Reply& reply) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < reply.Labels.Size(); ++i) {
        out.emplace_back(reply.Labels[i]);
    }
    return out;
}

struct DecodeCase {
    std::string Name;
    std::string Body;
    std::vector<std::string> Labels;
    std::string Error;  // exact; "*" for any syntax error text
};
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.Name; }

class DecodeReplyTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeReplyTest, KeepsTheLabelsThatCanBeRead) {
    const DecodeCase& c = GetParam();
    const Reply reply = decodeReply(c.Body);
    EXPECT_EQ(labelsOf(reply), c.Labels);
    // "*" asks only for some error text, leaving the wording of syntax errors open. Any other
    // value, empty included, must match exactly.
    if (c.Error == "*") {
        EXPECT_FALSE(reply.Error.empty());
    } else {
        EXPECT_EQ(reply.Error, c.Error);
    }
}

// A list nested 100000 levels deep, placed in an unrelated member. It shows the decoder still
// reaches the later labels member with no error.
const std::string kDeep = std::string(100000, '[') + std::string(100000, ']');

// Only a top-level member named exactly labels is read. A later duplicate replaces or clears an
// earlier one, and a missing or null labels, or a null reply, is no error. A labels value that is
// not a list, or a reply that is not an object, gives an error and no labels. Each list item that
// is not a text becomes an empty label, and only the first such item is named in the error. Any
// syntax error, trailing text or byte that is not UTF-8 drops every label.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeReplyTest,
    ::testing::Values(
        DecodeCase{"TwoLabels", R"({"labels":["QQ==","Qg=="],"next":5})", {"QQ==", "Qg=="}, ""},
        DecodeCase{"EscapesInsideTexts", R"({"labels":["Q\/Q\u003d="]})", {"Q/Q=="}, ""},
        DecodeCase{"EmptyList", R"({"labels":[]})", {}, ""},
        DecodeCase{"NoLabelsMember", R"({"status":"ok"})", {}, ""},
        DecodeCase{"NullReply", "null", {}, ""},
        DecodeCase{"NullLabels", R"({"labels":null})", {}, ""},
        DecodeCase{"OnlyTheTopLevelMemberCounts",
                   R"({"x":{"labels":["no"]},"y":[{"labels":["no"]}],"labels":["yes"]})",
                   {"yes"},
                   ""},
        DecodeCase{"NameIsExact", R"({"Labels":["QQ=="]})", {}, ""},
        DecodeCase{"LaterMemberReplaces", R"({"labels":["a"],"labels":["b","c"]})", {"b", "c"}, ""},
        DecodeCase{"LaterNullClears", R"({"labels":["a"],"labels":null})", {}, ""},
        DecodeCase{"DeepNestingElsewhere", R"({"x":)" + kDeep + R"(,"labels":["a"]})", {"a"}, ""},
        DecodeCase{"OtherMembersBecomeEmptyLabels",
                   R"({"labels":[1,"QQ==",null,{"a":[2]},["b"],true]})",
                   {"", "QQ==", "", "", "", ""},
                   "labels[0] is a number, not a text"},
        DecodeCase{"LabelsAsText", R"({"labels":"QQ=="})", {}, "\"labels\" is a text, not a list"},
        DecodeCase{"LabelsAsObject",
                   R"({"labels":{"a":"QQ=="}})",
                   {},
                   "\"labels\" is an object, not a list"},
        DecodeCase{
            "ReplyIsAList", R"([{"labels":["a"]}])", {}, "the reply is a list, not an object"},
        DecodeCase{"ReplyIsANumber", "5", {}, "the reply is a number, not an object"},
        DecodeCase{"NotJson", "Internal Server Error", {}, "*"},
        DecodeCase{"WhitespaceOnly", " \n", {}, "*"},
        DecodeCase{"CutShort", R"({"labels":["QQ==",)", {}, "*"},
        DecodeCase{"TextAfterTheValue", R"({"labels":["QQ=="]} x)", {}, "*"},
        DecodeCase{"NotUtf8", "{\"labels\":[\"QQ==\",\"\xFF\"]}", {}, "*"}),
    [](const ::testing::TestParamInfo<DecodeCase>& p) { return p.param.Name; });

}  // namespace
}  // namespace tb::heartbeat
