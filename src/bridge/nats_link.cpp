#include "bridge/nats_link.h"

#include <nats/nats.h>

#include <algorithm>
#include <cerrno>

#include "bridge/nkeys.h"
#include "bridge/wire.h"
#include "platform/platform.h"

namespace kiv {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// libnats, with the TLS libraries it pulls in, is loaded when a link first connects: every
// other command of rook starts without them (loading them was most of a `rook send`).
#define KIV_NATS_FUNCTIONS(X)                \
  X(jsConsumerConfig_Init)                   \
  X(jsConsumerInfo_Destroy)                  \
  X(jsCtx_Destroy)                           \
  X(jsDirectGetMsgOptions_Init)              \
  X(jsFetchRequest_Init)                     \
  X(jsMsgMetaData_Destroy)                   \
  X(jsOptions_Init)                          \
  X(jsPubAck_Destroy)                        \
  X(jsPubOptions_Init)                       \
  X(jsStreamConfig_Init)                     \
  X(jsStreamInfo_Destroy)                    \
  X(jsStreamNamesList_Destroy)               \
  X(jsSubOptions_Init)                       \
  X(js_AddConsumer)                          \
  X(js_AddStream)                            \
  X(js_DeleteStream)                         \
  X(js_DirectGetMsg)                         \
  X(js_GetConsumerInfo)                      \
  X(js_GetStreamInfo)                        \
  X(js_PublishMsg)                           \
  X(js_PullSubscribe)                        \
  X(js_StreamNames)                          \
  X(js_UpdateConsumer)                       \
  X(js_UpdateStream)                         \
  X(natsConnection_Close)                    \
  X(natsConnection_Connect)                  \
  X(natsConnection_Destroy)                  \
  X(natsConnection_GetLastError)             \
  X(natsConnection_JetStream)                \
  X(natsConnection_Request)                  \
  X(natsConnection_Status)                   \
  X(natsMsgHeader_Get)                       \
  X(natsMsgHeader_Set)                       \
  X(natsMsgList_Destroy)                     \
  X(natsMsg_Ack)                             \
  X(natsMsg_Create)                          \
  X(natsMsg_Destroy)                         \
  X(natsMsg_GetData)                         \
  X(natsMsg_GetDataLength)                   \
  X(natsMsg_GetMetaData)                     \
  X(natsMsg_GetSequence)                     \
  X(natsMsg_GetSubject)                      \
  X(natsMsg_NakWithDelay)                    \
  X(natsOptions_Create)                      \
  X(natsOptions_Destroy)                     \
  X(natsOptions_LoadCATrustedCertificates)   \
  X(natsOptions_SetAllowReconnect)           \
  X(natsOptions_SetCustomInboxPrefix)        \
  X(natsOptions_SetMaxReconnect)             \
  X(natsOptions_SetNKeyFromSeed)             \
  X(natsOptions_SetReconnectWait)            \
  X(natsOptions_SetRetryOnFailedConnect)     \
  X(natsOptions_SetSecure)                   \
  X(natsOptions_SetTimeout)                  \
  X(natsOptions_SetToken)                    \
  X(natsOptions_SetURL)                      \
  X(natsOptions_SetUserCredentialsFromFiles) \
  X(natsStatus_GetText)                      \
  X(natsSubscription_Destroy)                \
  X(natsSubscription_FetchRequest)           \
  X(natsSubscription_GetPending)             \
  X(nats_GetLastError)

// One pointer for each name in the list, typed by its declaration in nats.h. Only decltype uses
// that declaration, so linking needs no libnats. A function missing from the list cannot be called
// through nats().
struct NatsApi {
#define KIV_NATS_POINTER(f) decltype(&::f) f = nullptr;
  KIV_NATS_FUNCTIONS(KIV_NATS_POINTER)
#undef KIV_NATS_POINTER
};

NatsApi g_nats;

// The library by its SONAME, which the build reads from the installed package.
constexpr const char* NATS_LIBRARY = KIV_NATS_LIBRARY;

// The loaded functions; only after load_nats succeeded.
const NatsApi& nats() { return g_nats; }

// Loads libnats once per process; every later call returns the first outcome. Any thread.
Status load_nats() {
  // Threads that arrive together wait here while one of them loads, and afterwards the pointers
  // are only read, so calls need no lock. A failure is kept as well: it lasts until the process is
  // started again.
  static const Status loaded = []() -> Status {
    Result<void*> lib = load_library(NATS_LIBRARY);
    if (!lib) return Error{lib.error().kind, "cannot load libnats: " + lib.error().message};
#define KIV_NATS_LOAD(f)                                                                      \
  g_nats.f = reinterpret_cast<decltype(&::f)>(library_symbol(*lib, #f));                      \
  if (g_nats.f == nullptr) {                                                                  \
    return Error{ErrorKind::not_found, std::string(NATS_LIBRARY) + " has no function " + #f}; \
  }
    KIV_NATS_FUNCTIONS(KIV_NATS_LOAD)
#undef KIV_NATS_LOAD
    return Ok{};
  }();
  return loaded;
}

// An unacknowledged message is offered again after this long.
constexpr std::chrono::seconds ACK_WAIT{10};
// Time between reconnection attempts of a long-lived link.
constexpr milliseconds RECONNECT_WAIT{250};
// A fetch holds at most one largest message (the stream refuses anything larger, so no message
// is ever too big to be fetched), and asks for a little at least.
constexpr int64_t FETCH_MAX_BYTES = static_cast<int64_t>(MAX_PAYLOAD_BYTES + MAX_HEADER_BYTES);
constexpr int64_t FETCH_MIN_BYTES = 64 * 1024;
// A fetch that waits may be answered just after libnats stopped waiting, and what it brings then
// waits beside the next fetch's messages: so one that waits takes none of the largest. Such a
// message ends it, and a fetch of that one alone follows, answered at once.
constexpr int64_t WAITING_MAX_BYTES = 1024 * 1024;
constexpr milliseconds LARGEST_WAIT{2000};
// Connection attempts with an nkey that the server refuses before the refusal counts.
constexpr int NKEY_ATTEMPTS = 4;

// What a caller can do about a failure: too_large and permission never succeed on a retry,
// not_found means no stream takes the subject (yet), io means the connection is gone.
ErrorKind error_kind(natsStatus s, jsErrCode jerr) {
  if (s == NATS_MAX_PAYLOAD || jerr == JSStreamMessageExceedsMaximumErr)
    return ErrorKind::too_large;
  switch (s) {
    case NATS_NOT_PERMITTED:
    case NATS_CONNECTION_AUTH_FAILED:
      return ErrorKind::permission;
    case NATS_NO_RESPONDERS:
      return ErrorKind::not_found;
    // A certificate that does not verify stays so until someone changes it.
    case NATS_SSL_ERROR:
      return ErrorKind::invalid_data;
    case NATS_TIMEOUT:
      return ErrorKind::timed_out;
    case NATS_CONNECTION_CLOSED:
    case NATS_CONNECTION_DISCONNECTED:
    case NATS_NOT_YET_CONNECTED:
    case NATS_STALE_CONNECTION:
      return ErrorKind::io;
    default:
      return ErrorKind::other;
  }
}

// A background link is told when its first connection is up; it asks the connection instead.
void on_connected(natsConnection*, void*) {}

// Builds "status text: last error (JetStream error N)" and leaves out parts that are empty or 0.
// libnats keeps the last error per thread, so call this right after the failure, before another
// call can replace it.
Error nats_error(natsStatus s, jsErrCode jerr = static_cast<jsErrCode>(0)) {
  std::string text = nats().natsStatus_GetText(s);
  natsStatus last_status = NATS_OK;
  const char* last = nats().nats_GetLastError(&last_status);
  if (last != nullptr && *last != '\0') text += std::string(": ") + last;
  if (jerr != 0) text += " (JetStream error " + std::to_string(static_cast<int>(jerr)) + ")";
  return Error{error_kind(s, jerr), text};
}

// The server refuses a publish it does not permit with an asynchronous error, and the
// publisher only sees its acknowledgement time out: the connection's last error tells.
Error publish_error(natsConnection* nc, natsStatus s, jsErrCode jerr) {
  const char* last = nullptr;
  if (nats().natsConnection_GetLastError(nc, &last) == NATS_NOT_PERMITTED) {
    return Error{ErrorKind::permission,
                 std::string("the server does not permit it: ") + (last ? last : "")};
  }
  return nats_error(s, jerr);
}

// The destroy function is named as a member of NatsApi because its address is known only once the
// library is loaded; the member is read at the moment of destruction.
template <typename T, auto NatsApi::*Destroy>
struct Destroyer {
  void operator()(T* p) const {
    if (p != nullptr) (nats().*Destroy)(p);
  }
};
template <typename T, auto NatsApi::*Destroy>
using Owned = std::unique_ptr<T, Destroyer<T, Destroy>>;

using OwnedOptions = Owned<natsOptions, &NatsApi::natsOptions_Destroy>;
using OwnedMsg = Owned<natsMsg, &NatsApi::natsMsg_Destroy>;
using OwnedPubAck = Owned<jsPubAck, &NatsApi::jsPubAck_Destroy>;
using OwnedStreamInfo = Owned<jsStreamInfo, &NatsApi::jsStreamInfo_Destroy>;
using OwnedConsumerInfo = Owned<jsConsumerInfo, &NatsApi::jsConsumerInfo_Destroy>;
using OwnedCtx = Owned<jsCtx, &NatsApi::jsCtx_Destroy>;

// Applies the first failing step's status, else NATS_OK.
template <typename... Steps>
natsStatus first_failure(Steps... steps) {
  // The fold runs the steps from left to right and calls no more of them after a failure. If the
  // second of three steps fails, the third is not called and the second's status is returned, so a
  // step may rely on those before it.
  natsStatus s = NATS_OK;
  ((s = (s == NATS_OK ? steps() : s)), ...);
  return s;
}

}  // namespace

bool is_final_publish_failure(const Error& e) {
  return e.kind == ErrorKind::too_large || e.kind == ErrorKind::permission;
}

struct IncomingMessage::Raw {
  OwnedMsg msg;
};

IncomingMessage::IncomingMessage(std::unique_ptr<Raw> raw) : raw_(std::move(raw)) {}
// Defaulted here because destroying the unique_ptr needs the complete Raw. A moved-from message
// has none, and the accessors below do not check: assign to it or destroy it, nothing else.
IncomingMessage::IncomingMessage(IncomingMessage&&) noexcept = default;
IncomingMessage& IncomingMessage::operator=(IncomingMessage&&) noexcept = default;
IncomingMessage::~IncomingMessage() = default;

std::string IncomingMessage::msg_id() const {
  const char* id = nullptr;
  if (nats().natsMsgHeader_Get(raw_->msg.get(), "Nats-Msg-Id", &id) != NATS_OK || id == nullptr)
    return "";
  return id;
}

std::string IncomingMessage::subject() const {
  const char* subject = nats().natsMsg_GetSubject(raw_->msg.get());
  return subject == nullptr ? std::string() : std::string(subject);
}

// A view into the message, valid while this object, or the one it was moved into, holds it. The
// length comes from libnats, so zero bytes in the payload do not cut it short.
std::string_view IncomingMessage::payload() const {
  const char* data = nats().natsMsg_GetData(raw_->msg.get());
  if (data == nullptr) return {};
  return {data, static_cast<std::size_t>(nats().natsMsg_GetDataLength(raw_->msg.get()))};
}

// Includes the current delivery: 1 for a first offer, 2 after one nak() or one missed
// acknowledgement. Unreadable metadata also gives 1, as for a new message.
int64_t IncomingMessage::deliveries() const {
  jsMsgMetaData* meta = nullptr;
  if (nats().natsMsg_GetMetaData(&meta, raw_->msg.get()) != NATS_OK || meta == nullptr) return 1;
  const auto n = static_cast<int64_t>(meta->NumDelivered);
  nats().jsMsgMetaData_Destroy(meta);
  return n;
}

// Does not wait for the server to confirm, so Ok means the acknowledgement was handed to the
// connection. If it is lost, the message is offered again after ACK_WAIT and the receiver has to
// recognise the repeat.
Status IncomingMessage::ack() {
  natsStatus s = nats().natsMsg_Ack(raw_->msg.get(), nullptr);
  if (s != NATS_OK) return nats_error(s);
  return Ok{};
}

// The result is dropped because a lost request changes only the time: an unacknowledged message is
// offered again after ACK_WAIT, 10 seconds, anyway.
void IncomingMessage::nak(milliseconds delay) noexcept {
  (void)nats().natsMsg_NakWithDelay(raw_->msg.get(), delay.count(), nullptr);
}

namespace {

// A presence key's newest entry, as a direct get returns it.
struct PresenceEntry {
  uint64_t seq = 0;
  std::string key;
  std::string value;
  bool removed = false;  // a marker of a delete or purge, not a value
};

// The key-value conventions the presence stream keeps: a delete is a marker message.
constexpr const char* OPERATION_HEADER = "KV-Operation";
constexpr const char* EXPECTED_LAST_HEADER = "Nats-Expected-Last-Subject-Sequence";
// Most keys a listing reads: a deployment names each machine once.
constexpr int MAX_PRESENCE_KEYS = 4096;

std::string presence_prefix() { return "$KV." + std::string(PRESENCE_BUCKET) + "."; }

}  // namespace

struct NatsLink::State {
  natsConnection* nc = nullptr;
  OwnedCtx js;  // the API of the connection's own account
  // A machine's link into a deployment that setup wrote reaches the streams' account through
  // MACHINE_API_PREFIX; known after the first call that needs it.
  OwnedCtx machine_js;
  std::optional<bool> own_account;
  std::string machine;  // empty: the administrator
  milliseconds timeout{0};
  natsSubscription* sub = nullptr;

  ~State() {
    if (sub != nullptr) nats().natsSubscription_Destroy(sub);
    js.reset();
    machine_js.reset();
    if (nc != nullptr) {
      nats().natsConnection_Close(nc);
      nats().natsConnection_Destroy(nc);
    }
  }

  // Whether this machine is in an account of its own, asked of the server once: its presence
  // reading answers there (a time-out too: the import stands, nothing behind it yet), while a
  // server of one account has no such subject.
  Result<bool> in_own_account() {
    if (own_account) return *own_account;
    if (machine.empty()) return *(own_account = false);
    const std::string subject =
        std::string(MACHINE_API_PREFIX) + ".DIRECT.GET." + std::string(PRESENCE_STREAM);
    const std::string body = "{\"last_by_subj\":\"" + presence_subject(machine) + "\"}";
    natsMsg* raw = nullptr;
    natsStatus st = nats().natsConnection_Request(&raw, nc, subject.c_str(), body.data(),
                                                  static_cast<int>(body.size()), timeout.count());
    OwnedMsg reply(raw);
    const char* last = nullptr;
    if (st == NATS_NO_RESPONDERS || (st == NATS_TIMEOUT && nats().natsConnection_GetLastError(
                                                               nc, &last) == NATS_NOT_PERMITTED)) {
      return *(own_account = false);
    }
    if (st != NATS_OK && st != NATS_TIMEOUT) return nats_error(st);
    jsOptions jo;
    nats().jsOptions_Init(&jo);
    jo.Wait = timeout.count();
    const std::string prefix(MACHINE_API_PREFIX);
    jo.Prefix = prefix.c_str();
    jsCtx* raw_js = nullptr;
    if (st = nats().natsConnection_JetStream(&raw_js, nc, &jo); st != NATS_OK) {
      return nats_error(st);
    }
    machine_js.reset(raw_js);
    return *(own_account = true);
  }

  // Whether the stream `name` stands, asked of this connection's own account.
  Result<bool> stream_stands(const std::string& name) {
    jsStreamInfo* raw_info = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    natsStatus st = nats().js_GetStreamInfo(&raw_info, js.get(), name.c_str(), nullptr, &jerr);
    OwnedStreamInfo info(raw_info);
    if (st == NATS_OK) return true;
    if (st == NATS_NOT_FOUND || jerr == JSStreamNotFoundErr) return false;
    return nats_error(st, jerr);
  }

  // The API this link's calls of the streams go to.
  Result<jsCtx*> api() {
    auto own = in_own_account();
    if (!own) return own.error();
    return *own ? machine_js.get() : js.get();
  }

  // The newest entry of `key`, or nullopt when there is none.
  Result<std::optional<PresenceEntry>> presence_get(std::string_view key) {
    jsDirectGetMsgOptions dg;
    nats().jsDirectGetMsgOptions_Init(&dg);
    const std::string subject = presence_subject(key);
    dg.LastBySubject = subject.c_str();
    return direct_get(dg);
  }

  // A direct get of the presence stream; nullopt when it holds no such message.
  Result<std::optional<PresenceEntry>> direct_get(jsDirectGetMsgOptions& dg) {
    auto js = api();
    if (!js) return js.error();
    natsMsg* raw = nullptr;
    const std::string stream(PRESENCE_STREAM);
    natsStatus st = nats().js_DirectGetMsg(&raw, *js, stream.c_str(), nullptr, &dg);
    OwnedMsg msg(raw);
    if (st == NATS_NOT_FOUND) return std::optional<PresenceEntry>();
    if (st != NATS_OK) return nats_error(st);
    PresenceEntry e;
    e.seq = nats().natsMsg_GetSequence(msg.get());
    const char* subject = nats().natsMsg_GetSubject(msg.get());
    const std::string prefix = presence_prefix();
    if (subject == nullptr || !std::string_view(subject).starts_with(prefix)) {
      return Error{ErrorKind::invalid_data, "a presence entry without a key"};
    }
    e.key = std::string(subject).substr(prefix.size());
    const char* op = nullptr;
    e.removed = nats().natsMsgHeader_Get(msg.get(), OPERATION_HEADER, &op) == NATS_OK &&
                op != nullptr && (std::string_view(op) == "DEL" || std::string_view(op) == "PURGE");
    const char* data = nats().natsMsg_GetData(msg.get());
    if (data != nullptr) {
      e.value.assign(data, static_cast<std::size_t>(nats().natsMsg_GetDataLength(msg.get())));
    }
    return std::optional<PresenceEntry>(std::move(e));
  }

  // Publishes `payload` on `subject` with these headers and waits for the acknowledgement.
  Status publish(std::string_view subject, std::string_view payload,
                 std::initializer_list<std::pair<const char*, std::string>> headers,
                 const char* msg_id = nullptr) {
    const std::string subj(subject);
    natsMsg* raw_msg = nullptr;
    natsStatus st = nats().natsMsg_Create(&raw_msg, subj.c_str(), nullptr, payload.data(),
                                          static_cast<int>(payload.size()));
    if (st != NATS_OK) return nats_error(st);
    OwnedMsg msg(raw_msg);
    for (const auto& [name, value] : headers) {
      if (st = nats().natsMsgHeader_Set(msg.get(), name, value.c_str()); st != NATS_OK) {
        return nats_error(st);
      }
    }
    jsPubOptions po;
    nats().jsPubOptions_Init(&po);
    po.MsgId = msg_id;
    jsPubAck* raw_ack = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    st = nats().js_PublishMsg(&raw_ack, js.get(), msg.get(), &po, &jerr);
    OwnedPubAck ack(raw_ack);
    if (st == NATS_OK) return Ok{};
    Error e = publish_error(nc, st, jerr);
    // Within a deployment whose machines have accounts of their own, no responders means the
    // subject is no one's: the destination is not in the deployment.
    if (st == NATS_NO_RESPONDERS) {
      auto own = in_own_account();
      if (own && *own) return not_in_deployment(subject);
    }
    return e;
  }

  static Error not_in_deployment(std::string_view subject) {
    constexpr std::string_view MESSAGE_PREFIX = "kiv.to.";
    if (subject.starts_with(MESSAGE_PREFIX)) {
      std::string_view to = subject.substr(MESSAGE_PREFIX.size());
      to = to.substr(0, to.find('.'));
      return Error{ErrorKind::permission, "no machine " + std::string(to) + " in this deployment"};
    }
    return Error{ErrorKind::permission, "nothing in this deployment takes " + std::string(subject)};
  }
};

NatsLink::NatsLink(std::unique_ptr<State> state) : state_(std::move(state)) {}
NatsLink::NatsLink(NatsLink&&) noexcept = default;
NatsLink& NatsLink::operator=(NatsLink&&) noexcept = default;
NatsLink::~NatsLink() = default;

Result<NatsLink> NatsLink::connect(const BridgeSettings& s, Mode mode, milliseconds timeout) {
  if (Status loaded = load_nats(); !loaded) return loaded.error();
  natsOptions* raw_opts = nullptr;
  if (natsStatus st = nats().natsOptions_Create(&raw_opts); st != NATS_OK) return nats_error(st);
  OwnedOptions opts(raw_opts);
  natsOptions* o = opts.get();
  const bool long_lived = mode != Mode::kOneShot;
  const bool background = mode == Mode::kBackground;
  // The server learns the public key from us and checks that we hold its seed; libnats reads
  // the seed from the file itself when it signs.
  std::string public_key;
  if (!s.nkey.empty()) {
    auto key = seed_file_public_key(s.nkey);
    if (!key) return key.error();
    public_key = std::move(*key);
  }
  // A server may let each machine receive only on its own inbox subjects.
  const std::string inbox = inbox_prefix(s.machine);
  natsStatus st = first_failure(
      [&] { return nats().natsOptions_SetURL(o, s.server.c_str()); },
      [&] { return nats().natsOptions_SetTimeout(o, timeout.count()); },
      [&] { return nats().natsOptions_SetAllowReconnect(o, long_lived); },
      [&] { return nats().natsOptions_SetMaxReconnect(o, long_lived ? -1 : 0); },
      [&] { return nats().natsOptions_SetReconnectWait(o, RECONNECT_WAIT.count()); },
      [&] {
        return background
                   ? nats().natsOptions_SetRetryOnFailedConnect(o, true, on_connected, nullptr)
                   : NATS_OK;
      },
      [&] { return nats().natsOptions_SetCustomInboxPrefix(o, inbox.c_str()); },
      [&] {
        return s.creds.empty()
                   ? NATS_OK
                   : nats().natsOptions_SetUserCredentialsFromFiles(o, s.creds.c_str(), nullptr);
      },
      [&] {
        return s.nkey.empty()
                   ? NATS_OK
                   : nats().natsOptions_SetNKeyFromSeed(o, public_key.c_str(), s.nkey.c_str());
      },
      [&] { return s.tls_ca.empty() ? NATS_OK : nats().natsOptions_SetSecure(o, true); },
      [&] {
        return s.tls_ca.empty() ? NATS_OK
                                : nats().natsOptions_LoadCATrustedCertificates(o, s.tls_ca.c_str());
      },
      [&] { return s.token.empty() ? NATS_OK : nats().natsOptions_SetToken(o, s.token.c_str()); });
  if (st != NATS_OK) return nats_error(st);

  auto state = std::make_unique<State>();
  state->machine = s.machine;
  state->timeout = timeout;
  // The server refuses an nkey signature of libnats 3.4 whose first byte is zero: one connection
  // in 256. Another attempt signs another nonce.
  for (int attempt = 1;; ++attempt) {
    st = nats().natsConnection_Connect(&state->nc, o);
    if (st != NATS_CONNECTION_AUTH_FAILED || s.nkey.empty() || attempt == NKEY_ATTEMPTS) break;
  }
  if (st != NATS_OK && !(background && st == NATS_NOT_YET_CONNECTED)) return nats_error(st);
  jsOptions jo;
  nats().jsOptions_Init(&jo);
  jo.Wait = timeout.count();
  jsCtx* raw_js = nullptr;
  if (st = nats().natsConnection_JetStream(&raw_js, state->nc, &jo); st != NATS_OK) {
    return nats_error(st);
  }
  state->js.reset(raw_js);
  return NatsLink(std::move(state));
}

bool NatsLink::connected() const {
  return nats().natsConnection_Status(state_->nc) == NATS_CONN_STATUS_CONNECTED;
}

bool NatsLink::closed() const {
  return nats().natsConnection_Status(state_->nc) == NATS_CONN_STATUS_CLOSED;
}

std::optional<Error> NatsLink::last_error() const {
  const char* text = nullptr;
  natsStatus st = nats().natsConnection_GetLastError(state_->nc, &text);
  if (st == NATS_OK) return std::nullopt;
  return Error{error_kind(st, static_cast<jsErrCode>(0)),
               std::string(nats().natsStatus_GetText(st)) +
                   (text != nullptr && *text != '\0' ? std::string(": ") + text : "")};
}

namespace {

// The configuration of `machine`'s stream within `limits`.
struct StreamSettings {
  std::string name, subjects;
  const char* subject_list[1];
  jsStreamConfig cfg;

  StreamSettings(std::string_view machine, const StreamLimits& limits)
      : name(stream_name(machine)), subjects(stream_subjects(machine)) {
    subject_list[0] = subjects.c_str();
    nats().jsStreamConfig_Init(&cfg);
    cfg.Name = name.c_str();
    cfg.Subjects = subject_list;
    cfg.SubjectsLen = 1;
    // A message leaves the stream once its machine's bridge acknowledges it; until then it
    // waits.
    cfg.Retention = js_WorkQueuePolicy;
    cfg.Storage = js_FileStorage;
    cfg.MaxAge = duration_cast<nanoseconds>(STREAM_MAX_AGE).count();
    cfg.Duplicates = duration_cast<nanoseconds>(DUPLICATE_WINDOW).count();
    // A full stream refuses what comes next, which its sender hears of: dropping the oldest
    // would lose messages nobody was told of. Each sending machine has a subject, and a share.
    cfg.Discard = js_DiscardNew;
    cfg.MaxMsgs = limits.max_messages;
    cfg.MaxBytes = limits.max_bytes;
    cfg.MaxMsgsPerSubject = limits.max_messages_per_sender;
    cfg.DiscardNewPerSubject = true;
    // Larger messages are refused when published, so a fetch never holds more than one of them.
    cfg.MaxMsgSize = static_cast<int32_t>(limits.max_message_bytes);
  }
};

// Creates the stream of `cfg`, or brings an existing one to it.
Status add_or_update_stream(jsCtx* js, jsStreamConfig& cfg) {
  jsStreamInfo* raw_info = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus st = nats().js_AddStream(&raw_info, js, &cfg, nullptr, &jerr);
  OwnedStreamInfo info(raw_info);
  if (st == NATS_OK) return Ok{};
  if (jerr != JSStreamNameExistErr) return nats_error(st, jerr);
  raw_info = nullptr;
  st = nats().js_UpdateStream(&raw_info, js, &cfg, nullptr, &jerr);
  info.reset(raw_info);
  if (st != NATS_OK) return nats_error(st, jerr);
  return Ok{};
}

// The configuration of a machine's durable consumer.
void consumer_settings(jsConsumerConfig& cc, const std::string& durable) {
  nats().jsConsumerConfig_Init(&cc);
  cc.Durable = durable.c_str();
  cc.AckPolicy = js_AckExplicit;
  cc.AckWait = duration_cast<nanoseconds>(ACK_WAIT).count();
  cc.DeliverPolicy = js_DeliverAll;
}

}  // namespace

Status NatsLink::ensure_stream(std::string_view machine, const StreamLimits& limits) {
  StreamSettings settings(machine, limits);
  return add_or_update_stream(state_->js.get(), settings.cfg);
}

Status NatsLink::ensure_consumer(std::string_view machine) {
  const std::string stream = stream_name(machine), durable = consumer_name(machine);
  jsConsumerConfig cc;
  consumer_settings(cc, durable);
  jsConsumerInfo* raw = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus st =
      nats().js_AddConsumer(&raw, state_->js.get(), stream.c_str(), &cc, nullptr, &jerr);
  OwnedConsumerInfo info(raw);
  if (st == NATS_OK) return Ok{};
  raw = nullptr;
  st = nats().js_UpdateConsumer(&raw, state_->js.get(), stream.c_str(), &cc, nullptr, &jerr);
  info.reset(raw);
  if (st != NATS_OK) return nats_error(st, jerr);
  return Ok{};
}

Status NatsLink::ensure_presence(int machines) {
  const std::string name(PRESENCE_STREAM);
  const std::string subjects = presence_prefix() + ">";
  const char* subject_list[] = {subjects.c_str()};
  jsStreamConfig cfg;
  nats().jsStreamConfig_Init(&cfg);
  cfg.Name = name.c_str();
  cfg.Subjects = subject_list;
  cfg.SubjectsLen = 1;
  // On disk, so that a restarted server still has it: only the administrator makes it.
  cfg.Storage = js_FileStorage;
  // A key is gone once its bridge stops refreshing it.
  cfg.MaxAge = duration_cast<nanoseconds>(PRESENCE_TTL).count();
  // One value per machine, the newest; no header may erase the others' (a roll-up would).
  cfg.MaxMsgsPerSubject = 1;
  cfg.AllowRollup = false;
  cfg.Discard = js_DiscardNew;
  cfg.MaxMsgSize = static_cast<int32_t>(PRESENCE_MAX_BYTES);
  cfg.MaxBytes = presence_max_bytes(machines);
  cfg.AllowDirect = true;
  return add_or_update_stream(state_->js.get(), cfg);
}

Result<std::vector<std::string>> NatsLink::machines_with_streams() {
  jsStreamNamesList* list = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus st = nats().js_StreamNames(&list, state_->js.get(), nullptr, &jerr);
  std::vector<std::string> machines;
  if (st == NATS_NOT_FOUND) return machines;
  if (st != NATS_OK) return nats_error(st, jerr);
  const std::string prefix = stream_name("");
  for (int i = 0; i < list->Count; ++i) {
    const std::string_view name = list->List[i];
    if (name.starts_with(prefix) && is_valid_machine_name(name.substr(prefix.size()))) {
      machines.emplace_back(name.substr(prefix.size()));
    }
  }
  nats().jsStreamNamesList_Destroy(list);
  std::sort(machines.begin(), machines.end());
  return machines;
}

Status NatsLink::remove_machine(std::string_view machine) {
  const std::string stream = stream_name(machine);
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus st = nats().js_DeleteStream(state_->js.get(), stream.c_str(), nullptr, &jerr);
  if (st != NATS_OK && st != NATS_NOT_FOUND && jerr != JSStreamNotFoundErr) {
    return nats_error(st, jerr);
  }
  return delete_presence(machine);
}

Status NatsLink::use_stream(std::string_view machine) {
  auto own = state_->in_own_account();
  if (!own) return own.error();
  // The administrator made it; subscribe() tells whether it stands.
  if (*own) return Ok{};
  const std::string name = stream_name(machine);
  auto stands = state_->stream_stands(name);
  if (!stands) return stands.error();
  if (*stands) return Ok{};
  Status made = ensure_stream(machine, StreamLimits{});
  if (made) return made;
  return Error{made.error().kind,
               "stream " + name + " is missing and this machine may not make it (" +
                   made.error().message + "); run 'rook bridge setup ... --create-streams' once"};
}

Status NatsLink::publish(std::string_view subject, std::string_view msg_id,
                         std::string_view payload) {
  const std::string id(msg_id);
  return state_->publish(subject, payload, {}, id.c_str());
}

Status NatsLink::subscribe(std::string_view machine) {
  if (state_->sub != nullptr) return Ok{};
  auto js = state_->api();
  if (!js) return js.error();
  const bool own = js.value() == state_->machine_js.get();
  const std::string stream = stream_name(machine), subject = stream_subjects(machine),
                    durable = consumer_name(machine);
  jsSubOptions so;
  nats().jsSubOptions_Init(&so);
  so.Stream = stream.c_str();
  // A machine in an account of its own binds to the consumer the administrator made, as it may
  // make none; on a server of one account, the bridge makes its own.
  if (own) {
    so.Consumer = durable.c_str();
  } else {
    consumer_settings(so.Config, durable);
  }
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus st = nats().js_PullSubscribe(&state_->sub, *js, subject.c_str(), durable.c_str(),
                                          nullptr, &so, &jerr);
  if (st == NATS_OK) return Ok{};
  Error e = nats_error(st, jerr);
  if (own && (st == NATS_NOT_FOUND || st == NATS_TIMEOUT || jerr == JSConsumerNotFoundErr ||
              jerr == JSStreamNotFoundErr)) {
    e.message = "stream " + stream + " or its consumer " + durable + " is missing (" + e.message +
                "); run 'rook bridge setup ... --create-streams' once";
  }
  return e;
}

Result<std::vector<IncomingMessage>> NatsLink::fetch(int batch, milliseconds wait) {
  // Without waiting for a whole batch: the server answers as soon as it has messages, or when
  // `expires` is up.
  auto request = [&](int count, int64_t max_bytes, milliseconds expires, natsMsgList* list) {
    jsFetchRequest req;
    nats().jsFetchRequest_Init(&req);
    req.Batch = count;
    req.NoWait = true;
    req.Expires = duration_cast<nanoseconds>(expires).count();
    req.MaxBytes = max_bytes;
    return nats().natsSubscription_FetchRequest(list, state_->sub, &req);
  };
  // What an earlier request brought after its caller had stopped waiting comes first, and counts
  // against this fetch's bytes.
  int held_msgs = 0, held_bytes = 0;
  (void)nats().natsSubscription_GetPending(state_->sub, &held_msgs, &held_bytes);
  auto room = [&](int64_t limit) { return std::max<int64_t>(limit - held_bytes, FETCH_MIN_BYTES); };
  natsMsgList list{};
  natsStatus st = request(batch, room(WAITING_MAX_BYTES), wait, &list);
  if (st == NATS_ERR && list.Count == 0) {
    // A larger message is next: taken alone, now that it waits, with time to arrive whole.
    nats().natsMsgList_Destroy(&list);
    list = natsMsgList{};
    st = request(1, room(FETCH_MAX_BYTES), LARGEST_WAIT, &list);
  }
  std::vector<IncomingMessage> out;
  if (list.Count == 0) {
    nats().natsMsgList_Destroy(&list);
    if (st == NATS_OK || st == NATS_TIMEOUT || st == NATS_NOT_FOUND) return out;
    return nats_error(st);
  }
  for (int i = 0; i < list.Count; ++i) {
    auto raw = std::make_unique<IncomingMessage::Raw>();
    raw->msg.reset(list.Msgs[i]);
    list.Msgs[i] = nullptr;
    out.emplace_back(std::move(raw));
  }
  nats().natsMsgList_Destroy(&list);
  return out;
}

Status NatsLink::open_presence() {
  auto own = state_->in_own_account();
  if (!own) return own.error();
  if (*own) return Ok{};
  // A server of one account: the stream is made when missing, as the bridge's own stream is.
  auto stands = state_->stream_stands(std::string(PRESENCE_STREAM));
  if (!stands) return stands.error();
  return *stands ? Status(Ok{}) : ensure_presence(1);
}

Status NatsLink::put_presence(std::string_view key, std::string_view value) {
  return state_->publish(presence_subject(key), value, {});
}

Status NatsLink::delete_presence(std::string_view key) {
  return state_->publish(presence_subject(key), "", {{OPERATION_HEADER, "DEL"}});
}

Result<std::optional<std::string>> NatsLink::claim_presence(std::string_view key,
                                                            std::string_view value) {
  auto current = state_->presence_get(key);
  if (!current) return current.error();
  if (*current && !(*current)->removed) return std::optional<std::string>((*current)->value);
  const uint64_t last = *current ? (*current)->seq : 0;
  Status put =
      state_->publish(presence_subject(key), value, {{EXPECTED_LAST_HEADER, std::to_string(last)}});
  if (put) return std::optional<std::string>();
  // Written by another meanwhile: theirs is what holds it.
  auto now = state_->presence_get(key);
  if (now && *now && !(*now)->removed) return std::optional<std::string>((*now)->value);
  return put.error();
}

Result<std::vector<std::pair<std::string, std::string>>> NatsLink::presence_entries() {
  std::vector<std::pair<std::string, std::string>> entries;
  auto own = state_->in_own_account();
  if (!own) return own.error();
  if (!*own) {
    // A server of one account whose presence stream nobody has made yet lists no one; asked of
    // a stream that is not there, it would not answer at all.
    auto stands = state_->stream_stands(std::string(PRESENCE_STREAM));
    if (!stands) return stands.error();
    if (!*stands) return entries;
  }
  const std::string all = presence_prefix() + ">";
  uint64_t seq = 1;
  for (int i = 0; i < MAX_PRESENCE_KEYS; ++i) {
    jsDirectGetMsgOptions dg;
    nats().jsDirectGetMsgOptions_Init(&dg);
    dg.Sequence = seq;
    dg.NextBySubject = all.c_str();
    auto entry = state_->direct_get(dg);
    if (!entry) return entry.error();
    if (!*entry) break;
    seq = (*entry)->seq + 1;
    if (!(*entry)->removed) entries.emplace_back((*entry)->key, std::move((*entry)->value));
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

}  // namespace kiv
