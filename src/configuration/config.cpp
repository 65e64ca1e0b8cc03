/*
 * Parses config.json into a Config by streaming nlohmann's SAX events into Reader, a small state
 * machine, instead of building a JSON tree. Top-level member names map to a Field through
 * kMembers, exact match first and ASCII case-insensitive second. kindOf gives the JSON shape each
 * field must have, and wanted gives that shape's wording for error texts. Members with unknown
 * names are skipped whatever their shape, while a known member with the wrong shape stops parsing
 * with an error that names it. Parse rejects a leading byte-order mark and returns either Reader's
 * error or the filled Config.
 */
#include "configuration/config.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "common/quote.hpp"

namespace tb::configuration {

std::string Config::Port() const { return port_.Get(); }

void Config::SetPort(std::string port) { port_.Set(std::move(port)); }

std::string Config::Printer() const { return printer_.Get(); }

void Config::SetPrinter(std::string printer) { printer_.Set(std::move(printer)); }

std::string Config::Online() const { return online_.Get(); }

void Config::SetOnline(std::string online) { online_.Set(std::move(online)); }

// Empty port and printer get defaults. Online is set to "1" unconditionally, overwriting whatever
// was there.
void Config::FillDefaults() {
    if (port_.Get().empty()) {
        port_.Set("8080");
    }
    if (printer_.Get().empty()) {
        printer_.Set("zebra");
    }
    online_.Set("1");
}

namespace {

using Json = nlohmann::json;

enum class Field : std::uint8_t {
    Host,
    Port,
    SecurePort,
    Printer,
    OpenBrowser,
    Username,
    Password,
    HeartBeatURL,
    HeartBeatInterval,
    HeartBeatParams,
    UseSSL,
    LogoPath,
    Queues,
};

struct Member {
    std::string_view name;
    Field field;
};

constexpr std::array<Member, 13> kMembers = {{
    {"host", Field::Host},
    {"port", Field::Port},
    {"secure_port", Field::SecurePort},
    {"printer", Field::Printer},
    {"open_browser", Field::OpenBrowser},
    {"username", Field::Username},
    {"password", Field::Password},
    {"heart_beat_url", Field::HeartBeatURL},
    {"heart_beat_interval", Field::HeartBeatInterval},
    {"heart_beat_params", Field::HeartBeatParams},
    {"use_ssl", Field::UseSSL},
    {"logo_path", Field::LogoPath},
    {"queues", Field::Queues},
}};

char foldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFold(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return foldAscii(x) == foldAscii(y);
           });
}

// Exact names are tried first, so a case-insensitive match is used only when no exact one exists;
// "PORT" still finds port. nullopt makes Reader skip the member's value.
std::optional<Field> lookup(std::string_view name) {
    for (const Member& m : kMembers) {
        if (m.name == name) {
            return m.field;
        }
    }
    for (const Member& m : kMembers) {
        if (equalFold(m.name, name)) {
            return m.field;
        }
    }
    return std::nullopt;
}

// The JSON shape a field takes, as wanted words it: a string, true or false, a 32-bit integer, an
// object of strings, or an array of such objects.
enum class Kind : std::uint8_t { Text, Flag, Interval, TextMap, TextMapList };

Kind kindOf(Field f) {
    switch (f) {
        case Field::OpenBrowser:
        case Field::UseSSL:
            return Kind::Flag;
        case Field::HeartBeatInterval:
            return Kind::Interval;
        case Field::HeartBeatParams:
            return Kind::TextMap;
        case Field::Queues:
            return Kind::TextMapList;
        default:
            return Kind::Text;
    }
}

std::string_view wanted(Kind k) {
    switch (k) {
        case Kind::Text:
            return "a JSON string";
        case Kind::Flag:
            return "true or false";
        case Kind::Interval:
            return "an integer without fraction or exponent within the signed 32-bit range";
        case Kind::TextMap:
            return "an object of JSON strings";
        case Kind::TextMapList:
            return "an array of objects of JSON strings";
    }
    return {};
}

// Maps parser events straight onto a Config. The parser keeps its own nesting state on the heap;
// this side needs only a depth counter for values it skips, so no input can exhaust the stack.
class Reader final : public nlohmann::json_sax<Json> {
public:
    bool null() override {
        // A null document yields a default Config. A null inside queues adds an empty entry. Any
        // other null, even for a known member, is accepted and changes nothing.
        switch (state_) {
            case State::Start:
                state_ = State::Done;
                return true;
            case State::Queues:
                list_.emplace_back();
                return true;
            default:
                return true;  // a null member or map value leaves what was there
        }
    }

    bool boolean(bool val) override {
        // Booleans are taken only as the direct value of a flag member; anywhere else they go
        // through scalar.
        if (state_ == State::Top && current_ && kindOf(*current_) == Kind::Flag) {
            setFlag(*current_, val);
            return true;
        }
        return scalar("a boolean");
    }

