#include "app/startup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>
#include <utility>

#include "app/first_run.hpp"
#include "build_info.hpp"
#include "common/clock.hpp"
#include "common/http_client.hpp"
#include "common/log.hpp"
#include "common/quote.hpp"
#include "common/rotating_file_sink.hpp"
#include "common/text.hpp"
#include "detecthost/detecthost.hpp"
#include "heartbeat/heartbeat.hpp"
#include "webserver/webserver.hpp"

namespace tb::app {

namespace {

// A config.json beyond this is not a configuration file; reading stops there.
constexpr std::size_t kMaxConfigBytes = 16 * 1024 * 1024;

struct ReadOutcome {
    std::string Text;
    Status Read;  // failed: the file could not be read
    bool TooLarge = false;
};

ReadOutcome readConfigFile(const std::string& path) {
    ReadOutcome out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        out.Read = Fail("open " + path + ": " + ErrnoText(errno));
        return out;
    }
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            out.Read = Fail("read " + path + ": " + ErrnoText(errno));
            break;
        }
        if (n == 0) {
            break;
        }
        if (out.Text.size() + static_cast<std::size_t>(n) > kMaxConfigBytes) {
            out.TooLarge = true;
            break;
        }
        out.Text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// Writes "Server stopped" when the sequence ends by returning from it, not by a direct exit.
int stopped(int status, const std::string& errorText) {
    std::cout << "Server stopped" << std::endl;
    if (!errorText.empty()) {
        std::cerr << errorText << std::endl;
    }
    return status;
}

// Steps 12 and 14 start parts built separately; each keeps its place in the order here.
void startQueues(Context& /*ctx*/) {}

// TB_HEARTBEAT_CA_FILE names a PEM file of certificate authorities that the heartbeat trusts
// instead of the system's store (a central service with a private CA); the peer is verified either
// way.
heartbeat::Services heartBeatServices() {
    const char* caFile = std::getenv("TB_HEARTBEAT_CA_FILE");
    return heartbeat::Services{.Http = DefaultHttpClient(),
                               .Commands = DefaultRunner(),
                               .Time = RealClock(),
                               .CaFile = caFile != nullptr ? caFile : ""};
}

std::jthread startHeartBeat(Context& ctx, const heartbeat::Reporter& reporter,
                            std::int32_t interval) {
    return heartbeat::StartLoop(reporter, ctx.Config, interval);
}

}  // namespace

int RunServer(const std::string& execPath) {
    // Steps 2-4: the line format and the log file in the program's folder.
    const std::string logFolder = execPath.empty() ? std::string(".") : execPath;
    log::SetSinks({std::make_shared<log::RotatingFileSink>(logFolder, RealClock())});

    // Step 5: first-run files.
    TlsMaterial tls(execPath);
    if (auto s = createConfigFileIfNotExist(execPath); !s) {
        return stopped(2, s.error().Message);
    }
    if (auto s = createCertFileIfNotExist(execPath, tls); !s) {
        return stopped(2, s.error().Message);
    }
    if (auto s = createCertKeyFileIfNotExist(execPath, tls); !s) {
        return stopped(2, s.error().Message);
    }

    // Steps 6-7.
    TB_LOG("Starting Tallowbird Print Server (v{})", build::kVersion);
    TB_LOG("Build Date: {}", build::kBuildDate);
    TB_LOG("Running from dir: {}", execPath);
    const std::string configPath = execPath + "/config.json";
    TB_LOG("{}", configPath);

    // Steps 8-9.
    ReadOutcome file = readConfigFile(configPath);
    if (!file.Read) {
        std::cout << "Unable to open config.json" << std::endl;
        TB_LOG("Unable to open config.json");
        TB_LOG("{}", file.Read.error().Message);
        return 1;  // an unusable configuration ends the process without "Server stopped"
    }
    auto parsed =
        file.TooLarge
            ? Result<configuration::Config>(
                  Fail("config.json is larger than " + std::to_string(kMaxConfigBytes) + " bytes"))
            : configuration::Parse(file.Text);
    if (!parsed) {
        std::cout << "Unable to parse config.json" << std::endl;
        TB_LOG("Unable to parse config.json");
        TB_LOG("{}", parsed.error().Message);
        return 1;  // an unusable configuration ends the process without "Server stopped"
    }

    // Step 10.
    Context ctx;
    ctx.ExecPath = execPath;
    ctx.Config = std::move(*parsed);
    ctx.Config.Version = build::kVersion;
    ctx.Config.BuildDate = build::kBuildDate;
    ctx.Config.ExecPath = execPath;
    ctx.Config.FillDefaults();

    // Step 11.
    ctx.PrinterConn =
        std::make_unique<tbprint::SharedPrinter>(ctx.Config.Printer(), DefaultRunner());

    // Step 12.
    startQueues(ctx);

    // Step 13.
    if (ctx.Config.Host.empty()) {
        ctx.Config.Host = detecthost::DetermineLocalIP();
        TB_LOG("No host provided using: {}\n", Quote(ctx.Config.Host));
    }

    // Step 14. Returning from here stops and joins the loop before the reporter goes.
    const heartbeat::Reporter heartBeat(heartBeatServices());
    std::jthread heartBeatLoop;
    if (!ctx.Config.HeartBeatURL.empty()) {
        TB_LOG("Starting heart beat routine since it is specified in config");
        heartBeatLoop = startHeartBeat(ctx, heartBeat, ctx.Config.HeartBeatInterval);
    }

    // Step 15: serving keeps the main thread; it only comes back on a failure.
    const webserver::RunEnd end =
        webserver::Run(ctx.Config, build::kVersion, ctx.LabelsPrinted, DefaultRunner());
    if (!end.Drained) {
        // A connection still uses what this frame owns: end here, without unwinding it.
        std::cout << std::flush;
        log::Get().flush();
        std::_Exit(end.ExitStatus);
    }
    if (end.ExitStatus == 0 || end.ExitStatus == 1) {
        // Stopped on request, or no port could be bound (the front end has said so): the
        // process ends without "Server stopped".
        return end.ExitStatus;
    }
    return stopped(end.ExitStatus, end.Message);
}

}  // namespace tb::app
