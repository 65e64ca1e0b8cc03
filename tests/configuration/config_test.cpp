/*
 * Tests configuration::Parse, which turns a JSON text into a Config, along with FillDefaults,
 * copying, and concurrent use of the fields Config reads through accessors. A local Fields record
 * mirrors every field, so one equality check covers a whole parse result. Each ParseCase either
 * edits an all-empty Fields into the expected result or marks the text unusable, with a fragment
 * the error must contain. Separate tests cover the fixed first-run file, a million levels of
 * nesting, a four-million-byte value, and two writers racing two readers.
 */
#include "configuration/config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/matchers.hpp"

namespace tb::configuration {
namespace {

using ::testing::HasSubstr;
using TextMap = std::map<std::string, std::string>;

// Every field a file can set, plus the not-stored ones that it must leave alone.
struct Fields {
    std::string Version, BuildDate, Host, Port, SecurePort, Printer;
    bool OpenBrowser = false;
    std::string Username, Password, HeartBeatURL;
    std::int32_t HeartBeatInterval = 0;
    TextMap HeartBeatParams;
    std::string Online;
    bool UseSSL = false;
    std::string LogoPath, ExecPath;
    std::vector<TextMap> Queues;
    // The defaulted comparison lets one EXPECT_EQ cover every field, the map and the list of queue
    // maps included.
    bool operator==(const Fields&) const = default;
};

// Port, Printer and Online are read through accessors; the rest are plain members. The not-stored
// fields are copied too, so a parse that sets one of them by mistake shows up as a difference.
Fields fieldsOf(const Config& c) {
    Fields f;
    f.Version = c.Version;
    f.BuildDate = c.BuildDate;
    f.Host = c.Host;
    f.Port = c.Port();
    f.SecurePort = c.SecurePort;
    f.Printer = c.Printer();
    f.OpenBrowser = c.OpenBrowser;
    f.Username = c.Username;
    f.Password = c.Password;
    f.HeartBeatURL = c.HeartBeatURL;
    f.HeartBeatInterval = c.HeartBeatInterval;
    f.HeartBeatParams = c.HeartBeatParams;
    f.Online = c.Online();
    f.UseSSL = c.UseSSL;
    f.LogoPath = c.LogoPath;
    f.ExecPath = c.ExecPath;
    f.Queues = c.Queues;
    return f;
}

// Prints a map as {key:value,...} for failure messages and for the queue list below.
void PrintTo(const TextMap& m, std::ostream* os) {
    *os << "{";
    for (const auto& [k, v] : m) {
        *os << k << ":" << v << ",";
    }
    *os << "}";
}

// Lets a failing EXPECT_EQ on two records print every field by name, with the params map and each
// queue shown as a map.
void PrintTo(const Fields& f, std::ostream* os) {
    *os << "host=" << f.Host << " port=" << f.Port << " secure_port=" << f.SecurePort
        << " printer=" << f.Printer << " open_browser=" << f.OpenBrowser
        << " username=" << f.Username << " password=" << f.Password
        << " heart_beat_url=" << f.HeartBeatURL << " interval=" << f.HeartBeatInterval
        << " use_ssl=" << f.UseSSL << " logo_path=" << f.LogoPath << " version=" << f.Version
        << " build_date=" << f.BuildDate << " online=" << f.Online << " exec_path=" << f.ExecPath
        << " params=";
    PrintTo(f.HeartBeatParams, os);
    *os << " queues=[";
    for (const auto& q : f.Queues) {
        PrintTo(q, os);
    }
    *os << "]";
}

struct ParseCase {
    std::string Name;
    std::string Text;
    std::function<void(Fields&)> Want;  // edits the all-empty record; unset: the file is unusable
    std::string ErrorPart;              // for unusable files, a part of the explanation
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.Name; }

ParseCase usable(std::string name, std::string text, std::function<void(Fields&)> want) {
    return {std::move(name), std::move(text), std::move(want), {}};
}

// An omitted errorPart is empty, and HasSubstr of an empty string matches any text. Such cases
// therefore only require that parsing fails with a non-empty message.
ParseCase unusable(std::string name, std::string text, std::string errorPart = {}) {
    return {std::move(name), std::move(text), nullptr, std::move(errorPart)};
}

// Want for documents that must leave every field at its default.
void nothing(Fields& /*f*/) {}

class ParseTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, GivesFieldsOrRejectsTheFile) {
    const ParseCase& c = GetParam();
    const Result<Config> got = Parse(c.Text);
    // A set Want means the text must parse. Comparing whole records also catches a field that was
    // set when it should not have been.
    if (c.Want) {
        ASSERT_THAT(got, IsOk());
        Fields want;
        c.Want(want);
        EXPECT_EQ(fieldsOf(*got), want);
    } else {
        ASSERT_FALSE(got.has_value()) << "parsed although unusable";
        EXPECT_THAT(got.error().Message, HasSubstr(c.ErrorPart));
        EXPECT_FALSE(got.error().Message.empty());
    }
}

// Sets every stored member once, including two queue entries with different members, each a flat
// map of text.
const std::string kAllMembers = R"({
    "host": "10.0.0.7", "port": "9100", "secure_port": "9443", "printer": "Label_Writer",
    "open_browser": true, "username": "op", "password": "secret", "heart_beat_url": "https://hb",
    "heart_beat_interval": 60, "heart_beat_params": {"site": "north", "dock": "3"},
    "use_ssl": true, "logo_path": "/logo.png",
    "queues": [{"type": "beanstalkd", "endpoint": "127.0.0.1:11300", "tube": "labels"},
               {"type": "sqs", "url": "https://q"}]
})";