    bool number_integer(number_integer_t val) override {
        if (isInterval()) {
            // The range is inclusive: -2147483648 is accepted, and 2147483648 is reported out of
            // range with its digits.
            if (val < std::numeric_limits<std::int32_t>::min() ||
                val > std::numeric_limits<std::int32_t>::max()) {
                return outOfRange(std::to_string(val));
            }
            config_.HeartBeatInterval = static_cast<std::int32_t>(val);
            return true;
        }
        return scalar("a number");
    }

    bool number_unsigned(number_unsigned_t val) override {
        if (isInterval()) {
            // Unsigned values cannot be negative, so only the upper bound is checked.
            if (val > static_cast<number_unsigned_t>(std::numeric_limits<std::int32_t>::max())) {
                return outOfRange(std::to_string(val));
            }
            config_.HeartBeatInterval = static_cast<std::int32_t>(val);
            return true;
        }
        return scalar("a number");
    }

    // Fractions, exponents and integers beyond 64 bits all arrive here.
    bool number_float(number_float_t /*val*/, const string_t& raw) override {
        // For the interval, a float is reported with its raw text, so "30.0" or "1e3" appears in
        // the error exactly as written.
        if (isInterval()) {
            return outOfRange(raw);
        }
        return scalar("a number");
    }

    bool string(string_t& val) override {
        switch (state_) {
            case State::Top:
                // Text members take strings only. A string given for a flag, the interval or a map
                // member is a type error.
                if (current_ && kindOf(*current_) == Kind::Text) {
                    setText(*current_, std::move(val));
                    return true;
                }
                return scalar("a string");
            case State::Params:
            case State::Entry:
                // A string inside a map is stored under the last key seen; a repeated key keeps
                // the later value.
                map_[key_] = std::move(val);
                return true;
            default:
                return scalar("a string");
        }
    }

    bool binary(binary_t& /*val*/) override { return scalar("binary data"); }

    bool start_object(std::size_t /*elements*/) override {
        // The first object moves Start to Top. A map member starts an empty map, and each object
        // inside queues starts an entry. Every other object is skipped or rejected by container.
        switch (state_) {
            case State::Start:
                state_ = State::Top;
                return true;
            case State::Top:
                if (current_ && kindOf(*current_) == Kind::TextMap) {
                    map_.clear();
                    state_ = State::Params;
                    return true;
                }
                return container("an object");
            case State::Queues:
                map_.clear();
                state_ = State::Entry;
                return true;
            default:
                return container("an object");
        }
    }

    bool key(string_t& val) override {
        if (state_ == State::Top) {
            // current_ and member_ are replaced on every top-level key, so a value following an
            // unknown key is skipped. member_ keeps the spelling as written for error texts.
            current_ = lookup(val);
            member_ = std::move(val);
        } else if (state_ == State::Params || state_ == State::Entry) {
            key_ = std::move(val);
        }
        return true;
    }

    bool end_object() override {
        switch (state_) {
            case State::Top:
                state_ = State::Done;
                return true;
            case State::Params:
                // The whole map replaces HeartBeatParams; an empty object gives an empty map.
                config_.HeartBeatParams = std::move(map_);
                state_ = State::Top;
                return true;
            case State::Entry:
                list_.push_back(std::move(map_));
                state_ = State::Queues;
                return true;
            default:
                return endSkipped();
        }
    }

    bool start_array(std::size_t /*elements*/) override {
        // Only a direct value of queues is read as a list; arrays anywhere else are skipped or
        // rejected by container.
        if (state_ == State::Top && current_ && kindOf(*current_) == Kind::TextMapList) {
            list_.clear();
            state_ = State::Queues;
            return true;
        }
        return container("an array");
    }

    bool end_array() override {
        if (state_ == State::Queues) {
            // Queues is replaced as a whole at the closing bracket; a type error inside stops
            // parsing before this point.
            config_.Queues = std::move(list_);
            state_ = State::Top;
            return true;
        }
        return endSkipped();
    }

    bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                     const nlohmann::detail::exception& ex) override {
        // Drop the library's "[json.exception.parse_error.101] " tag; the rest reads well.
        std::string_view what = ex.what();
        if (const auto close = what.find("] "); what.starts_with('[') && close != what.npos) {
            what.remove_prefix(close + 2);
        }
        error_ = std::string(what);
        return false;
    }

    [[nodiscard]] Result<Config> Take() && {
        // An error takes priority, and whatever fields were set before it are discarded with the
        // Config.
        if (!error_.empty()) {
            return Fail(std::move(error_));
        }
        return std::move(config_);
    }

    // Set when the parser stopped for a reason of its own rather than through this reader.
    void SetErrorIfNone(std::string message) {
        if (error_.empty()) {
            error_ = std::move(message);
        }
    }

