/*
 * Turns a PrinterRecord into compact JSON and reads a reply's label texts with a SAX reader, so
 * the reply never becomes a full document tree. LabelList keeps every label in one string with an
 * end offset per label. ReplyReader tracks its position in depth_ and drops unneeded containers by
 * counting them in skip_. decodeReply hands out the labels only when the whole reply parsed.
 */
#include <exception>
#include <nlohmann/json.hpp>
#include <utility>

#include "heartbeat/heartbeat_private.hpp"

namespace tb::heartbeat {

// Add("ab"), Add("") and Add("xyz") give bytes_ "abxyz" and ends_ {2, 2, 5}; an empty label is a
// repeated end.
void LabelList::Add(std::string_view label) {
    bytes_.append(label);
    ends_.push_back(bytes_.size());
}

void LabelList::Clear() {
    bytes_.clear();
    ends_.clear();
}

std::string_view LabelList::operator[](std::size_t i) const {
    // i must be below Size(); nothing checks it. For i = 2 above, begin is ends_[1] = 2, and the
    // length 5 - 2 = 3 gives "xyz".
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(bytes_).substr(begin, ends_[i] - begin);
}

std::string encodeRequest(const PrinterRecord& record) {
    nlohmann::ordered_json printer;
    printer["printer"] = record.Printer;
    // An empty list is sent as null, not as [].
    printer["available_printers"] = record.AvailablePrinters.empty()
                                        ? nlohmann::ordered_json(nullptr)
                                        : nlohmann::ordered_json(record.AvailablePrinters);
    printer["port"] = record.Port;
    printer["online"] = record.Online;
    printer["ip"] = record.Ip;
    printer["version"] = record.Version;
    nlohmann::ordered_json params(nullptr);
    for (const auto& [key, value] : record.Params) {  // std::map: ascending byte order
        // operator[] turns the null into an object on the first key, so an empty map stays null.
        params[key] = value;
    }
    printer["params"] = std::move(params);
    nlohmann::ordered_json body;
    body["printer"] = std::move(printer);
    // Indent -1 is compact; the replace handler writes U+FFFD for invalid UTF-8 instead of
    // throwing.
    return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

using Json = nlohmann::json;

// Reads only what a reply can hold for us: the texts of the top-level "labels" list. Containers
// anywhere else are counted through and dropped.
class ReplyReader final : public nlohmann::json_sax<Json> {
public:
    bool null() override { return scalar("null", nullptr); }
    bool boolean(bool /*val*/) override { return scalar("a boolean", nullptr); }
    bool number_integer(number_integer_t /*val*/) override { return scalar("a number", nullptr); }
    bool number_unsigned(number_unsigned_t /*val*/) override { return scalar("a number", nullptr); }
    bool number_float(number_float_t /*val*/, const string_t& /*raw*/) override {
        return scalar("a number", nullptr);
    }
    bool string(string_t& val) override { return scalar("a text", &val); }
    bool binary(binary_t& /*val*/) override { return scalar("binary data", nullptr); }

    bool start_object(std::size_t /*elements*/) override {
        // Only the first object at the top level opens the reply; every other object goes through
        // container.
        if (skip_ == 0 && depth_ == 0) {
            depth_ = 1;
            return true;
        }
        return container("an object", false);
    }
    bool start_array(std::size_t /*elements*/) override { return container("a list", true); }

    bool end_object() override { return end(); }
    bool end_array() override { return end(); }

    bool key(string_t& val) override {
        // Only keys of the reply object set the flag, and each such key resets it, so when
        // "labels" appears twice the last list seen wins.
        if (skip_ == 0 && depth_ == 1) {
            labelsMember_ = val == "labels";
        }
        return true;
    }

    bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                     const nlohmann::detail::exception& ex) override {
        // "[json.exception.parse_error.101] parse error at ...": the bracketed id helps nobody.
        std::string_view what = ex.what();
        if (const auto close = what.find("] "); what.starts_with('[') && close != what.npos) {
            what.remove_prefix(close + 2);
        }
        syntax_ = std::string(what);
        return false;
    }

    [[nodiscard]] Reply Take(bool parsed) && {
        Reply reply;
        if (!parsed) {
            // Nothing of a reply that is not JSON is trusted, not even the labels before the fault.
            reply.Error = syntax_.empty() ? std::string("the reply ended early") : syntax_;
            return reply;
        }
        reply.Labels = std::move(labels_);
        reply.Error = std::move(typeError_);
        return reply;
    }

private:
    // depth_ 0: the reply itself; 1: a member of the reply object; 2: a member of "labels".
    bool scalar(const char* kind, const std::string* text) {
        if (skip_ > 0) {
            return true;
        }
        switch (depth_) {
            case 0:
                // A null reply means no labels and no error; a body of 5 instead gives "the reply
                // is a number, not an object".
                if (text != nullptr || std::string_view(kind) != "null") {
                    mistyped(std::string("the reply is ") + kind + ", not an object");
                }
                return true;
            case 1:
                if (labelsMember_) {
                    // "labels": null empties the labels from an earlier "labels" list; any other
                    // scalar records a type error and keeps them.
                    if (std::string_view(kind) == "null") {
                        labels_.Clear();
                    } else {
                        mistyped(std::string("\"labels\" is ") + kind + ", not a list");
                    }
                }
                return true;
            default:
                // Inside the list, texts are kept, null becomes an empty label silently, and other
                // scalars become an empty label with an error; ["a", 1] gives "a", "" and
                // "labels[1] is a number, not a text".
                if (text != nullptr) {
                    collecting_.Add(*text);
                    return true;
                }
                if (std::string_view(kind) != "null") {
                    mistypedLabel(kind);
                }
                collecting_.Add({});
                return true;
        }
    }

    bool container(const char* kind, bool list) {
        if (skip_ > 0) {
            ++skip_;
            return true;
        }
        // A list as the value of "labels" starts a fresh collection; the previous one stays in
        // labels_ until this one closes.
        if (depth_ == 1 && labelsMember_ && list) {
            collecting_.Clear();
            depth_ = 2;
            return true;
        }
        // Containers under other members of the reply are dropped without an error; one inside the
        // labels list still takes its place as an empty label.
        if (depth_ == 0) {
            mistyped(std::string("the reply is ") + kind + ", not an object");
        } else if (depth_ == 1 && labelsMember_) {
            mistyped(std::string("\"labels\" is ") + kind + ", not a list");
        } else if (depth_ == 2) {
            mistypedLabel(kind);
            collecting_.Add({});
        }
        skip_ = 1;
        return true;
    }

    bool end() {
        // skip_ is checked first so the end of a dropped container never moves depth_.
        if (skip_ > 0) {
            --skip_;
        } else if (depth_ == 2) {
            labels_ = std::move(collecting_);
            collecting_.Clear();
            depth_ = 1;
        } else {
            depth_ = 0;
        }
        return true;
    }

    void mistypedLabel(const char* kind) {
        // The index is the count collected so far, which is the position of the offending member.
        mistyped("labels[" + std::to_string(collecting_.Size()) + "] is " + kind + ", not a text");
    }
    void mistyped(std::string message) {
        if (typeError_.empty()) {
            typeError_ = std::move(message);
        }
    }

    int depth_ = 0;
    std::size_t skip_ = 0;  // open containers inside a value that is being dropped
    bool labelsMember_ = false;
    LabelList collecting_;
    LabelList labels_;
    std::string typeError_;
    std::string syntax_;
};

}  // namespace

Reply decodeReply(std::string_view body) {
    ReplyReader reader;
    try {
        const bool parsed = Json::sax_parse(body.begin(), body.end(), &reader);
        return std::move(reader).Take(parsed);
    } catch (const std::exception& e) {
        Reply reply;
        reply.Error = e.what();
        return reply;
    }
}

}  // namespace tb::heartbeat
