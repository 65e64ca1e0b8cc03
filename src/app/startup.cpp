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
#include "common/posix_file.hpp"
#include "common/quote.hpp"
#include "common/rotating_file_sink.hpp"
#include "common/text.hpp"
#include "detecthost/detecthost.hpp"
#include "heartbeat/heartbeat.hpp"
#include "webserver/webserver.hpp"

namespace tb::app {

namespace {

// Writes "Server stopped" when the sequence ends by returning from it, not by a direct exit.
int stopped(int status, const std::string& errorText) {
    std::cout << "Server stopped" << std::endl;
    if (!errorText.empty()) {
        std::cerr << errorText << std::endl;
    }
    return status;
}

// The queue loops and the heartbeat start before the front end, in this order.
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
    // From here on every log line goes to log.log in the program's folder.
    const std::string logFolder = execPath.empty() ? std::string(".") : execPath;
    log::SetSinks({std::make_shared<log::RotatingFileSink>(logFolder, RealClock())});

    // A first start writes the configuration, certificate and key; existing files stay.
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

    // Who is starting, from where, with which file.
    TB_LOG("Starting Tallowbird Print Server (v{})", build::kVersion);
    TB_LOG("Build Date: {}", build::kBuildDate);
    TB_LOG("Running from dir: {}", execPath);
    const std::string configPath = execPath + "/config.json";
    TB_LOG("{}", configPath);

    // An unreadable or unusable config.json ends the process here.
    auto file = ReadFile(configPath, configuration::kMaxConfigBytes);
    if (!file) {
        std::cout << "Unable to open config.json" << std::endl;
        TB_LOG("Unable to open config.json");
        TB_LOG("{}", file.error().Message);
        return 1;  // an unusable configuration ends the process without "Server stopped"
    }
    auto parsed = file->OverCap ? Result<configuration::Config>(Fail(
                                      "config.json is larger than " +
                                      std::to_string(configuration::kMaxConfigBytes) + " bytes"))
                                : configuration::Parse(file->Bytes);
    if (!parsed) {
        std::cout << "Unable to parse config.json" << std::endl;
        TB_LOG("Unable to parse config.json");
        TB_LOG("{}", parsed.error().Message);
        return 1;  // an unusable configuration ends the process without "Server stopped"
    }

    // The record the whole run shares, with the build's values and the defaults.
    Context ctx;
    ctx.ExecPath = execPath;
    ctx.Config = std::move(*parsed);
    ctx.Config.Version = build::kVersion;
    ctx.Config.BuildDate = build::kBuildDate;
    ctx.Config.ExecPath = execPath;
    ctx.Config.FillDefaults();

    // The printer handle the queue loops share.
    ctx.PrinterConn =
        std::make_unique<tbprint::SharedPrinter>(ctx.Config.Printer(), DefaultRunner());

    // Remote job queues.
    startQueues(ctx);

    // Without a configured host, the address this machine is reached at.
    if (ctx.Config.Host.empty()) {
        ctx.Config.Host = detecthost::DetermineLocalIP();
        TB_LOG("No host provided using: {}\n", Quote(ctx.Config.Host));
    }

    // The heartbeat, when a central URL is configured. Returning from here stops and joins the
    // loop before the reporter goes.
    const heartbeat::Reporter heartBeat(heartBeatServices());
    std::jthread heartBeatLoop;
    if (!ctx.Config.HeartBeatURL.empty()) {
        TB_LOG("Starting heart beat routine since it is specified in config");
        heartBeatLoop = startHeartBeat(ctx, heartBeat, ctx.Config.HeartBeatInterval);
    }

    // The web front end keeps the main thread until it is stopped or fails.
    const webserver::RunEnd end =
        webserver::Run(ctx.Config, build::kVersion, ctx.LabelsPrinted, DefaultRunner(), {},
                       [&] { static_cast<void>(heartBeat.Send(ctx.Config)); });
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
