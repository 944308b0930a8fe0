// A TCP relay in front of an appliance, on a loopback address of its own at
// port 2049, for faults the appliance cannot make itself: a connection reset
// (RST) while the client waits for a reply, and a peer that keeps the
// connection but stops answering.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace reliability {

class Relay {
  public:
    enum Mode {
        kPass,            // bytes flow both ways
        kResetOnRequest,  // the next bytes from a client reset its connection
        kSwallow,         // bytes from clients are read and dropped; nothing comes back
    };
    // Relays to `target`:2049. Start() takes a fresh loopback address.
    explicit Relay(std::string target) : target_(std::move(target)) {}
    ~Relay();  // Stop()
    Relay(const Relay &) = delete;
    Relay &operator=(const Relay &) = delete;

    bool Start();
    void Stop();
    void SetMode(Mode m) { mode_.store(m); }
    const std::string &address() const { return address_; }
    int resets() const { return resets_.load(); }

  private:
    void AcceptLoop();
    void Pump(int client);

    std::string target_, address_;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> mode_{kPass};
    std::atomic<int> resets_{0};
    std::thread acceptor_;
    std::vector<std::thread> pumps_;
};

}  // namespace reliability
