#pragma once
// Packing slips: an order posted as JSON, rendered as one ZPL label 800 dots wide with the
// addresses, order data, free key-value fields, one line per item and the money totals.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace tb::zpl {

struct Address {
    std::string Name;
    std::string Addr1;
    std::string Addr2;
    std::string City;
    std::string State;
    std::string Postcode;
};

struct Item {
    std::string Sku;
    std::string Desc;
    double Price = 0;
    double Qty = 0;  // may have a fraction

    // Qty × Price.
    [[nodiscard]] double ExtendedPrice() const;
};

struct CustomField {
    std::string Key;
    std::string Value;
};

// One packing-slip request. Plain data: concurrent readers need no lock.
struct PackList {
    std::string OrderNumber;
    std::string Date;
    std::string User;
    std::string ShipDate;
    double ShippingCost = 0;
    double Tax = 0;
    double Discounts = 0;
    Address ShipperAddress;
    Address ToAddress;
    std::vector<Item> Items;
    bool Whitelabel = false;  // true leaves the footer out
    std::vector<CustomField> CustomFields;
    std::string Printer;  // not printed: the queue the slip goes to, when set

    // The sum of Qty × Price over the items in order, from 0.
    [[nodiscard]] double Subtotal() const;
    // ((Subtotal + ShippingCost) + Tax) - Discounts.
    [[nodiscard]] double Total() const;
    // The y position of the first totals line: 600, plus 60 per item whose Desc is longer than
    // 26 bytes and 30 per other item.
    [[nodiscard]] std::int64_t GetTotalStartingPosition() const;
    // The item lines, each ended by a line feed; empty without items.
    [[nodiscard]] std::string GenerateItems() const;
    // The key-value fields run together on one line, growing upwards from y = 215.
    [[nodiscard]] std::string GenerateCustomFields() const;
    // The whole label (41 template lines, no line feed after the last). On failure the error is
    // logged and the result is empty; nothing partial is returned.
    [[nodiscard]] std::string Generate() const;
};

// The outcome of reading a packing-slip request.
struct PackListDecode {
    // Whatever could be taken: on a mistyped member the other members are still filled; on a
    // body that is not well-formed JSON it stays empty.
    PackList List;
    // The first failure: "EOF" for a body without any JSON value, the JSON reader's text for
    // malformed JSON, or "json: cannot unmarshal <kind> into field <path> of type <type>" for a
    // member of the wrong type (the member is then left empty).
    Status Outcome;
    // Bytes of the input taken by the first JSON value, leading white space included.
    std::size_t Consumed = 0;
};

// Reads the first JSON value of `body` into a fresh PackList; whatever follows it is ignored.
// Keys match the field names exactly, else without regard to ASCII letter case (an exact key
// wins over a differently cased one); unknown keys are ignored; null leaves a field empty.
// Never throws; nesting depth costs no stack; memory stays linear in the input.
[[nodiscard]] PackListDecode DecodePackList(std::string_view body);

}  // namespace tb::zpl
