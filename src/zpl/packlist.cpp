/*
 * Renders a packing slip as ZPL label text and fills a PackList from a JSON body. Generate writes
 * the fixed header, the addresses, the custom fields, the item rows and the totals in one pass
 * into a reserved string, escaping every caller value through fieldData. GetTotalStartingPosition
 * must advance by the same steps writeItems uses, so the totals land below the last item row.
 * DecodePackList drives a SAX Reader that writes each JSON value straight into the matching
 * PackList member and records only the first type or syntax error. A CountingIterator reports how
 * many bytes the parser consumed.
 */
#include "zpl/packlist.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/log.hpp"
#include "common/text.hpp"
#include "zpl/packlist_private.hpp"

namespace tb::zpl {

// Always two decimals after a dollar sign; a negative amount comes out as "$-3.50".
std::string currency(double x) { return fmt::format("${:.2f}", x); }

// Clamps the length so a cut longer than the input returns the whole input instead of throwing.
std::string_view substr(std::string_view input, std::size_t amount) {
    return input.substr(0, std::min(amount, input.size()));
}

double Item::ExtendedPrice() const { return Qty * Price; }

double PackList::Subtotal() const {
    double sum = 0;
    for (const Item& item : Items) {
        sum += item.ExtendedPrice();
    }
    return sum;
}

// Subtotal is recomputed from the items on each call, so the total never goes stale after Items
// changes.
double PackList::Total() const { return ((Subtotal() + ShippingCost) + Tax) - Discounts; }

namespace {

// Descriptions longer than this many bytes wrap onto a second row; writeItems and
// GetTotalStartingPosition must agree on it.
constexpr std::size_t kDescCut = 26;
// The first item row sits one kLineStep below this, at 510.
constexpr std::int64_t kItemsStart = 480;
constexpr std::int64_t kLineStep = 30;

using Out = std::back_insert_iterator<std::string>;

// Field data under ^FH: a '^' or '~' would end the field and start a command of the value's
// choosing, and '_' introduces a hex byte; as hex bytes all three print as themselves.
std::string fieldData(std::string_view value) {
    std::string data;
    data.reserve(value.size());
    for (const char c : value) {
        switch (c) {
            case '^':
                data += "_5E";
                break;
            case '~':
                data += "_7E";
                break;
            case '_':
                data += "_5F";
                break;
            default:
                data += c;
        }
    }
    return data;
}

// All three field writers escape content through fieldData, which is why each format string
// carries ^FH.
void textField(Out out, std::int64_t x, std::int64_t y, std::string_view content) {
    fmt::format_to(out, "^FO{},{}^AdN,0,0^FWN^FH^FD{}^FS", x, y, fieldData(content));
}

void largeTextField(Out out, std::int64_t x, std::int64_t y, std::string_view content) {
    fmt::format_to(out, "^FO{},{}^AdN,13,13^FWN^FH^FD{}^FS", x, y, fieldData(content));
}

void moneyField(Out out, std::int64_t x, std::int64_t y, double amount) {
    // ^FB100,,,R right-aligns the amount in a 100-dot block, so the decimal points of stacked
    // amounts line up.
    fmt::format_to(out, "^FO{},{}^AdN,0,0^FWN^FH^FB100,,,R,^FD{}^FS", x, y, currency(amount));
}

// Each item takes one row, plus a second row for the rest of a long description. For example, a
// first item with a 40-byte description prints at 510 with its bytes 26..39 at 540, and the next
// item prints at 570.
void writeItems(Out out, const std::vector<Item>& items) {
    std::int64_t position = kItemsStart;
    for (const Item& item : items) {
        const std::int64_t y = position + kLineStep;
        textField(out, 32, y, substr(item.Sku, 7));
        *out = '\n';
        textField(out, 140, y, substr(item.Desc, kDescCut));
        *out = '\n';
        moneyField(out, 480, y, item.Price);
        *out = '\n';
        // Qty is a double, and it is printed rounded to a whole number.
        fmt::format_to(out, "^FO620,{}^AdN,0,0^FWN^FH^FD{:.0f}^FS\n", y, item.Qty);
        moneyField(out, 670, y, item.ExtendedPrice());
        *out = '\n';
        position = y;
        if (item.Desc.size() > kDescCut) {
            position = y + kLineStep;
            // The continuation is not truncated, so a very long description can run past the row
            // width.
            textField(out, 140, position, std::string_view(item.Desc).substr(kDescCut));
            *out = '\n';
        }
    }
}

// Rows go upward from 215 (215, 185, 155, ...): key at x 450, value at x 570. With enough fields
// they climb into the shipper address area.
void writeCustomFields(Out out, const std::vector<CustomField>& fields) {
    std::int64_t y = 215;
    for (const CustomField& field : fields) {
        fmt::format_to(out, "^FO450,{}^AdN,0,0^FWN^FH^FD{}^FS^FO570,{}^AdN,0,0^FWN^FH^FD{}^FS", y,
                       fieldData(field.Key), y, fieldData(field.Value));
        y -= kLineStep;
    }
}

// The fixed text of the slip is about 1.6 KB; each item adds about 230 bytes.
std::size_t sizeHint(const PackList& list) {
    // Only a reserve size: a wrong guess costs reallocations, never output.
    return 2048 + list.Items.size() * 256 + list.CustomFields.size() * 96;
}

}  // namespace

// Mirrors writeItems' row steps but starts 120 below where its rows start. With the 40-byte and
// short items above this gives 600 + 60 + 30 = 690, 120 below the last row at 570; with no items
// it gives 600.
std::int64_t PackList::GetTotalStartingPosition() const {
    std::int64_t position = 600;
    for (const Item& item : Items) {
        position += item.Desc.size() > kDescCut ? 2 * kLineStep : kLineStep;
    }
    return position;
}

std::string PackList::GenerateItems() const {
    std::string text;
    writeItems(std::back_inserter(text), Items);
    return text;
}

std::string PackList::GenerateCustomFields() const {
    std::string text;
    writeCustomFields(std::back_inserter(text), CustomFields);
    return text;
}

// Any exception thrown while building (formatting, allocation) is logged and turns into an empty
// string, so callers must treat "" as failure.
std::string PackList::Generate() const {
    try {
        std::string text;
        text.reserve(sizeHint(*this));
        const Out out = std::back_inserter(text);
        const Address& from = ShipperAddress;
        const Address& to = ToAddress;

        text += "^XA^CF,0,0,0^PR12^MD30^PW800^POI^CI13^LH0,20\n";
        textField(out, 340, 3, "Packing Slip");
        text += '\n';
        largeTextField(out, 32, 91, from.Name);
        text += '\n';
        textField(out, 32, 119, from.Addr1);
        text += '\n';
        textField(out, 32, 137, from.Addr2);
        text += '\n';
        fmt::format_to(out, "^FO32,155^AdN,0,0^FWN^FH^FD{} {} {}^FS\n", fieldData(from.City),
                       fieldData(from.State), fieldData(from.Postcode));
        text += "^FO32,245^AdN,0,0^FWN^FH^FDShip To:^FS\n";
        // The ship-to name, address line and city/state are cut to fixed byte counts to fit beside
        // the right-hand column at x 450. The postcode and every shipper field are not cut.
        textField(out, 140, 245, substr(to.Name, 24));
        text += '\n';
        textField(out, 140, 275, substr(to.Addr1, 24));
        text += '\n';
        fmt::format_to(out, "^FO140,301^AdN,0,0^FWN^FH^FD{}, {}^FS\n",
                       fieldData(substr(to.City, 22)), fieldData(substr(to.State, 2)));
        textField(out, 140, 329, to.Postcode);
        text += '\n';
        // Custom fields are written here but their rows sit above this point on the label, at 215
        // and upward.
        writeCustomFields(out, CustomFields);
        text += '\n';
        text += "^FO450,245^AdN,0,0^FWN^FH^FDOrder #^FS\n";
        textField(out, 570, 245, OrderNumber);
        text += "\n^FO450,275^AdN,0,0^FWN^FH^FDDate^FS\n";
        textField(out, 570, 275, substr(Date, 19));
        text += "\n^FO450,305^AdN,0,0^FWN^FH^FDUser^FS\n";
        textField(out, 570, 305, substr(User, 19));
        text += "\n^FO450,335^AdN,0,0^FWN^FH^FDShip Date^FS\n";
        textField(out, 570, 335, substr(ShipDate, 19));
        text +=
            "\n^FO12,390^GB777,2,2^FS\n"
            "^FO32,415^AdN,0,0^FWN^FH^FDItem^FS\n"
            "^FO140,415^AdN,0,0^FWN^FH^FDDescription^FS\n"
            "^FO510,415^AdN,0,0^FWN^FH^FDPrice^FS\n"
            "^FO600,415^AdN,0,0^FWN^FH^FDQty^FS\n"
            "^FO660,415^AdN,0,0^FWN^FH^FDExt. Price^FS\n"
            "^FO12,450^GB777,2,2^FS\n";
        writeItems(out, Items);
        text += '\n';

        const std::int64_t t = GetTotalStartingPosition();
        textField(out, 400, t, "Sub Total:");
        text += '\n';
        moneyField(out, 680, t, Subtotal());
        text += '\n';
        textField(out, 400, t + 30, "Shipping:");
        text += '\n';
        moneyField(out, 680, t + 30, ShippingCost);
        text += '\n';
        textField(out, 400, t + 60, "Tax:");
        text += '\n';
        moneyField(out, 680, t + 60, Tax);
        text += '\n';
        textField(out, 400, t + 90, "Discounts:");
        text += '\n';
        moneyField(out, 680, t + 90, Discounts);
        text += '\n';
        textField(out, 400, t + 120, "Total:");
        text += '\n';
        moneyField(out, 680, t + 120, Total());
        text += '\n';
        // The footer line is printed only when Whitelabel is false.
        if (!Whitelabel) {
            text += "^FO250,1150^AdN,0,0^FWN^FH^FDPowered by Tallowbird^FS";
        }
        // ^PQ1 prints a single copy; ^XZ closes the format opened by ^XA.
        text += "\n^PQ1\n^XZ";
        return text;
    } catch (const std::exception& e) {
        TB_LOG("{}", e.what());
        return {};
    }
}

// ---- JSON decoding ----------------------------------------------------------------------------

namespace {

using Json = nlohmann::json;

// Where the next JSON value goes. monostate: nowhere (unknown key, or a key that lost to a
// better-matching one), the value is read and dropped.
using Target = std::variant<std::monostate, std::string*, double*, bool*, Address*, Item*,
                            CustomField*, PackList*, std::vector<Item>*, std::vector<CustomField>*>;

// One JSON key and the member it fills.
struct Member {
    std::string_view Key;
    Target Where;
};

// Sized to PackList's member count, the largest object membersOf describes.
constexpr std::size_t kMaxMembers = 13;

// The members of the object that `node` points at, in a fixed order (the index keys the match
// quality per member).
std::size_t membersOf(const Target& node, std::array<Member, kMaxMembers>& m) {
    // The members are rebuilt for each key, pointing into the object being filled. Their positions
    // must stay fixed because Frame::Quality is indexed by them.
    if (auto* const* p = std::get_if<PackList*>(&node)) {
        PackList& l = **p;
        m = {{{"order_number", &l.OrderNumber},
              {"date", &l.Date},
              {"user", &l.User},
              {"ship_date", &l.ShipDate},
              {"shipping_cost", &l.ShippingCost},
              {"tax", &l.Tax},
              {"discounts", &l.Discounts},
              {"shipper_address", &l.ShipperAddress},
              {"to_address", &l.ToAddress},
              {"items", &l.Items},
              {"whitelabel", &l.Whitelabel},
              {"custom_fields", &l.CustomFields},
              {"printer", &l.Printer}}};
        return 13;
    }
    if (auto* const* p = std::get_if<Address*>(&node)) {
        Address& a = **p;
        m[0] = {"Name", &a.Name};
        m[1] = {"Addr1", &a.Addr1};
        m[2] = {"Addr2", &a.Addr2};
        m[3] = {"City", &a.City};
        m[4] = {"State", &a.State};
        m[5] = {"Postcode", &a.Postcode};
        return 6;
    }
    if (auto* const* p = std::get_if<Item*>(&node)) {
        Item& i = **p;
        m[0] = {"Sku", &i.Sku};
        m[1] = {"Desc", &i.Desc};
        m[2] = {"Price", &i.Price};
        m[3] = {"Qty", &i.Qty};
        return 4;
    }
    if (auto* const* p = std::get_if<CustomField*>(&node)) {
        CustomField& f = **p;
        m[0] = {"key", &f.Key};
        m[1] = {"value", &f.Value};
        return 2;
    }
    return 0;
}

// Names the destination type for error text by variant index: 1 string, 2 double, 3 bool, 8 and 9
// the vectors. Indices 4 to 7 are the struct pointers. Reordering Target's alternatives would
// break this switch.
std::string_view typeName(const Target& t) {
    switch (t.index()) {
        case 1:
            return "text";
        case 2:
            return "number";
        case 3:
            return "boolean";
        case 8:
        case 9:
            return "array";
        default:
            return "object";
    }
}

// A nlohmann SAX consumer that fills a PackList as the parser goes: no document tree, and the
// parser keeps its own nesting state in a vector, so depth costs no stack. Values nested where
// the slip has no member are counted through and dropped.
class Reader {
public:
    explicit Reader(PackList& out) : root_(&out) {}

