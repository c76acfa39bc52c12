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
  X(jsCtx_Destroy)                           \
  X(jsFetchRequest_Init)                     \
  X(jsMsgMetaData_Destroy)                   \
  X(jsOptions_Init)                          \
  X(jsPubAck_Destroy)                        \
  X(jsPubOptions_Init)                       \
  X(jsStreamConfig_Init)                     \
  X(jsStreamInfo_Destroy)                    \
  X(jsSubOptions_Init)                       \
  X(js_AddStream)                            \
  X(js_CreateKeyValue)                       \
  X(js_GetStreamInfo)                        \
  X(js_KeyValue)                             \
  X(js_PublishMsg)                           \
  X(js_PullSubscribe)                        \
  X(js_UpdateStream)                         \
  X(kvConfig_Init)                           \
  X(kvEntry_Created)                         \
  X(kvEntry_Destroy)                         \
  X(kvEntry_Value)                           \
  X(kvEntry_ValueLen)                        \
  X(kvKeysList_Destroy)                      \
  X(kvStore_Create)                          \
  X(kvStore_Delete)                          \
  X(kvStore_Destroy)                         \
  X(kvStore_Get)                             \
  X(kvStore_Keys)                            \
  X(kvStore_Put)                             \
  X(natsConnection_Close)                    \
  X(natsConnection_Connect)                  \
  X(natsConnection_Destroy)                  \
  X(natsConnection_GetLastError)             \
  X(natsConnection_JetStream)                \
  X(natsConnection_Status)                   \
  X(natsMsgHeader_Get)                       \
  X(natsMsgList_Destroy)                     \
  X(natsMsg_Ack)                             \
  X(natsMsg_Create)                          \
  X(natsMsg_Destroy)                         \
  X(natsMsg_GetData)                         \
  X(natsMsg_GetDataLength)                   \
  X(natsMsg_GetMetaData)                     \
  X(natsMsg_GetSubject)                      \
  X(natsMsg_Nak)                             \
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
  X(natsSubscription_Fetch)                  \
  X(natsSubscription_FetchRequest)           \
  X(natsSubscription_GetPending)             \
  X(nats_GetLastError)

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
using OwnedEntry = Owned<kvEntry, &NatsApi::kvEntry_Destroy>;