// Empty or null documents, null members, and unknown or not-stored members change nothing. Names
// match ignoring ASCII case only, and the later match wins whatever its case. A later null keeps
// the earlier value, and a repeated map or list member replaces the earlier one whole. Wrong JSON
// types, fractional, exponent or out-of-range intervals, a byte-order mark, trailing text, invalid
// UTF-8 and a non-object top level make the whole file unusable.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseTest,
    testing::Values(
        // Documents that leave every field as it was.
        usable("EmptyObject", "{}", nothing), usable("NullDocument", "null", nothing),
        usable("WhitespaceAround", " \t\r\n{ }\n\n ", nothing),
        usable("NullMembers",
               R"({"host":null,"port":null,"open_browser":null,"heart_beat_interval":null,
                   "heart_beat_params":null,"queues":null})",
               nothing),
        usable("NotStoredMembersIgnored",
               R"({"online":"0","version":"x","build_date":"y","exec_path":"/z","Online":5})",
               nothing),
        usable("UnknownMembersOfAnyShapeIgnored",
               R"({"extra":[1,{"a":[true,null,"s",-1.5e300]}],"more":{"b":{}},"n":1e300,
                   "printer":"after"})",
               [](Fields& f) { f.Printer = "after"; }),
        usable("FoldingIsAsciiOnly", R"({"\u017fecure_port":"1","u\u017fe_ssl":true})", nothing),

        // Every member.
        usable("AllMembers", kAllMembers,
               [](Fields& f) {
                   f.Host = "10.0.0.7";
                   f.Port = "9100";
                   f.SecurePort = "9443";
                   f.Printer = "Label_Writer";
                   f.OpenBrowser = true;
                   f.Username = "op";
                   f.Password = "secret";
                   f.HeartBeatURL = "https://hb";
                   f.HeartBeatInterval = 60;
                   // std::map equality ignores insertion order, so the document's order of keys
                   // does not matter here.
                   f.HeartBeatParams = {{"site", "north"}, {"dock", "3"}};
                   f.UseSSL = true;
                   f.LogoPath = "/logo.png";
                   // Each queue entry becomes its own map, and the entries keep the document's
                   // order.
                   f.Queues = {{{"type", "beanstalkd"},
                                {"endpoint", "127.0.0.1:11300"},
                                {"tube", "labels"}},
                               {{"type", "sqs"}, {"url", "https://q"}}};
               }),
        usable("EmptyTextsStayEmpty", R"({"port":"","printer":""})", nothing),
        usable("TextsAreBytesWithEscapes", R"({"password":"a\"\\\u00e9\u0000\n","host":"\u00e9"})",
               [](Fields& f) {
                   f.Password = std::string("a\"\\\xC3\xA9\0\n", 7);
                   f.Host = "\xC3\xA9";
               }),

        // Letter case of member names.
        usable("NameInOtherCase", R"({"Port":"9000"})", [](Fields& f) { f.Port = "9000"; }),
        usable("NameInMixedCase", R"({"HEART_beat_Interval":5,"Use_SSL":true})",
               [](Fields& f) {
                   // ASCII case is ignored in member names, so any mix of upper and lower letters
                   // reaches the same field.
                   f.HeartBeatInterval = 5;
                   f.UseSSL = true;
               }),
        usable("FoldedNameAfterExactLaterWins", R"({"port":"1","Port":"2"})",
               [](Fields& f) { f.Port = "2"; }),
        usable("ExactNameAfterFoldedLaterWins", R"({"PORT":"2","port":"1"})",
               [](Fields& f) { f.Port = "1"; }),
        usable("MapKeysKeepTheirCase", R"({"heart_beat_params":{"Site":"a","site":"b"}})",
               [](Fields& f) {
                   // Folding applies only to member names, not to keys inside heart_beat_params,
                   // so the two keys stay separate entries.
                   f.HeartBeatParams = {{"Site", "a"}, {"site", "b"}};
               }),

        // Duplicates and null.
        usable("SecondPrinterWins", R"({"printer":"a","printer":"b"})",
               [](Fields& f) { f.Printer = "b"; }),
        usable("NullAfterValueKeepsValue", R"({"printer":"a","printer":null})",
               [](Fields& f) { f.Printer = "a"; }),
        usable("LaterFlagWins", R"({"use_ssl":true,"use_ssl":false,"open_browser":false,
                                    "open_browser":true})",
               [](Fields& f) { f.OpenBrowser = true; }),
        usable("LaterIntervalWins", R"({"heart_beat_interval":5,"heart_beat_interval":7})",
               [](Fields& f) { f.HeartBeatInterval = 7; }),
        usable("DuplicateParamKeyLaterWins",
               R"({"heart_beat_params":{"a":"1","b":"x","a":"2","b":null}})",
               [](Fields& f) {
                   // Inside the params map, a later duplicate key replaces the value, but a later
                   // null keeps the earlier one: a becomes 2 and b stays x.
                   f.HeartBeatParams = {{"a", "2"}, {"b", "x"}};
               }),
        usable("LaterParamsMemberReplacesEarlier",
               R"({"heart_beat_params":{"a":"1"},"heart_beat_params":{"b":"2"}})",
               [](Fields& f) {
                   // The second heart_beat_params member replaces the whole map, so the key a from
                   // the first does not survive.
                   f.HeartBeatParams = {{"b", "2"}};
               }),
        usable("QueueEntriesDuplicatesAndNulls",
               R"({"queues":[{"type":"beanstalkd","tube":"a","tube":"b","url":null},null,{}]})",
               [](Fields& f) {
                   // Within an entry, the later tube wins and the null url is dropped. A null
                   // entry and an empty object both become empty maps, so the list keeps three
                   // entries.
                   f.Queues = {{{"type", "beanstalkd"}, {"tube", "b"}}, {}, {}};
               }),
        usable("LaterQueuesMemberReplacesEarlier", R"({"queues":[{"type":"sqs"}],"queues":[]})",
               nothing),

        // The interval's range.
        usable("IntervalMax", R"({"heart_beat_interval":2147483647})",
               [](Fields& f) { f.HeartBeatInterval = 2147483647; }),
        usable("IntervalMin", R"({"heart_beat_interval":-2147483648})",
               [](Fields& f) { f.HeartBeatInterval = -2147483647 - 1; }),
        usable("IntervalNegativeZero", R"({"heart_beat_interval":-0})", nothing),

        // Wrong value types.
        unusable("PortAsNumber", R"({"port":8080})", "must be a JSON string, not a number"),
        unusable("FoldedNameStillTyped", R"({"PRINTER":true})", "\"PRINTER\""),
        unusable("HostAsArray", R"({"host":["a"]})", "not an array"),
        unusable("FlagAsString", R"({"open_browser":"true"})", "true or false"),
        unusable("FlagAsNumber", R"({"use_ssl":1})", "true or false"),
        unusable("IntervalAsString", R"({"heart_beat_interval":"60"})", "not a string"),
        unusable("IntervalWithFraction", R"({"heart_beat_interval":60.5})", "60.5"),
        unusable("IntervalWithZeroFraction", R"({"heart_beat_interval":60.0})", "60.0"),
        unusable("IntervalWithExponent", R"({"heart_beat_interval":6e1})", "6e1"),
        unusable("IntervalAboveInt32", R"({"heart_beat_interval":3000000000})", "3000000000"),
        unusable("IntervalBelowInt32", R"({"heart_beat_interval":-2147483649})"),
        unusable("IntervalBeyond64Bits", R"({"heart_beat_interval":99999999999999999999999})"),
        unusable("ParamsAsArray", R"({"heart_beat_params":["a"]})"),
        unusable("ParamValueNumber", R"({"heart_beat_params":{"a":1}})", "\"a\" is a number"),
        unusable("ParamValueObject", R"({"heart_beat_params":{"a":{}}})"),
        unusable("QueuesAsObject", R"({"queues":{"type":"sqs"}})"),
        unusable("QueueEntryString", R"({"queues":["sqs"]})", "entry 1 is a string"),
        unusable("QueueEntryArray", R"({"queues":[[]]})"),
        unusable("QueueValueBoolean", R"({"queues":[{},{"type":"sqs","stop":false}]})",
                 "member \"stop\" of its entry 2 is a boolean"),

        // Not a usable JSON text.
        unusable("Empty", ""), unusable("OnlyWhitespace", " \n\t"),
        unusable("ByteOrderMark", "\xEF\xBB\xBF{}", "byte-order mark"),
        unusable("ByteOrderMarkAfterSpace", " \xEF\xBB\xBF{}"), unusable("Unclosed", "{"),
        unusable("TrailingComma", R"({"port":"1",})"), unusable("SingleQuotes", "{'port':'1'}"),
        unusable("Comment", "{/* c */}"), unusable("TextAfterObject", "{} x"),
        unusable("TwoObjects", "{}{}"), unusable("TwoNulls", "null null"),
        unusable("SyntaxErrorInIgnoredMember", R"({"x":[1,]})", "line 1"),
        unusable("TopLevelArray", "[1]", "top level"), unusable("TopLevelString", R"("a")"),
        unusable("TopLevelNumber", "1"), unusable("TopLevelTrue", "true"),
        // The reader converts every number; one beyond double is refused even where ignored.
        unusable("NumberBeyondDoubleInIgnoredMember", R"({"n":1e999})", "number overflow"),
        unusable("InvalidUtf8InString", "{\"host\":\"\xFF\"}"),
        unusable("InvalidUtf8InIgnoredMember", "{\"x\":\"\xC3\x28\"}"),
        unusable("LoneSurrogate", R"({"host":"\ud800"})"),
        unusable("RawControlCharacterInString", "{\"host\":\"a\x01\"}")),
    [](const testing::TestParamInfo<ParseCase>& p) { return p.param.Name; });

