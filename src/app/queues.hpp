#pragma once
// Start-up's queue step and the handling of queue messages: one polling loop per "queues" entry
// of config.json, each message decoded and printed raw through the process-wide printer handle.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/startup.hpp"
#include "configuration/config.hpp"
#include "queue/queue.hpp"

namespace tb::app {

// The two operations through which a queue message reaches printerConn.
class Printer {
public:
    virtual ~Printer() = default;
    virtual void PrintRaw(std::string_view label) = 0;
    virtual void SetName(std::string name) = 0;
};

// The JSON form of a queue message: {"label": base64 of the label, "printer": queue name}.
struct Message {
    std::string Label;
    std::string Printer;  // empty: the current printer
};

// `m` as a Message: nullopt unless `m` is exactly one JSON object whose "label" and "printer"
// members, where present, are strings (null counts as absent, a later member wins, other
// members are ignored). Nesting costs no stack.
[[nodiscard]] std::optional<Message> parseMessage(std::string_view m);

// Prints one queue message raw: a JSON Message on its own printer (for this message only) or
// the configured one, otherwise the whole text as a bare base64 label on the configured printer.
// With no configured printer the name left by the last message that named one stays. Logs
// "Processing message from queue" and, for a message it cannot decode, one of
// "Received JSON message from queue and processed JSON successfully but label was not base64: %s"
// and "Got message from queue but was not JSON or base64: %s". The caller keeps other messages
// off `printerConn` for the duration.
void processMessage(std::string_view m, const configuration::Config& config, Printer& printerConn);

// The handler of every loop: processMessage on `ctx.PrinterConn`, holding its lock throughout so
// that no other loop's message changes the printer between this one's choice and its print.
void handleQueueMessage(std::string_view m, Context& ctx);

// The job source for one "queues" entry: "beanstalkd" or "sqs" (exact case); nullptr for an
// entry without "type" or of another type. Values are not checked here: an unusable one fails
// at every poll.
[[nodiscard]] std::unique_ptr<queue::Jobs> makeJobs(
    const std::map<std::string, std::string>& entry);

// The running loops. Going away stops them all, then waits for each.
class PrintQueues {
public:
    PrintQueues() = default;
    PrintQueues(const PrintQueues&) = delete;
    PrintQueues& operator=(const PrintQueues&) = delete;
    ~PrintQueues();

    void Add(std::unique_ptr<queue::Processor> loop);
    [[nodiscard]] std::size_t Size() const { return loops_.size(); }

private:
    std::vector<std::unique_ptr<queue::Processor>> loops_;
};

// Starts one loop per usable entry of the configuration's queue list, in list order, each
// polling every second and printing through `ctx.PrinterConn`; returns at once. `ctx` must
// outlive the result.
[[nodiscard]] std::unique_ptr<PrintQueues> startPrintQueues(Context& ctx);

}  // namespace tb::app
