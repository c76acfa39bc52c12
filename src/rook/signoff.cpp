/*
 * Looks in a working directory for a perch's commune and signoff documents and reports each one
 * found to the companion perch. Paths are built in the order of KINDS, filtered by existence, then
 * reported in that same order. A signoff document also ends the perch: its ready file, listener
 * registration and markers are removed after the reports have been tried. The documents themselves
 * are left in place, so a commune document is found again by the next scan.
 */
#include "rook/signoff.h"

#include "base/text.h"
#include "common/deliver.h"
#include "common/markers.h"
#include "common/rookery.h"
#include "io/files.h"
#include "platform/platform.h"
#include "rook/render.h"

namespace kiv {

namespace fs = std::filesystem;

namespace {

constexpr const char* KINDS[] = {"commune", "signoff"};

}  // namespace

std::vector<fs::path> signoff_document_paths(const fs::path& cwd, std::string_view perch_id) {
  std::vector<fs::path> docs;
  for (const char* kind : KINDS) {
    docs.push_back(cwd / ".claude" / utf8_path(std::string(perch_id) + "-" + kind + ".md"));
  }
  return docs;
}

std::vector<std::pair<std::string, std::string>> find_signoff_documents(const fs::path& cwd,
                                                                        std::string_view perch_id) {
  std::vector<std::pair<std::string, std::string>> found;
  const std::vector<fs::path> docs = signoff_document_paths(cwd, perch_id);
  // The index ties each path to its kind, so signoff_document_paths must return one path per entry
  // of KINDS, in order.
  for (std::size_t i = 0; i < docs.size(); ++i) {
    if (!path_exists(docs[i])) continue;
    // Falls back to the path as built when the final path cannot be resolved, so an existing
    // document is still reported.
    const fs::path reported = final_path(docs[i]).value_or(docs[i]);
    found.emplace_back(KINDS[i], normalize_path_text(path_text(reported)));
  }
  return found;
}

SignoffOutcome signoff_scan(const fs::path& cwd, const PerchId& perch_id, PerchListener& listener,
                            const fs::path& ready_file, const fs::path& rookery,
                            const fs::path& perch_dir, JournalWriter& journal,
                            std::chrono::milliseconds ack_wait) {
  const std::string& id = perch_id.str();
  // An id too long to take the suffix has no companion to report to.
  const std::optional<PerchId> psyche = psyche_of(perch_id);
  SignoffOutcome outcome = SignoffOutcome::none;
  for (const auto& [kind, path] : find_signoff_documents(cwd, perch_id)) {
    // Set before delivery is tried: the outcome tells that a document was found, even if its
    // report failed or there is no companion.
    outcome = SignoffOutcome::reported;
    try {
      if (psyche) {
        const std::string event = file_drop_event(kind, path, id);
        const OutgoingMessage report{id, event, Route::file_drop};
        if (Result<Delivery> d = deliver(rookery, *psyche, report, ack_wait)) {
          (void)record_delivery(journal, *psyche, report, *d);
        }
      }
    } catch (...) {
      // A failed report never stops the perch.
    }
    // Returning here loses no commune report, because commune comes before signoff in the list.
    if (kind == "signoff") {
      print_notice(ICON_END, "STOP:" + id + " (signoff dropped)");
      remove_quietly(ready_file);
      listener.unregister();
      clear_perch_markers(perch_dir);
      return SignoffOutcome::signed_off;
    }
  }
  return outcome;
}

}  // namespace kiv