TEST(ParseTest, FirstRunFileIsExactly155BytesAndParsesToItsValues) {
    EXPECT_EQ(kInitConfigFile.size(), 155U);
    // Only the start and end are pinned; the 155-byte size catches any other change between them.
    EXPECT_TRUE(kInitConfigFile.starts_with("{\n    \"host\": \"localhost\",\n"));
    EXPECT_TRUE(kInitConfigFile.ends_with("\n    \"use_ssl\": false\n}"));
    const Result<Config> got = Parse(kInitConfigFile);
    ASSERT_THAT(got, IsOk());
    // The first-run file sets host, port, secure_port, printer and open_browser. Any other member
    // in it, such as use_ssl, must equal the default.
    Fields want;
    want.Host = "localhost";
    want.Port = "8080";
    want.SecurePort = "8081";
    want.Printer = "my_printer9000";
    want.OpenBrowser = true;
    EXPECT_EQ(fieldsOf(*got), want);
}

// A nesting this deep overflows any parser that recurses per level.
constexpr std::size_t kDeep = 1'000'000;

TEST(ParseTest, DeepNestingInIgnoredMemberIsSkippedWithoutRecursion) {
    // The ignored member x holds a million nested empty arrays. The parser must still reach host
    // after them, so skipping cannot use one call per level.
    const std::string text =
        R"({"x":)" + std::string(kDeep, '[') + std::string(kDeep, ']') + R"(,"host":"h"})";
    const Result<Config> got = Parse(text);
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(got->Host, "h");
}