    // A null member leaves its field as it was, but a null inside items or custom_fields still
    // appends a default element.
    bool null() {
        (void)target();  // a null array element still takes its place, empty
        return true;
    }
    bool boolean(bool v) {
        Target t = target();
        if (auto* const* b = std::get_if<bool*>(&t)) {
            **b = v;
        } else {
            // A type mismatch is recorded but parsing continues (true), so the remaining members
            // are still filled.
            mistyped(t, "bool");
        }
        return true;
    }
    // Integers go through double, so values above 2^53 lose precision.
    bool number_integer(Json::number_integer_t v) { return number(static_cast<double>(v)); }
    bool number_unsigned(Json::number_unsigned_t v) { return number(static_cast<double>(v)); }
    bool number_float(Json::number_float_t v, const Json::string_t& /*unused*/) {
        return number(v);
    }
    bool string(Json::string_t& v) {
        Target t = target();
        if (auto* const* s = std::get_if<std::string*>(&t)) {
            **s = std::move(v);
        } else {
            mistyped(t, "string");
        }
        return true;
    }
    bool binary(Json::binary_t& /*unused*/) { return true; }  // not produced by the JSON reader

    // A value whose destination is nowhere, or that sits inside a dropped value, only raises
    // skipping_. Its nested keys and values are then ignored until the matching end.
    bool start_object(std::size_t /*unused*/) {
        Target t = target();
        if (skipping_ > 0 || t.index() == 0) {
            ++skipping_;
        } else if (auto* const* a = std::get_if<Address*>(&t)) {
            **a = Address{};
            // The {} value-initialises Quality to zeros, so no key has matched yet in the new
            // object.
            frames_.push_back(Frame{t, {}, valueName_});
        } else if (std::holds_alternative<Item*>(t) || std::holds_alternative<CustomField*>(t) ||
                   std::holds_alternative<PackList*>(t)) {
            frames_.push_back(Frame{t, {}, valueName_});
        } else {
            mistyped(t, "object");
            ++skipping_;
        }
        return true;
    }
    bool start_array(std::size_t /*unused*/) {
        Target t = target();
        if (skipping_ > 0 || t.index() == 0) {
            ++skipping_;
        } else if (auto* const* items = std::get_if<std::vector<Item>*>(&t)) {
            (*items)->clear();
            frames_.push_back(Frame{t, {}, valueName_});
        } else if (auto* const* fields = std::get_if<std::vector<CustomField>*>(&t)) {
            (*fields)->clear();
            frames_.push_back(Frame{t, {}, valueName_});
        } else {
            mistyped(t, "array");
            ++skipping_;
        }
        return true;
    }
    bool end_object() { return end(); }
    bool end_array() { return end(); }

