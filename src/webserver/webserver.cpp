/*
 * Runs one server session. It opens the plain listener (falling back to any free port), optionally
 * starts an HTTPS server on its own thread, and optionally launches the browser, all sharing one
 * front end. Listeners is the shared stop point: a stop_token request and the front end's
 * StopServing both call StopAll. Each listener must be added before Serve and removed right after
 * it. Once stopping, Add refuses, so a listener opened late never serves. finish closes
 * everything, drains within kDrainGrace, joins the threads and folds the HTTPS drain result into
 * the RunEnd.
 */
#include "webserver/webserver.hpp"

#include <fmt/format.h>

#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "common/log.hpp"
#include "common/thread_annotations.hpp"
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
        // Failures of the launcher, whether reported or thrown, are only logged; the server runs
        // on either way.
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

// The listeners of one run, so that a stop reaches both, from whichever thread it comes.
class Listeners {
public:
    // False when the run is already stopping: the listener is not to serve.
    bool Add(Listener& listener) TB_EXCLUDES(mu_) {
        MutexLock lock(mu_);
        // Once StopAll has run, a listener registering late would never be closed, so it is
        // refused instead.
        if (stopping_) {
            return false;
        }
        // Only a raw pointer is stored, so each caller removes its listener after Serve returns
        // and before the listener goes away.
        list_.push_back(&listener);
        return true;
    }
    void Remove(Listener& listener) TB_EXCLUDES(mu_) {
        MutexLock lock(mu_);
        std::erase(list_, &listener);
    }
    void StopAll() TB_EXCLUDES(mu_) {
        MutexLock lock(mu_);
        // The flag is set before closing, inside the same lock, so no Add can slip in between.
        stopping_ = true;
        for (Listener* l : list_) {
            l->Close();
        }
    }

private:
    Mutex mu_;
    bool stopping_ TB_GUARDED_BY(mu_) = false;
    std::vector<Listener*> list_ TB_GUARDED_BY(mu_);
};

// A configured port must name one port: "0" (any port) is not one.
Result<std::unique_ptr<Listener>> openConfigured(const std::string& host, const std::string& port) {
    // A port that fails to parse and a parsed 0 both map to 0 and are refused, e.g. "abc" or "0".
    if (ParsePort(port).value_or(0) == 0) {
        return Fail(fmt::format("listen tcp {}:{}: invalid port", host, port));
    }
    return Listener::Open(host, port);
}

// Serves HTTPS until the run stops; false when its connections did not end in time.
bool runSecureServer(configuration::Config& config, std::shared_ptr<RequestHandler> frontEnd,
                     const ServerLimits& limits, Listeners& listeners) {
    if (config.ExecPath.empty()) {
        TB_LOG("error determining exec dir ::  {}", "cannot find executable path");
    }
    // Without an executable path, the certificate and key are looked up in the working directory.
    const std::string folder = config.ExecPath.empty() ? std::string(".") : config.ExecPath;
    auto fail = [&](const std::string& error) {
        std::cout << "Server unable to bind to port " << config.SecurePort << "\n" << std::flush;
        TB_LOG("ListenAndServe:  {}", error);
    };
    auto tls =
        TlsContext::Load(fmt::format("{}/cert.pem", folder), fmt::format("{}/key.pem", folder));
    if (!tls) {
        fail(tls.error().Message);
        // A server that never served has no connections to drain, so these early exits report
        // true.
        return true;
    }
    auto listener = openConfigured(config.Host, config.SecurePort);
    if (!listener) {
        fail(listener.error().Message);
        return true;
    }
    // A stop that came before this point means the HTTPS server is not started, and it still
    // counts as drained.
    if (!listeners.Add(**listener)) {
        return true;
    }
    auto served = (*listener)->Serve(std::move(frontEnd), limits, std::move(*tls));
    listeners.Remove(**listener);
    if (!served) {
        fail(served.error().Message);
    }
    // Removal comes first so a later StopAll does not touch this listener; Drain then waits up to
    // the grace period for open connections.
    return (*listener)->Drain(std::chrono::steady_clock::now() + kDrainGrace);
}

}  // namespace

std::string getServerURL(const configuration::Config& config) {
    if (config.UseSSL) {
        return fmt::format("https://{}:{}", config.Host, config.SecurePort);
    }
    return fmt::format("http://{}:{}", config.Host, config.Port());
}

