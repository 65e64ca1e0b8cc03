#pragma once
// The beanstalkd job source: each poll connects, reserves one job from a tube, deletes it and
// disconnects, speaking the beanstalkd text protocol over TCP.

#include <string>

#include "queue/queue.hpp"

namespace tb::queue {

class BeanstalkJobs final : public Jobs {
public:
    BeanstalkJobs(std::string endpoint, std::string tube);

    std::string Endpoint;  // "host:port"; no default port is filled in
    std::string Tube;      // empty: the server's initial tube, "default"

    // One connection per call, closed on every path. Logs one line per failure: the connection
    // error ("connect 127.0.0.1:11300: connection refused"), the tube name error, or
    // "<command>: <reason>" ("reserve-with-timeout: timeout" after 5 idle seconds).
    std::string Get(std::stop_token stop) override;
};

}  // namespace tb::queue
