// For tests: a plain libnats client of a server, as one machine (its key, its inbox prefix), that
// does whatever it is told: what another machine holding a stolen or its own key could try. It
// says what the server refused it last (libnats hears of a refusal after the fact). Header only,
// for the test programs that link libnats. POSIX only.
#pragma once

#include <gtest/gtest.h>
#include <nats/nats.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "bridge/nkeys.h"
#include "bridge/wire.h"
#include "testing/test_support.h"

namespace kiv::testing_support {

class RawClient {
 public:
  // Connects to `url` as `machine` with the seed in `seed_file`, checking a TLS server with
  // `tls_ca` when it is given.
  RawClient(const std::string& url, const std::string& machine,
            const std::filesystem::path& seed_file, const std::filesystem::path& tls_ca = {}) {
    natsOptions* opts = nullptr;
    const std::string key = *seed_file_public_key(seed_file);
    const std::string inbox = inbox_prefix(machine), seed_path = path_text(seed_file);
    const std::string ca = path_text(tls_ca);
    if (natsOptions_Create(&opts) != NATS_OK) throw std::runtime_error("natsOptions_Create");
    natsStatus s = natsOptions_SetURL(opts, url.c_str());
    if (s == NATS_OK) s = natsOptions_SetNKeyFromSeed(opts, key.c_str(), seed_path.c_str());
    if (s == NATS_OK) s = natsOptions_SetCustomInboxPrefix(opts, inbox.c_str());
    if (s == NATS_OK) s = natsOptions_SetErrorHandler(opts, &RawClient::on_error, this);
    if (s == NATS_OK) s = natsOptions_SetClosedCB(opts, &RawClient::on_closed, this);
    if (s == NATS_OK && !ca.empty()) s = natsOptions_SetSecure(opts, true);
    if (s == NATS_OK && !ca.empty()) s = natsOptions_LoadCATrustedCertificates(opts, ca.c_str());
    // Again after a refused signature, as the bridge's link does (one that begins with a zero
    // byte does not reach the server intact).
    for (int attempt = 1; s == NATS_OK && attempt <= 4; ++attempt) {
      s = natsConnection_Connect(&nc_, opts);
      if (s != NATS_CONNECTION_AUTH_FAILED || attempt == 4) break;
      s = NATS_OK;
    }
    natsOptions_Destroy(opts);
    if (s != NATS_OK) throw std::runtime_error(std::string("connect: ") + natsStatus_GetText(s));
    if (natsConnection_JetStream(&js_, nc_, nullptr) != NATS_OK) {
      throw std::runtime_error("natsConnection_JetStream");
    }
  }
  ~RawClient() {
    for (natsSubscription* sub : subs_) natsSubscription_Destroy(sub);
    jsCtx_Destroy(js_);
    natsConnection_Close(nc_);
    // libnats calls back in order on one thread: once it says closed, no error call is left
    // to come for this object.
    std::unique_lock<std::mutex> lock(mu_);
    closed_cv_.wait_for(lock, WAIT_BOUND, [this] { return closed_; });
    lock.unlock();
    natsConnection_Destroy(nc_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  using Headers = std::vector<std::pair<std::string, std::string>>;

  // Subscribes; the number by which next() reads what arrives.
  std::size_t subscribe(const std::string& subject) {
    natsSubscription* sub = nullptr;
    EXPECT_EQ(natsConnection_SubscribeSync(&sub, nc_, subject.c_str()), NATS_OK) << subject;
    subs_.push_back(sub);
    return subs_.size() - 1;
  }

  // The payload of the next message of subscription `n`, or nullopt when none comes within
  // `wait` (or the subscription was refused).
  std::optional<std::string> next(std::size_t n, std::chrono::milliseconds wait) {
    if (subs_[n] == nullptr) return std::nullopt;
    natsMsg* msg = nullptr;
    if (natsSubscription_NextMsg(&msg, subs_[n], wait.count()) != NATS_OK) return std::nullopt;
    std::string payload(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
    natsMsg_Destroy(msg);
    return payload;
  }

  // Publishes without waiting for anything, naming `reply` as the reply subject when given.
  void publish(const std::string& subject, const std::string& payload = "{}",
               const std::string& reply = "", const Headers& headers = {}) {
    natsMsg* msg = make(subject, payload, reply, headers);
    EXPECT_EQ(natsConnection_PublishMsg(nc_, msg), NATS_OK) << subject;
    natsMsg_Destroy(msg);
  }

  // A JetStream publish as the server sees it from this machine: OK once a stream stored it,
  // else the status and the server's JetStream error code.
  std::pair<natsStatus, jsErrCode> js_publish(const std::string& subject,
                                              const std::string& payload,
                                              const Headers& headers = {}) {
    natsMsg* msg = make(subject, payload, "", headers);
    jsPubAck* ack = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    natsStatus s = js_PublishMsg(&ack, js_, msg, nullptr, &jerr);
    jsPubAck_Destroy(ack);
    natsMsg_Destroy(msg);
    return {s, jerr};
  }

  // A request and its answer: the status, and the reply's payload when one came.
  std::pair<natsStatus, std::string> request(const std::string& subject, const std::string& payload,
                                             std::chrono::milliseconds wait) {
    natsMsg* reply = nullptr;
    natsStatus s = natsConnection_Request(&reply, nc_, subject.c_str(), payload.data(),
                                          static_cast<int>(payload.size()), wait.count());
    std::string text;
    if (reply != nullptr) {
      text.assign(natsMsg_GetData(reply), static_cast<std::size_t>(natsMsg_GetDataLength(reply)));
      natsMsg_Destroy(reply);
    }
    return {s, text};
  }

  // The server's last refusal, "" when there was none; a round trip first, so that one it sent
  // for an earlier request has arrived. (libnats keeps the last error's text alone, and writes
  // it on a thread of its own: it is read here, once the round trip says no more is coming.)
  std::string refusals() {
    EXPECT_EQ(natsConnection_FlushTimeout(nc_, 10000), NATS_OK);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (refused_ == 0) return "";
    }
    const char* text = nullptr;
    natsConnection_GetLastError(nc_, &text);
    return std::string(text == nullptr ? "?" : text) + "\n";
  }

 private:
  static natsMsg* make(const std::string& subject, const std::string& payload,
                       const std::string& reply, const Headers& headers) {
    natsMsg* msg = nullptr;
    EXPECT_EQ(natsMsg_Create(&msg, subject.c_str(), reply.empty() ? nullptr : reply.c_str(),
                             payload.data(), static_cast<int>(payload.size())),
              NATS_OK);
    for (const auto& [name, value] : headers) natsMsgHeader_Set(msg, name.c_str(), value.c_str());
    return msg;
  }

  static void on_error(natsConnection*, natsSubscription*, natsStatus, void* self) {
    auto* me = static_cast<RawClient*>(self);
    std::lock_guard<std::mutex> lock(me->mu_);
    ++me->refused_;
  }

  static void on_closed(natsConnection*, void* self) {
    auto* me = static_cast<RawClient*>(self);
    std::lock_guard<std::mutex> lock(me->mu_);
    me->closed_ = true;
    me->closed_cv_.notify_all();
  }

  natsConnection* nc_ = nullptr;
  jsCtx* js_ = nullptr;
  std::vector<natsSubscription*> subs_;
  std::mutex mu_;
  std::condition_variable closed_cv_;
  bool closed_ = false;
  int refused_ = 0;
};

}  // namespace kiv::testing_support
