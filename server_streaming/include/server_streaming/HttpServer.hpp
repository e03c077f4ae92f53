#pragma once
// HTTP back-end: one endless multipart/x-mixed-replace response per client, each part one
// encoded picture (JPEG by default). Pictures are encoded once, on the caller's thread, and only
// while a client is connected; each client thread sends the newest picture.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server_streaming/AbstractStreamServer.hpp"
#include "server_streaming/ClientAdmission.hpp"

class HttpServer : public AbstractStreamServer {
 public:
  class FrameServer;
  class Encoder;

  // Defaults of the client limits; the node passes its own settings.
  static constexpr int kDefaultMaxClients = 16;
  static constexpr int kDefaultRequestTimeoutMs = 5000;

  HttpServer();
  ~HttpServer() override;

  bool startServer(int port, const std::string& path, const std::string& codec, int bitrate,
                   int controlRate, int presetLevel, const std::string& address,
                   int multicastTtl) override;
  void stopServer() override;
  bool pushVideoFrame(const vision::FrameExportHandle& frame, uint64_t ptsNs, uint64_t durationNs,
                      std::shared_ptr<void> keepAlive) override;
  bool configureServerMode(const std::string&) override { return true; }
  bool setPort(uint16_t port) override;
  void setCodecType(const std::string& codec) override;
  void setRtspPath(const std::string& path) override;
  void setAddress(const std::string& address) override;
  void setBitrateInternal(uint32_t v) override;
  void setHttpClientLimits(int maxClients, int requestTimeoutMs) override;
  // The connection caps and the send time-out; the request time-out and the cap on streaming
  // clients are the HTTP settings above.
  void setClientLimits(const server_streaming::ClientLimits& limits) override;

  // The port the frame server listens on (the start port, or the one chosen for port 0).
  int boundPort() const override;
  int clientCount() const;

  // Streaming clients one address may have: a quarter of the limit, at least one.
  static int maxClientsPerAddress(int maxClients) {
    return maxClients / 4 > 1 ? maxClients / 4 : 1;
  }

  static std::string normalizeCodec(const std::string& codec);
  static std::string mimeForCodec(const std::string& normalizedCodec);
  static std::string normalizeRoute(const std::string& route);
  static std::string normalizeClientFilter(const std::string& filter);

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<Encoder> encoder_;
  std::shared_ptr<FrameServer> frameServer_;
  int32_t httpPort_ = 8081;
  std::string httpRoute_ = "/video";
  std::string httpFilter_ = "0.0.0.0";
  int32_t httpBitrate_ = 4000000;
  int maxClients_ = kDefaultMaxClients;
  int requestTimeoutMs_ = kDefaultRequestTimeoutMs;
  server_streaming::ClientLimits clientLimits_;
};
