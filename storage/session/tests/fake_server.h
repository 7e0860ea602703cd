#pragma once

// A scripted database server for the remote session's tests: a thread on a
// loopback port that takes one request frame at a time, records it
// (deciphered when the connection is enciphered) and runs the next step of
// its script, which answers through the helpers below. Every wait is bounded;
// the thread ends when the script is done or nobody comes.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "wire/frame.h"
#include "wire/frame_io.h"
#include "wire/messages.h"
#include "wire/param_reader.h"

namespace korvel::testing {

struct TFakeRequest {
  std::uint16_t Code = 0;
  std::uint8_t Compression = 0;
  std::vector<std::uint8_t> Raw;  // as it arrived
  std::vector<std::vector<std::uint8_t>> Params;
  int Connection = 0;  // 1 for the first accepted connection
};

class TFakeServer {
 public:
  using TStep = std::function<void(TFakeServer&, const TFakeRequest&)>;

  explicit TFakeServer(std::vector<TStep> script, bool encrypted = false,
                       const std::string& password = "quillonmarv")
      : script_(std::move(script)),
        encrypted_(encrypted),
        cipher_(MD5String(password)),
        listener_(platform::TListener::Listen("127.0.0.1", 0)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~TFakeServer() { Join(); }

  std::uint16_t Port() const { return listener_.Port(); }
  // Waits until the script ran out (or the waits gave up).
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  std::size_t Handled() const { return handled_.load(); }
  // Read after Join.
  const std::vector<TFakeRequest>& Requests() const { return requests_; }

  // ---- Step helpers.
  void Reply(std::uint16_t code, const std::function<void(wire::TFrameWriter&)>& values = {}) {
    wire::TFrameWriter writer;
    writer.Begin(code);
    if (values) values(writer);
    Send(writer);
  }
  void ReplyConnect(std::int32_t sessionId = 5, std::int64_t version = 42600) {
    Reply(0, [&](wire::TFrameWriter& writer) {
      wire::TConnectReply reply;
      reply.SessionId = sessionId;
      reply.ServerVersion = version;
      reply.Write(writer, 42600);
    });
  }
  void ReplyError(std::uint16_t code, const wire::TErrorReply& error) {
    Reply(code, [&](wire::TFrameWriter& writer) { error.Write(writer, 42600); });
  }
  // A frame of our own making, sent as it is.
  void SendRaw(const std::vector<std::uint8_t>& bytes) {
    socket_.SendAll(bytes.data(), bytes.size());
  }
  // A finished reply frame, to be spoiled and sent raw.
  std::vector<std::uint8_t> Packed(std::uint16_t code,
                                   const std::function<void(wire::TFrameWriter&)>& values = {}) {
    wire::TFrameWriter writer;
    writer.Begin(code);
    if (values) values(writer);
    const std::span<const std::uint8_t> frame = writer.Finish(Options());
    return {frame.begin(), frame.end()};
  }
  // Ends this connection; the next request arrives on a new one.
  void Drop() { socket_.Close(); }

 private:
  wire::TPackOptions Options() {
    wire::TPackOptions options;
    options.Digest = MD5String("PWWGKR_YLV");
    options.Compression = replyLevel_;
    options.PeerVersion = 42600;
    options.Cipher = encrypted_ && !handshakePending_ ? &cipher_ : nullptr;
    return options;
  }

  void Send(wire::TFrameWriter& writer) {
    (void)writer.Finish(Options());
    (void)wire::SendFrame(socket_, writer.Frame());
    handshakePending_ = false;
  }

  void Run() {
    while (next_ < script_.size()) {
      if (!socket_.IsOpen()) {
        socket_ = listener_.Accept(10000);
        if (!socket_.IsOpen()) break;
        ++connection_;
        handshakePending_ = true;
      }
      std::vector<std::uint8_t> frame;
      wire::TReceiveOptions options;
      options.OwnDigest = MD5String("PWWGKR_YLV");
      options.TimeoutMs = 10000;
      if (wire::ReceiveFrame(socket_, frame, options) != wire::TReceiveResult::Received) {
        socket_.Close();
        continue;
      }
      TFakeRequest request;
      request.Raw = frame;
      request.Connection = connection_;
      const wire::TDecodedFrame decoded = wire::DecodeFrame(
          std::move(frame), encrypted_ && !handshakePending_ ? &cipher_ : nullptr);
      request.Code = decoded.Header.Code;
      request.Compression = decoded.Header.Compression;
      replyLevel_ = wire::ConfiguredLevel(decoded.Header.Compression);
      wire::TParamReader reader(decoded.Payload());
      while (!reader.AtEnd()) {
        const std::span<const std::uint8_t> param = reader.Next();
        request.Params.emplace_back(param.begin(), param.end());
      }
      requests_.push_back(request);
      script_[next_++](*this, request);
      ++handled_;
    }
    socket_.Close();
  }

  std::vector<TStep> script_;
  std::size_t next_ = 0;
  bool encrypted_;
  wire::TBlowfishFrameCipher cipher_;
  platform::TListener listener_;
  platform::TSocket socket_;
  bool handshakePending_ = true;
  int replyLevel_ = 0;
  int connection_ = 0;
  std::vector<TFakeRequest> requests_;
  std::atomic<std::size_t> handled_{0};
  std::thread thread_;
};

}  // namespace korvel::testing
