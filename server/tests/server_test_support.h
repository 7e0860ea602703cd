/*
 * Lets tests drive a TDataServer without opening sockets or waiting for real time. The server gets
 * its listeners through the factory and its time through the clock's function, while the test
 * keeps the clock and moves it. Connections hold whatever session is set on them and count their
 * closes. Log records pass through the engine's hook into two lists under one lock, so a test can
 * read them while other threads log.
 */
#pragma once
// Doubles for the server's tests: a listener that opens nothing, a
// connection that is only its fields, a clock the test moves, and an engine
// whose server hooks record what they are given.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "server/data_server.h"
#include "storage/engine/data_engine.h"

namespace korvel::testing {

class FakeListener : public TConnectionListener {
 public:
  void Open(const std::string& address, std::int32_t port, std::int32_t) override {
    // Port 1 plays a failed open; the throw comes before any field changes, so the listener keeps
    // its earlier state.
    if (port == 1) throw std::runtime_error("port 1 is taken");
    address_ = address;
    // Port 0 reports the fixed 40001, so two listeners opened with 0 show the same port.
    port_ = port == 0 ? 40001 : port;
    active_ = true;
  }
  void Close() override { active_ = false; }
  bool Active() const override { return active_; }
  std::int32_t Port() const override { return port_; }

 private:
  std::string address_;
  std::int32_t port_ = 0;
  bool active_ = false;
};

inline TListenerFactory FakeListeners() {
  return [](TDataServer&, TListenerKind) { return std::make_unique<FakeListener>(); };
}

class FakeConnection : public TSessionConnection {
 public:
  FakeConnection(std::string address, std::string client, std::int32_t pid)
      : address_(std::move(address)), client_(std::move(client)), pid_(pid) {}
  std::string RemoteAddress() const override { return address_; }
  std::string ClientName() const override { return client_; }
  std::int32_t ProcessId() const override { return pid_; }
  bool Encrypted() const override { return false; }
  // Only counts: the session pointer stays set, and a repeated close shows as 2.
  void CloseConnection() override { ++closed; }
  TBaseSession* Session() const override { return session_; }
  void SetSession(TBaseSession* session) override { session_ = session; }
  int closed = 0;

 private:
  std::string address_;
  std::string client_;
  std::int32_t pid_;
  TBaseSession* session_ = nullptr;
};

class FakeClock {
 public:
  explicit FakeClock(double now) : now_(now) {}
  double operator()() const { return now_.load(); }
  // Time is kept in days, so Advance(43200) adds 0.5.
  void Advance(double seconds) { now_ = now_.load() + seconds / 86400.0; }
  void Set(double now) { now_ = now; }
  TServerClock Function() {
    // The function reads this clock by pointer, so later moves show through it and the clock must
    // outlive it.
    return [this] { return now_.load(); };
  }

 private:
  std::atomic<double> now_;
};

// An engine in server mode whose log hook keeps every record.
class RecordingEngine {
 public:
  RecordingEngine() {
    engine.SetServerEngine(true);
    engine.SetServerLogEventHandler([this](const TServerLogRecord& record) {
      std::lock_guard guard(lock_);
      // Both lists grow under the same lock, so equal indexes mean the same record.
      records_.push_back(DecodeLogRecord(record));
      raw_.push_back(record);
    });
  }
  std::vector<TLogEntry> Records() {
    std::lock_guard guard(lock_);
    return records_;
  }
  std::vector<TServerLogRecord> Raw() {
    std::lock_guard guard(lock_);
    return raw_;
  }
  int Count(const std::string& message) {
    std::lock_guard guard(lock_);
    int n = 0;
    // Matches the whole message, not a part of it.
    for (const auto& r : records_) n += r.Message == message ? 1 : 0;
    return n;
  }
  void Clear() {
    std::lock_guard guard(lock_);
    records_.clear();
    raw_.clear();
  }
  TDataEngine engine;

 private:
  std::mutex lock_;
  std::vector<TLogEntry> records_;
  std::vector<TServerLogRecord> raw_;
};

}  // namespace korvel::testing
