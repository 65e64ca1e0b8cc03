#pragma once
// A tbprint::Runner that records each command instead of running it, with the state of the file
// named by its last argument at that moment (the job file, for lpr).

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tbprint/printer.hpp"

namespace tb::test {

struct RecordedCall {
    std::string Command;
    std::vector<std::string> Args;
    std::optional<std::string> LastArgBytes;  // the file's content; nullopt when unreadable
    unsigned LastArgMode = 0;                 // its permission bits
};

class RecordingRunner final : public tbprint::Runner {
public:
    explicit RecordingRunner(tbprint::RunResult reply = {}) : reply_(std::move(reply)) {}

    tbprint::RunResult Run(const std::string& command,
                           const std::vector<std::string>& args) override {
        RecordedCall call{command, args, std::nullopt, 0};
        if (!args.empty()) {
            struct stat st {};
            if (::stat(args.back().c_str(), &st) == 0) {
                call.LastArgMode = st.st_mode & 07777U;
            }
            std::ifstream in(args.back(), std::ios::binary);
            if (in) {
                call.LastArgBytes.emplace(std::istreambuf_iterator<char>(in),
                                          std::istreambuf_iterator<char>());
            }
        }
        std::function<void(const RecordedCall&)> hook;
        tbprint::RunResult reply;
        {
            std::lock_guard lock(mu_);
            calls_.push_back(call);
            hook = onRun_;
            reply = reply_;
        }
        if (hook) {
            hook(call);
        }
        return reply;
    }

    std::vector<RecordedCall> Calls() const {
        std::lock_guard lock(mu_);
        return calls_;
    }
    void SetReply(tbprint::RunResult reply) {
        std::lock_guard lock(mu_);
        reply_ = std::move(reply);
    }
    // Called, outside the lock, after each call is recorded.
    void OnRun(std::function<void(const RecordedCall&)> hook) {
        std::lock_guard lock(mu_);
        onRun_ = std::move(hook);
    }

private:
    mutable std::mutex mu_;
    std::vector<RecordedCall> calls_;                 // guarded by mu_
    tbprint::RunResult reply_;                        // guarded by mu_
    std::function<void(const RecordedCall&)> onRun_;  // guarded by mu_
};

}  // namespace tb::test
