/*
 * Builds a record of the configured printer's state, posts it as JSON through the injected HTTP
 * client, and prints any base64 labels the reply carries. The constructor fills in default hooks
 * for listing printers and ending the process. Start repeats Send, processHeartbeatResp and a
 * stop-aware pause, and StartLoop runs Start on its own jthread. A stop request reaches a beat in
 * flight through an atomic flag that Send hands to the request.
 */
#include "heartbeat/heartbeat.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <utility>

#include "common/base64.hpp"
#include "common/log.hpp"
#include "heartbeat/heartbeat_private.hpp"
#include "tbprint/printer.hpp"
#include "util/sniff.hpp"

namespace tb::heartbeat {

Reporter::Reporter(Services services) : services_(std::move(services)) {
    if (!services_.getPrinters) {
        // The init-capture binds to the Runner that Commands refers to, not to the member, so the
        // lambda stays valid as long as that Runner does.
        services_.getPrinters = [&commands = services_.Commands] {
            return tbprint::GetAvailablePrinterNames(commands);
        };
    }
    if (!services_.exitProcess) {
        // Other threads keep running, so nothing they use may be torn down under them.
        services_.exitProcess = [](int status) {
            // std::_Exit skips destructors and atexit handlers, so buffered log lines would be
            // lost without this flush.
            log::Get().flush();
            std::_Exit(status);
        };
    }
}

std::string Reporter::Send(const configuration::Config& config,
                           const std::atomic<bool>* cancel) const {
    TB_LOG("start of heart beat");
    PrinterRecord record{
        .Printer = config.Printer(),
        .AvailablePrinters = services_.getPrinters(),
        .Port = config.Port(),
        .Online = config.Online(),
        .Ip = config.Host,
        .Version = config.Version,
        .Params = config.HeartBeatParams,
    };

    if (auto url = CheckUrl(config.HeartBeatURL); !url) {
        TB_LOG("heart_beat_url cannot be parsed: {}", url.error().Message);
        // The return below is reached only when an injected exitProcess comes back, and then the
        // beat sends nothing.
        services_.exitProcess(1);
        return {};
    }
    HttpRequest req;
    req.Method = "POST";
    req.Url = config.HeartBeatURL;
    req.Headers = {
        {"User-Agent", std::string(kUserAgent)},
        {"Content-Type", "application/json"},
        {"Accept", "application/json"},
    };
    req.Body = encodeRequest(record);
    req.ConnectTimeout = kConnectTimeout;
    req.TotalTimeout = kTotalTimeout;
    req.FollowRedirects = true;
    req.CaFile = services_.CaFile;
    req.Cancel = cancel;

    auto reply = services_.Http.Send(req);
    if (!reply) {
        TB_LOG("Error sending heart beat json: {}", reply.error().Message);
        return {};
    }
    TB_LOG("heartbeat result body: {}", reply->Body);
    TB_LOG("end of heart beat");
    return std::move(reply->Body);
}

void Reporter::processHeartbeatResp(std::string_view reply,
                                    const configuration::Config& config) const {
    // An empty body is what Send gives for a failed beat, so there is nothing to decode.
    if (reply.empty()) {
        return;
    }
    const Reply decoded = decodeReply(reply);
    // A type error still leaves the labels decodeReply collected, so they are printed after this
    // log line; a syntax error leaves none.
    if (!decoded.Error.empty()) {
        TB_LOG("Unable to unmarshal heartbeat body from remote:  {}", decoded.Error);
    }
    for (std::size_t i = 0; i < decoded.Labels.Size(); ++i) {
        auto label = DecodeBase64(decoded.Labels[i]);
        if (!label) {
            TB_LOG("Found labels in heartbeat, but unable to base64 decode:  {}",
                   label.error().Message);
            continue;
        }
        // Built per label from config.Printer() at that moment, so a printer change between labels
        // applies to the next one; print results are discarded, so a failed label does not stop
        // later ones.
        const tbprint::Printer printer(config.Printer(), services_.Commands);
        if (util::IsPDFFile(*label)) {
            TB_LOG("Detected PDF, sending to printer without raw option");
            static_cast<void>(printer.Print(*label));
        } else {
            static_cast<void>(printer.PrintRaw(*label));
        }
    }
}

void Reporter::Start(std::int32_t interval, const configuration::Config& config,
                     std::stop_token stop) const {
    if (interval == 0) {
        TB_LOG("Interval was set to 0, skipping heart beat");
        return;
    }
    if (interval < 0) {
        TB_LOG("Heart beat interval {} is negative: beats follow each other without a pause",
               interval);
    }
    // Negative intervals clamp to zero seconds, so SleepFor gets no pause; for example, -5 gives 0
    // s and 30 gives 30 s.
    const std::chrono::seconds pause(std::max(interval, std::int32_t{0}));
    std::atomic<bool> cancelled{false};
    // Declared after cancelled, so it deregisters before the flag is destroyed; a stop sets the
    // flag and Send's exchange ends as a failed send.
    const std::stop_callback onStop(stop, [&cancelled] { cancelled = true; });
    while (!stop.stop_requested()) {
        TB_LOG("Sending heartbeat");
        const std::string reply = Send(config, &cancelled);
        // Labels that arrived are printed even when a stop came meanwhile: the central service
        // hands each label out once.
        processHeartbeatResp(reply, config);
        services_.Time.SleepFor(pause, stop);
    }
}

std::jthread StartLoop(const Reporter& reporter, const configuration::Config& config,
                       std::int32_t interval) {
    // Captures reporter and config by reference; the catch blocks keep an exception from leaving
    // the thread function, which would call std::terminate.
    return std::jthread([&reporter, &config, interval](std::stop_token stop) {
        try {
            reporter.Start(interval, config, std::move(stop));
        } catch (const std::exception& e) {
            TB_LOG("heart beat loop ended: {}", e.what());
        } catch (...) {
            TB_LOG("heart beat loop ended by an unknown failure");
        }
    });
}

}  // namespace tb::heartbeat
