#include "app/queues.hpp"

#include <chrono>
#include <cstddef>
#include <exception>
#include <nlohmann/json.hpp>
#include <utility>

#include "common/base64.hpp"
#include "common/http_client.hpp"
#include "common/log.hpp"
#include "queue/beanstalk.hpp"
#include "queue/sqs.hpp"

namespace tb::app {

namespace {

using Json = nlohmann::json;

// Picks "label" and "printer" off the top-level object as the parser reads it. The parser keeps
// its nesting state on the heap and this side only counts depth, so no message exhausts the
// stack or is built up in memory beyond the two texts.
class MessageReader final : public nlohmann::json_sax<Json> {
public:
    bool null() override { return depth_ > 0; }  // a null member leaves the field as it was
    bool boolean(bool /*val*/) override { return other(); }
    bool number_integer(number_integer_t /*val*/) override { return other(); }
    bool number_unsigned(number_unsigned_t /*val*/) override { return other(); }
    bool number_float(number_float_t /*val*/, const string_t& /*raw*/) override { return other(); }
    bool binary(binary_t& /*val*/) override { return false; }

    bool string(string_t& val) override {
        if (depth_ == 0) {
            return false;
        }
        if (depth_ == 1 && field_ != nullptr) {
            *field_ = std::move(val);
        }
        return true;
    }

    bool start_object(std::size_t /*elements*/) override { return open(); }
    bool start_array(std::size_t /*elements*/) override { return depth_ > 0 && open(); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t& val) override {
        if (depth_ == 1) {
            field_ = val == "label"     ? &message_.Label
                     : val == "printer" ? &message_.Printer
                                        : nullptr;
        }
        return true;
    }

    bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                     const nlohmann::detail::exception& /*ex*/) override {
        return false;
    }

    Message Take() && { return std::move(message_); }

private:
    // A value of another kind: fine inside members that are not read, fatal for the two that are
    // and for the document itself.
    [[nodiscard]] bool other() const { return depth_ > 1 || (depth_ == 1 && field_ == nullptr); }

    bool open() {
        if (depth_ == 1 && field_ != nullptr) {
            return false;
        }
        ++depth_;
        return true;
    }

    bool close() {
        --depth_;
        return true;
    }

    std::size_t depth_ = 0;
    std::string* field_ = nullptr;  // the member being read at depth 1, when it is one of ours
    Message message_;
};

// printerConn's handle, seen through the two operations a message uses.
class HandlePrinter final : public Printer {
public:
    explicit HandlePrinter(tbprint::Printer& handle) : handle_(handle) {}
    // The outcome is in the log already; a queue message has nobody else to tell.
    void PrintRaw(std::string_view label) override { (void)handle_.PrintRaw(label); }
    void SetName(std::string name) override { handle_.SetName(std::move(name)); }

private:
    tbprint::Printer& handle_;
};

std::string valueOf(const std::map<std::string, std::string>& entry, const std::string& key) {
    const auto it = entry.find(key);
    return it == entry.end() ? std::string() : it->second;
}

}  // namespace

std::optional<Message> parseMessage(std::string_view m) {
    // The parser would skip a byte-order mark; in front of a message it is not JSON.
    if (m.starts_with("\xEF\xBB\xBF")) {
        return std::nullopt;
    }
    try {
        MessageReader reader;
        if (!Json::sax_parse(m.begin(), m.end(), &reader)) {
            return std::nullopt;
        }
        return std::move(reader).Take();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void processMessage(std::string_view m, const configuration::Config& config, Printer& printerConn) {
    TB_LOG("Processing message from queue");
    // Read now: a printer chosen on the web page applies from the next message on.
    if (std::string configured = config.Printer(); !configured.empty()) {
        printerConn.SetName(std::move(configured));
    }
    if (auto message = parseMessage(m)) {
        auto label = DecodeBase64(message->Label);
        if (!label) {
            TB_LOG(
                "Received JSON message from queue and processed JSON successfully but label was "
                "not base64: {}",
                label.error().Message);
            return;
        }
        if (!message->Printer.empty()) {
            printerConn.SetName(std::move(message->Printer));
        }
        printerConn.PrintRaw(*label);
        return;
    }
    auto label = DecodeBase64(m);
    if (!label) {
        TB_LOG("Got message from queue but was not JSON or base64: {}", label.error().Message);
        return;
    }
    printerConn.PrintRaw(*label);
}

void handleQueueMessage(std::string_view m, Context& ctx) {
    ctx.PrinterConn->Use([&](tbprint::Printer& handle) {
        HandlePrinter printer(handle);
        processMessage(m, ctx.Config, printer);
    });
}

std::unique_ptr<queue::Jobs> makeJobs(const std::map<std::string, std::string>& entry) {
    const auto type = entry.find("type");
    if (type == entry.end()) {
        return nullptr;
    }
    if (type->second == "sqs") {
        return std::make_unique<queue::SQSJobs>(valueOf(entry, "region"), valueOf(entry, "url"),
                                                valueOf(entry, "key"), valueOf(entry, "secret"),
                                                DefaultHttpClient());
    }
    if (type->second == "beanstalkd") {
        return std::make_unique<queue::BeanstalkJobs>(valueOf(entry, "endpoint"),
                                                      valueOf(entry, "tube"));
    }
    return nullptr;
}

PrintQueues::~PrintQueues() {
    // All asked first, so the loops wind down side by side rather than one after another.
    for (auto& loop : loops_) {
        loop->Stop();
    }
    loops_.clear();
}

void PrintQueues::Add(std::unique_ptr<queue::Processor> loop) { loops_.push_back(std::move(loop)); }

std::unique_ptr<PrintQueues> startPrintQueues(Context& ctx) {
    auto queues = std::make_unique<PrintQueues>();
    for (const auto& entry : ctx.Config.Queues) {
        auto jobs = makeJobs(entry);
        if (!jobs) {
            continue;
        }
        auto loop = std::make_unique<queue::Processor>(std::chrono::seconds(1), std::move(jobs));
        loop->Start([&ctx](std::string_view message) { handleQueueMessage(message, ctx); });
        queues->Add(std::move(loop));
    }
    return queues;
}

}  // namespace tb::app