// Applies the first failing step's status, else NATS_OK.
template <typename... Steps>
natsStatus first_failure(Steps... steps) {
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

std::string_view IncomingMessage::payload() const {
  const char* data = nats().natsMsg_GetData(raw_->msg.get());
  if (data == nullptr) return {};
  return {data, static_cast<std::size_t>(nats().natsMsg_GetDataLength(raw_->msg.get()))};
}

int64_t IncomingMessage::deliveries() const {
  jsMsgMetaData* meta = nullptr;
  if (nats().natsMsg_GetMetaData(&meta, raw_->msg.get()) != NATS_OK || meta == nullptr) return 1;
  const auto n = static_cast<int64_t>(meta->NumDelivered);
  nats().jsMsgMetaData_Destroy(meta);
  return n;
}

Status IncomingMessage::ack() {
  natsStatus s = nats().natsMsg_Ack(raw_->msg.get(), nullptr);
  if (s != NATS_OK) return nats_error(s);
  return Ok{};
}

void IncomingMessage::nak(milliseconds delay) noexcept {
  (void)nats().natsMsg_NakWithDelay(raw_->msg.get(), delay.count(), nullptr);
}

struct NatsLink::State {
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  natsSubscription* sub = nullptr;
  kvStore* presence = nullptr;

  ~State() {
    if (presence != nullptr) nats().kvStore_Destroy(presence);
    if (sub != nullptr) nats().natsSubscription_Destroy(sub);
    if (js != nullptr) nats().jsCtx_Destroy(js);
    if (nc != nullptr) {
      nats().natsConnection_Close(nc);
      nats().natsConnection_Destroy(nc);
    }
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
  if (st = nats().natsConnection_JetStream(&state->js, state->nc, &jo); st != NATS_OK) {
    return nats_error(st);
  }
  return NatsLink(std::move(state));
}

bool NatsLink::connected() const {
  return nats().natsConnection_Status(state_->nc) == NATS_CONN_STATUS_CONNECTED;
}

bool NatsLink::closed() const {
  return nats().natsConnection_Status(state_->nc) == NATS_CONN_STATUS_CLOSED;
}

Status NatsLink::ensure_stream(std::string_view machine) {
  const std::string name = stream_name(machine);
  const std::string subjects = stream_subjects(machine);
  const char* subject_list[] = {subjects.c_str()};
  jsStreamConfig cfg;
  nats().jsStreamConfig_Init(&cfg);
  cfg.Name = name.c_str();
  cfg.Subjects = subject_list;
  cfg.SubjectsLen = 1;
  // A message leaves the stream once its machine's bridge acknowledges it; until then it waits.
  cfg.Retention = js_WorkQueuePolicy;
  cfg.Storage = js_FileStorage;
  cfg.MaxAge = duration_cast<nanoseconds>(STREAM_MAX_AGE).count();
  cfg.Duplicates = duration_cast<nanoseconds>(DUPLICATE_WINDOW).count();
  // Larger messages are refused when published, so a fetch never holds more than one of them.
  cfg.MaxMsgSize = static_cast<int32_t>(MAX_PAYLOAD_BYTES + MAX_HEADER_BYTES);
  jsStreamInfo* raw_info = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus st = nats().js_AddStream(&raw_info, state_->js, &cfg, nullptr, &jerr);
  OwnedStreamInfo info(raw_info);
  if (st == NATS_OK) return Ok{};
  if (jerr != JSStreamNameExistErr) return nats_error(st, jerr);
  raw_info = nullptr;
  st = nats().js_UpdateStream(&raw_info, state_->js, &cfg, nullptr, &jerr);
  info.reset(raw_info);
  if (st != NATS_OK) return nats_error(st, jerr);
  return Ok{};
}

Status NatsLink::use_stream(std::string_view machine) {
  const std::string name = stream_name(machine);
  jsStreamInfo* raw_info = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus st = nats().js_GetStreamInfo(&raw_info, state_->js, name.c_str(), nullptr, &jerr);
  OwnedStreamInfo info(raw_info);
  if (st == NATS_OK) return Ok{};
  if (st != NATS_NOT_FOUND && jerr != JSStreamNotFoundErr) return nats_error(st, jerr);
  Status made = ensure_stream(machine);
  if (made) return made;
  return Error{made.error().kind,
               "stream " + name + " is missing and this machine may not make it (" +
                   made.error().message + "); run 'rook bridge setup ... --create-streams' once"};
}

Status NatsLink::publish(std::string_view subject, std::string_view msg_id,
                         std::string_view payload) {
  const std::string subj(subject), id(msg_id);
  natsMsg* raw_msg = nullptr;
  natsStatus st = nats().natsMsg_Create(&raw_msg, subj.c_str(), nullptr, payload.data(),
                                        static_cast<int>(payload.size()));
  if (st != NATS_OK) return nats_error(st);
  OwnedMsg msg(raw_msg);
  jsPubOptions po;
  nats().jsPubOptions_Init(&po);
  po.MsgId = id.c_str();
  jsPubAck* raw_ack = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  st = nats().js_PublishMsg(&raw_ack, state_->js, msg.get(), &po, &jerr);
  OwnedPubAck ack(raw_ack);
  if (st != NATS_OK) return publish_error(state_->nc, st, jerr);
  return Ok{};
}

Status NatsLink::subscribe(std::string_view machine) {
  if (state_->sub != nullptr) return Ok{};
  const std::string stream = stream_name(machine), subject = stream_subjects(machine),
                    durable = consumer_name(machine);
  jsSubOptions so;
  nats().jsSubOptions_Init(&so);
  so.Stream = stream.c_str();
  so.Config.Durable = durable.c_str();
  so.Config.AckPolicy = js_AckExplicit;
  so.Config.AckWait = duration_cast<nanoseconds>(ACK_WAIT).count();
  so.Config.DeliverPolicy = js_DeliverAll;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus st = nats().js_PullSubscribe(&state_->sub, state_->js, subject.c_str(),
                                          durable.c_str(), nullptr, &so, &jerr);
  if (st != NATS_OK) return nats_error(st, jerr);
  return Ok{};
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
  if (state_->presence != nullptr) return Ok{};
  const std::string bucket(PRESENCE_BUCKET);
  natsStatus st = nats().js_KeyValue(&state_->presence, state_->js, bucket.c_str());
  if (st == NATS_OK) return Ok{};
  if (st != NATS_NOT_FOUND) return nats_error(st);
  kvConfig cfg;
  nats().kvConfig_Init(&cfg);
  cfg.Bucket = bucket.c_str();
  cfg.History = 1;
  cfg.TTL = duration_cast<nanoseconds>(PRESENCE_TTL).count();
  cfg.StorageType = js_MemoryStorage;
  st = nats().js_CreateKeyValue(&state_->presence, state_->js, &cfg);
  if (st != NATS_OK) return nats_error(st);
  return Ok{};
}

Status NatsLink::put_presence(std::string_view key, std::string_view value) {
  const std::string k(key);
  natsStatus st = nats().kvStore_Put(nullptr, state_->presence, k.c_str(), value.data(),
                                     static_cast<int>(value.size()));
  if (st != NATS_OK) return nats_error(st);
  return Ok{};
}

Result<std::optional<std::string>> NatsLink::claim_presence(std::string_view key,
                                                            std::string_view value) {
  const std::string k(key);
  natsStatus st = nats().kvStore_Create(nullptr, state_->presence, k.c_str(), value.data(),
                                        static_cast<int>(value.size()));
  if (st == NATS_OK) return std::optional<std::string>();
  kvEntry* raw = nullptr;
  natsStatus got = nats().kvStore_Get(&raw, state_->presence, k.c_str());
  OwnedEntry entry(raw);
  // Gone between the two calls (expired or deleted): it can be claimed again next time.
  if (got == NATS_NOT_FOUND) return nats_error(st);
  if (got != NATS_OK) return nats_error(got);
  const char* data = static_cast<const char*>(nats().kvEntry_Value(entry.get()));
  return std::optional<std::string>(std::string(
      data == nullptr ? "" : data, static_cast<std::size_t>(nats().kvEntry_ValueLen(entry.get()))));
}

Status NatsLink::delete_presence(std::string_view key) {
  const std::string k(key);
  natsStatus st = nats().kvStore_Delete(state_->presence, k.c_str());
  if (st != NATS_OK) return nats_error(st);
  return Ok{};
}

Result<std::vector<std::pair<std::string, std::string>>> NatsLink::presence_entries() {
  std::vector<std::pair<std::string, std::string>> entries;
  if (state_->presence == nullptr) {
    const std::string bucket(PRESENCE_BUCKET);
    natsStatus st = nats().js_KeyValue(&state_->presence, state_->js, bucket.c_str());
    if (st == NATS_NOT_FOUND) return entries;
    if (st != NATS_OK) return nats_error(st);
  }
  kvKeysList keys{};
  natsStatus st = nats().kvStore_Keys(&keys, state_->presence, nullptr);
  if (st == NATS_NOT_FOUND) return entries;
  if (st != NATS_OK) return nats_error(st);
  for (int i = 0; i < keys.Count; ++i) {
    kvEntry* raw = nullptr;
    st = nats().kvStore_Get(&raw, state_->presence, keys.Keys[i]);
    OwnedEntry entry(raw);
    if (st == NATS_NOT_FOUND) continue;  // expired or deleted since the listing
    if (st != NATS_OK) {
      nats().kvKeysList_Destroy(&keys);
      return nats_error(st);
    }
    const char* value = static_cast<const char*>(nats().kvEntry_Value(entry.get()));
    entries.emplace_back(
        keys.Keys[i], std::string(value == nullptr ? "" : value,
                                  static_cast<std::size_t>(nats().kvEntry_ValueLen(entry.get()))));
  }
  nats().kvKeysList_Destroy(&keys);
  std::sort(entries.begin(), entries.end());
  return entries;
}

}  // namespace kiv