    bool key(Json::string_t& k) {
        // Reset first so an unknown key, or one that loses to a better match, sends its value
        // nowhere.
        pending_ = std::monostate{};
        if (skipping_ > 0 || frames_.empty()) {
            return true;
        }
        Frame& f = frames_.back();
        std::array<Member, kMaxMembers> members;
        const std::size_t n = membersOf(f.Node, members);
        for (std::size_t i = 0; i < n; ++i) {
            // For example, if "Date" is seen after "date", the folded match (1) is lower than the
            // exact one (2), so the later value is dropped. If "date" is seen after "Date", it
            // wins.
            const std::uint8_t quality = k == members[i].Key                   ? 2
                                         : EqualsIgnoreCase(k, members[i].Key) ? 1
                                                                               : 0;
            if (quality == 0) {
                continue;
            }
            // A later key of the same quality replaces an earlier one; an exact key is never
            // replaced by a differently cased one.
            if (quality >= f.Quality[i]) {
                f.Quality[i] = quality;
                pending_ = members[i].Where;
                pendingName_ = members[i].Key;
            }
            // Member keys differ even ignoring case, so at most one can match; the loop stops at
            // it whether it won or lost.
            break;
        }
        return true;
    }

    bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                     const nlohmann::detail::exception& e) {
        syntax_ = std::string(WithoutErrorTag(e.what()));
        // Returning false makes the parser stop at the first syntax error.
        return false;
    }

