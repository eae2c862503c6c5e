// PULL_DATA from random gateway EUIs at a steady rate, sent from a thread of its own (so that it
// goes on while the test waits for the server, through a restart as well), on a few sockets of
// its own; counts what the server sends back to them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace ZTEST {

class CGatewayFlood
{
public:
    CGatewayFlood(uint16_t serverPort, double perSecond) : port(serverPort), rate(perSecond) {}
    ~CGatewayFlood() { stop(); }

    void start();
    void stop();
    int64_t sentCount() const { return sent.load(); }
    int64_t answeredCount() const { return answered.load(); }
    // How long it ran, once stopped (a flood begun before the server's start runs longer than the load).
    double seconds() const { return std::chrono::duration<double>(ended - began).count(); }

private:
    void run();

    uint16_t port;
    double rate;
    std::atomic<bool> running{false};
    std::atomic<int64_t> sent{0};
    std::atomic<int64_t> answered{0};
    std::thread worker;
    std::chrono::steady_clock::time_point began, ended;
};

}  // namespace ZTEST