TEST(ParseTest, DeepNestingElsewhereIsUnusable) {
    // Refused cases are a million-deep top-level array, unclosed nesting inside an ignored member,
    // deep nesting inside queues where the value is read, and a million unclosed objects.
    for (const std::string& text : {
             std::string(kDeep, '[') + std::string(kDeep, ']'),
             R"({"x":)" + std::string(kDeep, '['),
             R"({"queues":)" + std::string(kDeep, '[') + std::string(kDeep, ']') + "}",
             std::string(kDeep, '{'),
         }) {
        EXPECT_FALSE(Parse(text).has_value()) << text.substr(0, 20);
    }
}

TEST(ParseTest, LongValuesAreKeptWhole) {
    // A four-million-byte value must come back in full, not shortened.
    const std::string longText(4'000'000, 'p');
    const Result<Config> got = Parse(R"({"password":")" + longText + R"("})");
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(got->Password, longText);
}

struct FillDefaultsCase {
    std::string Name;
    std::string Port, Printer, Online;
    std::string WantPort, WantPrinter;
};

void PrintTo(const FillDefaultsCase& c, std::ostream* os) { *os << c.Name; }

class FillDefaultsTest : public testing::TestWithParam<FillDefaultsCase> {};

TEST_P(FillDefaultsTest, FillsEmptyPortAndPrinterAndSetsOnline) {
    const FillDefaultsCase& c = GetParam();
    // Setters stand in for a parsed file. Host is set so the test can see that FillDefaults leaves
    // it alone.
    Config cfg;
    cfg.SetPort(c.Port);
    cfg.SetPrinter(c.Printer);
    cfg.SetOnline(c.Online);
    cfg.Host = "kept";
    cfg.FillDefaults();
    EXPECT_EQ(cfg.Port(), c.WantPort);
    EXPECT_EQ(cfg.Printer(), c.WantPrinter);
    EXPECT_EQ(cfg.Online(), "1");
    EXPECT_EQ(cfg.Host, "kept");
}