private:
    enum class State : std::uint8_t {
        Start,   // before the top-level value
        Top,     // inside the top-level object
        Skip,    // inside a container of an unknown member
        Params,  // inside "heart_beat_params"
        Queues,  // inside "queues"
        Entry,   // inside one queue entry
        Done,
    };

    bool isInterval() const {
        return state_ == State::Top && current_ && *current_ == Field::HeartBeatInterval;
    }

    // A scalar that no field took: fine for an unknown member, a type error anywhere else.
    bool scalar(std::string_view got) {
        // A scalar is ignored inside a skipped container or as the value of a member with an
        // unknown name.
        if (state_ == State::Skip || (state_ == State::Top && !current_)) {
            return true;
        }
        return typeError(got);
    }

    // Skipping counts nesting so that the matching end returns to Top. For the unknown member
    // {"a":[1,{}]}, the depth goes 1, 2, 3 on the way in and 2, 1, 0 on the way out.
    bool container(std::string_view got) {
        if (state_ == State::Skip) {
            ++skipDepth_;
            return true;
        }
        if (state_ == State::Top && !current_) {
            state_ = State::Skip;
            skipDepth_ = 1;
            return true;
        }
        return typeError(got);
    }

    bool endSkipped() {
        if (state_ == State::Skip && --skipDepth_ == 0) {
            state_ = State::Top;
        }
        return true;
    }

    bool typeError(std::string_view got) {
        // The wording depends on where parsing stands: before the document, at a map value, at a
        // queue entry itself, at a value inside an entry, or at a top-level member. Entries are
        // numbered from 1, so list_.size() + 1 is the entry being read.
        switch (state_) {
            case State::Start:
                error_ = "the top level must be a JSON object or null, not " + std::string(got);
                break;
            case State::Params:
                error_ = "member " + Quote(member_) + " must be " +
                         std::string(wanted(Kind::TextMap)) + "; its member " + Quote(key_) +
                         " is " + std::string(got);
                break;
            case State::Queues:
                error_ = "member " + Quote(member_) + " must be " +
                         std::string(wanted(Kind::TextMapList)) + "; its entry " +
                         std::to_string(list_.size() + 1) + " is " + std::string(got);
                break;
            case State::Entry:
                error_ = "member " + Quote(member_) + " must be " +
                         std::string(wanted(Kind::TextMapList)) + "; member " + Quote(key_) +
                         " of its entry " + std::to_string(list_.size() + 1) + " is " +
                         std::string(got);
                break;
            default:
                error_ = "member " + Quote(member_) + " must be " +
                         std::string(wanted(current_ ? kindOf(*current_) : Kind::Text)) + ", not " +
                         std::string(got);
                break;
        }
        return false;
    }

    bool outOfRange(std::string_view number) {
        error_ = "member " + Quote(member_) + " must be " + std::string(wanted(Kind::Interval)) +
                 ", not " + std::string(number);
        return false;
    }

    void setText(Field f, std::string v) {
        // Port and Printer go through Config's setters; the default case covers the non-text
        // fields, which kindOf never routes here.
        switch (f) {
            case Field::Host:
                config_.Host = std::move(v);
                break;
            case Field::Port:
                config_.SetPort(std::move(v));
                break;
            case Field::SecurePort:
                config_.SecurePort = std::move(v);
                break;
            case Field::Printer:
                config_.SetPrinter(std::move(v));
                break;
            case Field::Username:
                config_.Username = std::move(v);
                break;
            case Field::Password:
                config_.Password = std::move(v);
                break;
            case Field::HeartBeatURL:
                config_.HeartBeatURL = std::move(v);
                break;
            case Field::LogoPath:
                config_.LogoPath = std::move(v);
                break;
            default:
                break;
        }
    }

    void setFlag(Field f, bool v) {
        if (f == Field::OpenBrowser) {
            config_.OpenBrowser = v;
        } else if (f == Field::UseSSL) {
            config_.UseSSL = v;
        }
    }

    Config config_;
    State state_ = State::Start;
    std::optional<Field> current_;  // field of the current top-level member, if it names one
    std::string member_;            // that member's name as written, for error messages
    std::string key_;               // current key inside a map
    std::map<std::string, std::string> map_;                // map being read
    std::vector<std::map<std::string, std::string>> list_;  // queue entries being read
    // The nesting depth inside a skipped value; it is used only in the Skip state.
    std::size_t skipDepth_ = 0;
    std::string error_;
};

}  // namespace

Result<Config> Parse(std::string_view text) {
    // The parser would silently skip a UTF-8 byte-order mark; the file must not have one.
    if (text.starts_with("\xEF\xBB\xBF")) {
        return Fail("parse error at line 1, column 1: a byte-order mark before the JSON text");
    }
    try {
        Reader reader;
        // sax_parse returns false either after a Reader callback returned false or for the
        // parser's own reasons; SetErrorIfNone keeps a message the reader already recorded.
        if (!Json::sax_parse(text.begin(), text.end(), &reader)) {
            reader.SetErrorIfNone("parse error: the JSON text ended early");
        }
        return std::move(reader).Take();
    } catch (const std::exception& e) {
        return Fail(std::string("reading config.json failed: ") + e.what());
    }
}

}  // namespace tb::configuration