    [[nodiscard]] const std::optional<std::string>& SyntaxError() const { return syntax_; }
    [[nodiscard]] const std::optional<std::string>& TypeError() const { return typeError_; }
    [[nodiscard]] bool TopLevelNumber() const { return topLevelNumber_; }

private:
    struct Frame {
        Target Node;                                    // the object or array being filled
        std::array<std::uint8_t, kMaxMembers> Quality;  // 2 exact key seen, 1 folded, 0 none
        std::string_view Name;  // the member name it was reached by, for error texts
    };

    // Where the value that is about to be read goes, consuming the pending key.
    Target target() {
        if (skipping_ > 0) {
            return std::monostate{};
        }
        valueName_ = {};
        if (frames_.empty()) {
            return std::exchange(root_, std::monostate{});  // only the first value is read
        }
        Frame& f = frames_.back();
        if (auto* const* items = std::get_if<std::vector<Item>*>(&f.Node)) {
            return &(*items)->emplace_back();
        }
        if (auto* const* fields = std::get_if<std::vector<CustomField>*>(&f.Node)) {
            return &(*fields)->emplace_back();
        }
        valueName_ = pendingName_;
        // Exchanging consumes the key, so a second value without a new key in between goes
        // nowhere.
        return std::exchange(pending_, std::monostate{});
    }

