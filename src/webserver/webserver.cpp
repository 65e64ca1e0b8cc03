#include "webserver/webserver.hpp"

#include <fmt/format.h>

#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <thread>
#include <utility>

#include "common/log.hpp"
#include "webserver/http_server.hpp"
#include "webserver/webserver_private.hpp"

namespace tb::webserver {

namespace {

// The platform's launcher for the user's default browser.
#ifdef __APPLE__
constexpr const char* kBrowserLauncher = "open";
#else
constexpr const char* kBrowserLauncher = "xdg-open";
#endif

void openBrowser(Runner& commands, const std::string& url) {
    try {
        const auto result = commands.Run(kBrowserLauncher, {url});
        if (!result.Outcome) {
            TB_LOG("{}", result.Outcome.error().Message);
        }
    } catch (const std::exception& e) {
        TB_LOG("{}", e.what());
    } catch (...) {
        TB_LOG("Unable to open the browser");
    }
}

void startSecureServer(configuration::Config& config, std::shared_ptr<RequestHandler> frontEnd,
                       ServerLimits limits) {
    if (config.ExecPath.empty()) {
        TB_LOG("error determining exec dir ::  {}", "cannot find executable path");
    }
    const std::string folder = config.ExecPath.empty() ? std::string(".") : config.ExecPath;
    auto fail = [&](const std::string& error) {
        std::cout << "Server unable to bind to port " << config.SecurePort << "\n" << std::flush;
        TB_LOG("ListenAndServe:  {}", error);
    };
    auto tls =
        TlsContext::Load(fmt::format("{}/cert.pem", folder), fmt::format("{}/key.pem", folder));
    if (!tls) {
        fail(tls.error().Message);
        return;
    }
    auto listener = Listener::Open(config.Host, config.SecurePort);
    if (!listener) {
        fail(listener.error().Message);
        return;
    }
    auto served = (*listener)->Serve(std::move(frontEnd), limits, std::move(*tls));
    fail(served ? std::string() : served.error().Message);
}

}  // namespace

std::string getServerURL(const configuration::Config& config) {
    if (config.UseSSL) {
        return fmt::format("https://{}:{}", config.Host, config.SecurePort);
    }
    return fmt::format("http://{}:{}", config.Host, config.Port());
}

RunFailure Run(configuration::Config& config, std::string_view version,
               std::atomic<std::int64_t>& labelsPrinted, Runner& commands) {
    labelsPrinted.store(0);
    TB_LOG("Host: {}", config.Host);
    TB_LOG("Port: {}", config.Port());
    TB_LOG("Printer: {}", config.Printer());
    TB_LOG("HeartBeatInterval: {}", config.HeartBeatInterval);

    // Connection threads may outlive a failed Run by the moment the process needs to end, so
    // the context stays allocated for the rest of the process.
    auto* ctx = new Context{config, labelsPrinted, commands, {}};  // NOLINT
    const std::shared_ptr<RequestHandler> frontEnd = NewFrontEnd(*ctx);
    const ServerLimits limits;

    if (config.UseSSL) {
        try {
            std::thread([&config, frontEnd, limits] {
                try {
                    startSecureServer(config, frontEnd, limits);
                } catch (const std::exception& e) {
                    TB_LOG("ListenAndServe:  {}", e.what());
                }
            }).detach();
        } catch (const std::exception& e) {
            TB_LOG("ListenAndServe:  {}", e.what());
        }
    }

    auto listener = Listener::Open(config.Host, config.Port());
    if (!listener) {
        TB_LOG("Unable to bind to configured port, using random port");
        listener = Listener::Open(config.Host, "0");
        if (!listener) {
            TB_LOG("{}", listener.error().Message);
            return RunFailure{1, listener.error().Message};
        }
        config.SetPort(std::to_string((*listener)->Port()));
    }

    if (config.OpenBrowser) {
        TB_LOG("Opening browser automatically");
        try {
            std::thread(openBrowser, std::ref(commands), getServerURL(config)).detach();
        } catch (const std::exception& e) {
            TB_LOG("{}", e.what());
        }
    }

    std::cout << fmt::format("Starting Tallowbird Print Server {} at:\n  {}\n  Ctrl + C to stop\n",
                             version, getServerURL(config))
              << std::flush;

    auto served = (*listener)->Serve(frontEnd, limits, nullptr);
    return RunFailure{2, served ? std::string("listener closed") : served.error().Message};
}

}  // namespace tb::webserver