RunEnd Run(configuration::Config& config, std::string_view version,
           std::atomic<std::int64_t>& labelsPrinted, Runner& commands, std::stop_token stop,
           std::function<void()> sendLastBeat) {
    // The label counter starts again at zero for each run.
    labelsPrinted.store(0);
    TB_LOG("Host: {}", config.Host);
    TB_LOG("Port: {}", config.Port());
    TB_LOG("Printer: {}", config.Printer());
    TB_LOG("HeartBeatInterval: {}", config.HeartBeatInterval);

    // Shared with the front end, which a connection still busy after the grace period keeps.
    auto listeners = std::make_shared<Listeners>();
    Context ctx{config, labelsPrinted, commands};
    ctx.StopServing = [listeners] { listeners->StopAll(); };
    ctx.SendLastBeat = std::move(sendLastBeat);
    const std::shared_ptr<RequestHandler> frontEnd = NewFrontEnd(std::move(ctx));
    const ServerLimits limits;
    // If a stop was already requested, std::stop_callback runs StopAll at once, so every later Add
    // fails and nothing serves.
    const std::stop_callback onStop(std::move(stop), [listeners] { listeners->StopAll(); });

    // Starts true so a run without HTTPS, or whose HTTPS thread never started, counts as drained.
    std::atomic<bool> secureDrained{true};
    std::thread secure;
    if (config.UseSSL) {
        try {
            // config, limits and secureDrained are captured by reference, which holds only because
            // finish joins this thread before Run returns.
            secure = std::thread([&config, &secureDrained, frontEnd, &limits, listeners] {
                try {
                    secureDrained = runSecureServer(config, frontEnd, limits, *listeners);
                } catch (const std::exception& e) {
                    TB_LOG("ListenAndServe:  {}", e.what());
                }
            });
        } catch (const std::exception& e) {
            // When the thread cannot be created, secure stays unjoinable and finish skips it.
            TB_LOG("ListenAndServe:  {}", e.what());
        }
    }
    // Whatever ends the run ends the secure server too, and waits for what Run started.
    std::thread browser;
    auto finish = [&](RunEnd end, Listener* plain) {
        // Closing all listeners first lets the HTTPS thread leave Serve, so the join below can
        // finish.
        listeners->StopAll();
        const auto deadline = std::chrono::steady_clock::now() + kDrainGrace;
        // A null plain listener means nothing was bound, which counts as drained.
        end.Drained = plain == nullptr || plain->Drain(deadline);
        if (secure.joinable()) {
            secure.join();
        }
        if (browser.joinable()) {
            browser.join();
        }
        end.Drained = end.Drained && secureDrained.load();
        if (!end.Drained) {
            TB_LOG("Connections still busy after {} s; the server ends without them",
                   kDrainGrace.count());
        }
        return end;
    };

    auto listener = openConfigured(config.Host, config.Port());
    if (!listener) {
        TB_LOG("Unable to bind to configured port, using random port");
        // Port "0" lets the system pick any free port.
        listener = Listener::Open(config.Host, "0");
        if (!listener) {
            TB_LOG("{}", listener.error().Message);
            return finish(RunEnd{1, listener.error().Message}, nullptr);
        }
    }
    // The port as bound: the fallback's pick, or "80" for a configured "080".
    if (const std::string bound = std::to_string((*listener)->Port()); bound != config.Port()) {
        // The configuration records the bound port so the printed URL, the browser link and the
        // pages show the real one.
        config.SetPort(bound);
    }

    if (config.OpenBrowser) {
        TB_LOG("Opening browser automatically");
        try {
            // Started after the port is settled so the URL names the bound port.
            browser = std::thread(openBrowser, std::ref(commands), getServerURL(config));
        } catch (const std::exception& e) {
            TB_LOG("{}", e.what());
        }
    }

    std::cout << fmt::format("Starting Tallowbird Print Server {} at:\n  {}\n  Ctrl + C to stop\n",
                             version, getServerURL(config))
              << std::flush;

    RunEnd end;
    // Add fails when a stop came first; the listener then never serves and the default RunEnd is
    // returned.
    if (listeners->Add(**listener)) {
        auto served = (*listener)->Serve(frontEnd, limits, nullptr);
        listeners->Remove(**listener);
        if (!served) {
            // Code 2 marks a serve failure; code 1 above marks a failure to bind at all.
            end = RunEnd{2, served.error().Message};
        }
    }
    return finish(std::move(end), listener->get());
}

}  // namespace tb::webserver