    bool number(double v) {
        // Flagged so DecodePackList can correct the byte count for the look-ahead the parser needs
        // to end a number.
        if (frames_.empty() && skipping_ == 0) {
            topLevelNumber_ = true;
        }
        Target t = target();
        if (auto* const* d = std::get_if<double*>(&t)) {
            **d = v;  // always finite: the reader refuses numbers beyond the double range
        } else {
            mistyped(t, "number");
        }
        return true;
    }

    bool end() {
        if (skipping_ > 0) {
            --skipping_;
        } else if (!frames_.empty()) {
            frames_.pop_back();
        }
        // Clears any selected key left over inside the closed container so it cannot reach the
        // parent.
        pending_ = std::monostate{};
        return true;
    }

    // Only the first type error is kept, and values going nowhere never count as mistyped.
    void mistyped(const Target& t, std::string_view kind) {
        if (t.index() == 0 || typeError_) {
            return;
        }
        // The path joins the member names of the open frames. For {"items":[{"Price":"x"}]} the
        // item frame has no name, so the message reads "cannot unmarshal string into field
        // items.Price of type number".
        std::string path;
        for (const Frame& f : frames_) {
            if (!f.Name.empty()) {
                path.append(path.empty() ? "" : ".").append(f.Name);
            }
        }
        if (!valueName_.empty()) {  // empty for an array element: the path ends at the array
            path.append(path.empty() ? "" : ".").append(valueName_);
        }
        // An empty path means the root itself was the wrong kind, such as a top-level array or
        // string.
        typeError_ = path.empty()
                         ? fmt::format("json: cannot unmarshal {} into PackList", kind)
                         : fmt::format("json: cannot unmarshal {} into field {} of type {}", kind,
                                       path, typeName(t));
    }

