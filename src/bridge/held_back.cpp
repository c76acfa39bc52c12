/*
 * Gives back or deletes messages the bridge store holds, and reports in text what was done. Both
 * entry points open the store and turn the whole selection into dead letters before they change
 * anything, so an unknown number ends the call with nothing touched. A retry then returns each
 * letter the way it came and leaves a file for the running bridge to find; a drop deletes the
 * letters and, if asked, one machine's outbox entries.
 */
#include "bridge/held_back.h"

#include <filesystem>

#include "base/text.h"
#include "bridge/settings.h"
#include "bridge/store.h"
#include "bridge/wire.h"
#include "common/trace.h"
#include "io/files.h"

namespace kiv {

namespace {

// The dead letters `which` names, every one of them there; not_found naming the first that is
// not.
Result<std::vector<DeadLetter>> named_dead_letters(BridgeStore& store, const HeldBack& which) {
  std::vector<DeadLetter> found;
  // This flag wins over the list of numbers. With neither, the result is empty and no error, so a
  // retry without numbers still goes on to prompt the bridge.
  if (which.all_dead_letters) {
    auto count = store.dead_letter_count();
    if (!count) return count.error();
    return store.dead_letters_newest(static_cast<int>(*count));
  }
  for (int64_t seq : which.dead_letters) {
    auto d = store.dead_letter(seq);
    // The lookup can fail, or succeed and find nothing; only the second is not_found.
    if (!d) return d.error();
    if (!*d) return Error{ErrorKind::not_found, "no dead letter #" + std::to_string(seq)};
    found.push_back(std::move(**d));
  }
  return found;
}

Result<BridgeStore> open_store() {
  auto store = BridgeStore::open(bridge_store_path());
  if (!store) {
    return Error{store.error().kind,
                 "cannot open " + path_text(bridge_store_path()) + ": " + store.error().message};
  }
  return store;
}

}  // namespace

Result<std::string> retry_held_back(const HeldBack& which) {
  auto store = open_store();
  if (!store) return store.error();
  auto letters = named_dead_letters(*store, which);
  if (!letters) return letters.error();
  // A message that came here names this machine as its destination; all else was sent from here.
  auto settings = load_settings(bridge_settings_path());
  const std::string machine = settings ? settings->machine : "";
  std::string out;
  for (const DeadLetter& d : *letters) {
    // On m1, a letter m2 addressed to m1 is incoming, while one m1 addressed to m2 goes back to
    // the outbox.
    const bool incoming = !machine.empty() && sender_machine(d.subject, machine).has_value();
    Status s =
        incoming ? store->retry_incoming(d.seq) : store->retry_outgoing(d.seq, unix_now_secs());
    if (!s) return s.error();
    out += '#';
    out += std::to_string(d.seq);
    out += incoming ? " is handed over again\n" : " is back in the outbox\n";
  }
  // The running bridge looks for this between its steps and while it pauses.
  if (Status s = write_whole_file(bridge_retry_path(), ""); !s) return s.error();
  // The file is written either way; the pid only picks the sentence.
  out += live_bridge_pid() ? "the bridge tries its link and outbox now\n"
                           : "the bridge is not running: it tries them once it starts\n";
  return out;
}

Result<std::string> drop_held_back(const HeldBack& which) {
  auto store = open_store();
  if (!store) return store.error();
  auto letters = named_dead_letters(*store, which);
  if (!letters) return letters.error();
  std::string out;
  if (which.all_dead_letters) {
    if (Status s = store->drop_dead_letters(); !s) return s.error();
    out += "dropped " + std::to_string(letters->size()) + " dead letter(s)\n";
  } else {
    for (const DeadLetter& d : *letters) {
      if (Status s = store->drop_dead_letter(d.seq); !s) return s.error();
      out += "dropped #";
      out += std::to_string(d.seq);
      out += '\n';
    }
  }
  // Independent of the dead letters, and after them: a wrong number above has already returned,
  // leaving the outbox as it was.
  if (which.outbox_for) {
    auto settings = load_settings(bridge_settings_path());
    const std::string from = settings ? settings->machine : "";
    int64_t dropped = 0;
    // The older subject form too, which named no sender.
    for (const std::string& subject :
         {message_subject(*which.outbox_for, from), "kiv.to." + *which.outbox_for}) {
      auto n = store->outbox_drop(subject);
      if (!n) return n.error();
      // Both subject forms add up to one reported number.
      dropped += *n;
    }
    out += "dropped " + std::to_string(dropped) + " message(s) for " + *which.outbox_for +
           " from the outbox\n";
  }
  return out;
}

}  // namespace kiv
