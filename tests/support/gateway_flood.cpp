/*
 * Floods a UDP port on loopback from a background thread, each datagram carrying a freshly drawn
 * EUI, and counts what comes back. start() raises the running flag and launches the worker; the
 * worker paces itself by the clock until stop() clears the flag and joins it. The counters are
 * atomics.
 */
#include "support/gateway_flood.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <random>

namespace ZTEST {

void CGatewayFlood::start()
{
    // The flag goes up before the thread exists, since run() would leave its loop at once on
    // finding it false. A second start() while running does nothing.
    if (rate <= 0 || running.exchange(true))
        return;
    began = std::chrono::steady_clock::now();
    worker = std::thread([this] { run(); });
}

void CGatewayFlood::stop()
{
    // Only the call that clears the flag records the end time, so a repeated stop() leaves it
    // unchanged.
    if (running.exchange(false))
        ended = std::chrono::steady_clock::now();
    if (worker.joinable())
        worker.join();
}

void CGatewayFlood::run()
{
    constexpr int socketCount = 4;
    int fds[socketCount];
    for (int &fd : fds) {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof(local));
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The fixed seed gives every run the same EUI sequence.
    std::mt19937_64 random(20261216);
    unsigned char datagram[12] = {2, 0, 0, 2};
    char answer[64];
    const auto begin = std::chrono::steady_clock::now();
    while (running) {
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        // The target is a total since the start, so a late wake-up is caught up: at rate 2000, a
        // 10 ms gap makes 20 more due.
        const int64_t due = int64_t(elapsed * rate);
        while (sent.load(std::memory_order_relaxed) < due) {
            const int64_t n = sent.fetch_add(1, std::memory_order_relaxed);
            const uint64_t eui = random();
            datagram[1] = static_cast<unsigned char>(n & 0xFF);
            datagram[2] = static_cast<unsigned char>((n >> 8) & 0xFF);
            // High byte first: i = 0 shifts by 56, i = 7 by 0.
            for (int i = 0; i < 8; ++i)
                datagram[4 + i] = static_cast<unsigned char>((eui >> (56 - 8 * i)) & 0xFF);
            sendto(fds[n % socketCount], datagram, sizeof(datagram), 0, reinterpret_cast<sockaddr *>(&to),
                   sizeof(to));
        }
        // The sockets are non-blocking, so an empty one ends its loop instead of stalling the
        // sending.
        for (int fd : fds) {
            ssize_t got = 0;
            // A closed port answers with an error, not a datagram: only datagrams count.
            while ((got = recv(fd, answer, sizeof(answer), 0)) > 0 || (got < 0 && errno == ECONNREFUSED))
                if (got > 0)
                    answered.fetch_add(1, std::memory_order_relaxed);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    for (int fd : fds)
        close(fd);
}

}  // namespace ZTEST