// Empty port and printer take the defaults, and non-empty ones are kept. Online becomes 1 whatever
// it held before, including 0 or any other text.
INSTANTIATE_TEST_SUITE_P(Cases, FillDefaultsTest,
                         testing::Values(FillDefaultsCase{"AllEmpty", "", "", "", "8080", "zebra"},
                                         FillDefaultsCase{"Configured", "9000", "Label", "0", "9000",
                                                 "Label"},
                                         FillDefaultsCase{"OnlineAnyValue", "1", "p", "yes", "1", "p"}),
                         [](const testing::TestParamInfo<FillDefaultsCase>& p) { return p.param.Name; });

TEST(FillDefaultsTest, EmptyFileGivesDefaults) {
    // Parsing an empty object and then filling gives the same defaults; host has no default and
    // stays empty.
    Result<Config> got = Parse("{}");
    ASSERT_THAT(got, IsOk());
    got->FillDefaults();
    EXPECT_EQ(got->Port(), "8080");
    EXPECT_EQ(got->Printer(), "zebra");
    EXPECT_EQ(got->Online(), "1");
    EXPECT_EQ(got->Host, "");
}

TEST(ConfigTest, CopyAndMoveCarryTheGuardedFields) {
    Result<Config> parsed = Parse(kInitConfigFile);
    ASSERT_THAT(parsed, IsOk());
    parsed->FillDefaults();
    // Copy construction, copy assignment and move construction must each carry the accessor-read
    // fields, so every result is compared through fieldsOf.
    const Config copy(*parsed);  // NOLINT(performance-unnecessary-copy-initialization)
    EXPECT_EQ(fieldsOf(copy), fieldsOf(*parsed));
    Config assigned;
    assigned = copy;
    EXPECT_EQ(fieldsOf(assigned), fieldsOf(copy));
    const Config moved(std::move(assigned));
    EXPECT_EQ(fieldsOf(moved), fieldsOf(copy));
}

// Readers always see one whole value that some writer stored. Meaningful under the tsan preset;
// under ASan it still catches torn strings through the value check.
TEST(ConfigTest, AccessorsAreSafeUnderConcurrentUse) {
    // FillDefaults gives a non-empty port first. Writers only store to_string results, so an empty
    // port can come only from a torn read.
    Config cfg;
    cfg.FillDefaults();
    // A long name among short ones makes a torn or half-copied string very likely to differ from
    // every listed value.
    const std::vector<std::string> printers = {"zebra", std::string(200, 'x'), "Label_Writer"};
    std::atomic<bool> torn = false;
    {
        // The jthreads join when this vector is destroyed at the end of the block, so torn is read
        // only after all four threads have finished.
        std::vector<std::jthread> threads;
        for (int w = 0; w < 2; ++w) {
            threads.emplace_back([&cfg, &printers, w] {
                for (int i = 0; i < 2000; ++i) {
                    // Writer w starts its cycle at offset w, so the two writers usually store
                    // different names at the same moment.
                    cfg.SetPrinter(printers[static_cast<std::size_t>(i + w) % printers.size()]);
                    cfg.SetOnline(i % 2 == 0 ? "0" : "1");
                    cfg.SetPort(std::to_string(i));
                }
            });
        }
        for (int r = 0; r < 2; ++r) {
            threads.emplace_back([&cfg, &printers, &torn] {
                for (int i = 0; i < 2000; ++i) {
                    const std::string p = cfg.Printer();
                    const std::string o = cfg.Online();
                    // Each value must be one that some writer stored: a listed printer, online 0
                    // or 1, and a non-empty port.
                    if (std::find(printers.begin(), printers.end(), p) == printers.end() ||
                        (o != "0" && o != "1") || cfg.Port().empty()) {
                        torn = true;
                    }
                }
            });
        }
    }
    EXPECT_FALSE(torn);
}

}  // namespace
}  // namespace tb::configuration
