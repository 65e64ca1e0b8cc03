#pragma once
// A Runner that records each command instead of running it, with the state of the file
// named by its last argument at that moment (the job file, for lpr).

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/runner.hpp"
#include "common/thread_annotations.hpp"

namespace tb::test {

struct RecordedCall {
    std::string Command;
    std::vector<std::string> Args;
    std::optional<std::string> LastArgBytes;  // the file's content; nullopt when unreadable
    unsigned LastArgMode = 0;                 // its permission bits
    std::optional<Environment> Env;           // nullopt: inherited
};

class RecordingRunner final : public Runner {
public:
    explicit RecordingRunner(RunResult reply = {}) : reply_(std::move(reply)) {}

    std::vector<RecordedCall> Calls() const TB_EXCLUDES(mu_) {
        MutexLock lock(mu_);
        return calls_;
    }
    void SetReply(RunResult reply) TB_EXCLUDES(mu_) {
        MutexLock lock(mu_);
        reply_ = std::move(reply);
    }
    // Called, outside the lock, after each call is recorded.
    void OnRun(std::function<void(const RecordedCall&)> hook) TB_EXCLUDES(mu_) {
        MutexLock lock(mu_);
        onRun_ = std::move(hook);
    }

protected:
    RunResult RunCommand(const std::string& command, const std::vector<std::string>& args,
                         const std::optional<Environment>& env) override TB_EXCLUDES(mu_) {
        RecordedCall call{command, args, std::nullopt, 0, env};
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
        RunResult reply;
        {
            MutexLock lock(mu_);
            calls_.push_back(call);
            hook = onRun_;
            reply = reply_;
        }
        if (hook) {
            hook(call);
        }
        return reply;
    }

private:
    mutable Mutex mu_;
    std::vector<RecordedCall> calls_ TB_GUARDED_BY(mu_);
    RunResult reply_ TB_GUARDED_BY(mu_);
    std::function<void(const RecordedCall&)> onRun_ TB_GUARDED_BY(mu_);
};

}  // namespace tb::test