    Target root_;
    Target pending_;
    std::string_view pendingName_;  // the member the last key selected
    std::string_view valueName_;    // the member the value being read belongs to
    std::vector<Frame> frames_;     // at most three deep: the slip's own shape
    std::size_t skipping_ = 0;      // nesting depth inside a dropped value
    std::optional<std::string> syntax_;
    std::optional<std::string> typeError_;
    bool topLevelNumber_ = false;
};

// A byte iterator that counts how far the parser read, so the caller learns where the first
// value ended.
class CountingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    // Each copy shares the same counter, so increments made through the parser's copies still
    // reach the caller.
    CountingIterator(const char* p, std::size_t* count) : p_(p), count_(count) {}
    reference operator*() const { return *p_; }
    CountingIterator& operator++() {
        ++p_;
        ++*count_;
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator before = *this;
        ++*this;
        return before;
    }
    // Only the position is compared; the counter takes no part in equality.
    friend bool operator==(const CountingIterator& a, const CountingIterator& b) {
        return a.p_ == b.p_;
    }

private:
    const char* p_;
    std::size_t* count_;
};

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

PackListDecode DecodePackList(std::string_view body) {
    PackListDecode result;
    // Empty or whitespace-only input fails as "EOF" with the whole body counted as consumed.
    if (std::all_of(body.begin(), body.end(), isJsonSpace)) {
        result.Outcome = Fail("EOF");
        result.Consumed = body.size();
        return result;
    }
    std::size_t consumed = 0;
    try {
        Reader reader(result.List);
        const char* begin = body.data();
        // The non-strict mode lets the parser stop after the first value, so trailing bytes are
        // left for the caller, as measured by consumed.
        Json::sax_parse(CountingIterator(begin, &consumed),
                        CountingIterator(begin + body.size(), &consumed), &reader,
                        nlohmann::json::input_format_t::json, /*strict=*/false);
        // A number is the one value whose end the parser finds by reading one byte past it.
        if (reader.TopLevelNumber() && consumed > 0 && consumed <= body.size() &&
            (body[consumed - 1] < '0' || body[consumed - 1] > '9')) {
            // For example, in "12 {" the parser reads "12 " (3 bytes), and this backs the count
            // off to 2. A number that ends exactly at the end of the body keeps its count.
            --consumed;
        }
        result.Consumed = consumed;
        if (reader.SyntaxError()) {
            // After a syntax error the partly filled list is discarded. After a type error the
            // members that did decode are kept.
            result.List = PackList{};
            result.Outcome = Fail(*reader.SyntaxError());
        } else if (reader.TypeError()) {
            result.Outcome = Fail(*reader.TypeError());
        }
    } catch (const std::exception& e) {
        // The list is reset here too, so on an exception the caller sees only what was consumed
        // and the message.
        result.List = PackList{};
        result.Consumed = consumed;
        result.Outcome = Fail(e.what());
    }
    return result;
}

}  // namespace tb::zpl
